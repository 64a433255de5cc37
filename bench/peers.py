"""velmora side by side with other state-vector simulators, in one run: seconds and the ratio to the best peer.

Usage:
    python bench/peers.py [--qubits 16 20 22] [--repeat 3] [--threads 1 2] [--precision f64 f32]
                          [--shots 100000] [--circuits random qft ghz] [--simulators NAME ...]
                          [--cpu-time]

Every simulator runs the same circuits, built from one neutral gate list (name, qubits, angles);
each is translated into the simulator's own circuit form before the clock starts, so the timed
region is the simulation alone (and, for the sampling rows, drawing the shots). A simulator that
is not installed is skipped with the reason. Each configuration runs in a fresh subprocess with
OMP_NUM_THREADS set, so simulators that read it only at start-up (Qulacs, Lightning) get the thread
count too. Each time is the median of --repeat runs after one warm-up run.

The peers are benchmark-only; install them into the environment that runs this script (never needed
by the package or its tests):

    python -m pip install qiskit-aer qsimcirq qulacs pennylane-lightning

"velmora fusion" is velmora with run(..., fusion=True) (gates fused into dense matrices of up to five
qubits; rounding differs from the default run); the last two columns are velmora's time, without and
with fusion, over the best peer's. "velmora unblocked" is velmora with its cache blocking switched off
(the walk before blocking), for comparison.

Rows: "sv" = final state vector, "shots" = the same circuit measured with --shots shots (--shots 0:
state-vector rows only).
qsim computes in 32-bit only; it appears in the f32 tables (with max_fused_gate_size=2, its own
default fusion) and is listed as skipped in the f64 ones.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import statistics
import subprocess
import sys
import time

# ----------------------------------------------------------------------------- the neutral gate lists


def random_circuit(n: int, depth: int = 10, seed: int = 1):
    """Depth-10 brickwork: random rx/ry/rz on every qubit, then a layer of cz on alternating pairs."""
    rng = random.Random(seed)
    gates = []
    for layer in range(depth):
        for q in range(n):
            gates.append((rng.choice(("rx", "ry", "rz")), (q,), (rng.uniform(0, 2 * math.pi),)))
        for q in range(layer % 2, n - 1, 2):
            gates.append(("cz", (q, q + 1), ()))
    return gates


def qft_circuit(n: int):
    """Textbook QFT: h and controlled phases per qubit, then the swaps that reverse the order."""
    gates = []
    for j in reversed(range(n)):
        gates.append(("h", (j,), ()))
        for k in reversed(range(j)):
            gates.append(("cp", (k, j), (math.pi / 2 ** (j - k),)))
    for q in range(n // 2):
        gates.append(("swap", (q, n - 1 - q), ()))
    return gates


def ghz_circuit(n: int):
    gates = [("h", (0,), ())]
    gates += [("cx", (q, q + 1), ()) for q in range(n - 1)]
    return gates


CIRCUITS = {"random": random_circuit, "qft": qft_circuit, "ghz": ghz_circuit}

# ----------------------------------------------------------------------------- the simulators
# Each adapter: build(n, gates, precision, threads, shots) -> a zero-argument callable that runs the
# simulation (returning something, so nothing is optimised away); or raises Skip with the reason.


class Skip(Exception):
    pass


def velmora_adapter(fusion, blocking):
    """velmora with or without fusion; gate stretches cache-blocked by default (None) or forced unblocked (False)."""
    def build(n, gates, precision, threads, shots):
        import velmora

        qc = velmora.Circuit(n)
        for name, qubits, params in gates:
            getattr(qc, name)(*params, *qubits)
        if shots:
            qc.measure_all()
        velmora.set_num_threads(threads)

        def run():
            velmora.trevik_python._set_blocking(blocking)
            try:
                return velmora.run(qc, shots, 1, precision, fusion=True) if fusion else \
                    velmora.run(qc, shots, 1, precision)
            finally:
                velmora.trevik_python._set_blocking(None)

        return run
    return build


def aer_adapter(fusion):
    def build(n, gates, precision, threads, shots):
        try:
            from qiskit import QuantumCircuit
            from qiskit_aer import AerSimulator
        except ImportError as e:
            raise Skip(f"qiskit-aer not installed ({e.name})")
        qc = QuantumCircuit(n)
        for name, qubits, params in gates:
            getattr(qc, name)(*params, *qubits)
        if shots:
            qc.measure_all()
        else:
            qc.save_statevector()
        sim = AerSimulator(method="statevector", precision="double" if precision == "f64" else "single",
                           fusion_enable=fusion, max_parallel_threads=threads,
                           statevector_parallel_threshold=14)
        return lambda: sim.run(qc, shots=shots or 1, seed_simulator=1).result()
    return build


def qsim_adapter(n, gates, precision, threads, shots):
    if precision == "f64":
        raise Skip("qsim computes in 32-bit only")
    try:
        import cirq
        import qsimcirq
    except ImportError as e:
        raise Skip(f"qsimcirq not installed ({e.name})")
    q = cirq.LineQubit.range(n)
    names = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz, "h": lambda: cirq.H, "cz": lambda: cirq.CZ,
             "cx": lambda: cirq.CNOT, "cp": lambda lam: cirq.CZPowGate(exponent=lam / math.pi),
             "swap": lambda: cirq.SWAP}
    ops = [names[name](*params).on(*(q[i] for i in qubits)) for name, qubits, params in gates]
    circuit = cirq.Circuit(ops)
    sim = qsimcirq.QSimSimulator(qsim_options={"t": threads, "f": 2})
    if shots:
        circuit.append(cirq.measure(*q, key="m"))
        return lambda: sim.run(circuit, repetitions=shots)
    return lambda: sim.simulate(circuit)


def qulacs_adapter(n, gates, precision, threads, shots):
    if precision == "f32":
        raise Skip("the PyPI build of Qulacs computes in 64-bit only")
    try:
        import qulacs
        from qulacs import gate as qg
    except ImportError as e:
        raise Skip(f"qulacs not installed ({e.name})")
    def controlled_phase(control, target, lam):
        g = qg.to_matrix_gate(qg.U1(target, lam))
        g.add_control_qubit(control, 1)
        return g

    names = {"rx": qg.RX, "ry": qg.RY, "rz": qg.RZ, "h": qg.H, "cz": qg.CZ, "cx": qg.CNOT,
             "cp": controlled_phase, "swap": qg.SWAP}
    circuit = qulacs.QuantumCircuit(n)
    for name, qubits, params in gates:
        circuit.add_gate(names[name](*qubits, *params))

    def run():
        state = qulacs.QuantumState(n)
        circuit.update_quantum_state(state)
        return state.sampling(shots, 1) if shots else state

    return run


def lightning_adapter(n, gates, precision, threads, shots):
    try:
        import numpy as np
        import pennylane as qml
    except ImportError as e:
        raise Skip(f"pennylane-lightning not installed ({e.name})")
    names = {"rx": qml.RX, "ry": qml.RY, "rz": qml.RZ, "h": qml.Hadamard, "cz": qml.CZ, "cx": qml.CNOT,
             "cp": qml.ControlledPhaseShift, "swap": qml.SWAP}
    ops = [names[name](*params, wires=list(qubits)) for name, qubits, params in gates]
    dtype = np.complex128 if precision == "f64" else np.complex64
    try:
        dev = qml.device("lightning.qubit", wires=n, c_dtype=dtype)
    except Exception as e:  # noqa: BLE001 - any failure to load the device is a reason to skip it
        raise Skip(f"lightning.qubit unavailable ({e})")
    if shots:
        tape = qml.tape.QuantumScript(ops, [qml.sample(wires=range(n))], shots=shots)
    else:
        tape = qml.tape.QuantumScript(ops, [qml.state()])
    return lambda: dev.execute(tape)


SIMULATORS = {
    "velmora": velmora_adapter(False, None),
    "velmora unblocked": velmora_adapter(False, False),
    "velmora fusion": velmora_adapter(True, None),
    "Aer fusion": aer_adapter(True),
    "Aer no fusion": aer_adapter(False),
    "qsim": qsim_adapter,
    "Qulacs": qulacs_adapter,
    "Lightning": lightning_adapter,
}

# ----------------------------------------------------------------------------- timing


def median_seconds(run, repeat, clock=time.perf_counter):
    run()  # warm-up: first-call set-up, page faults of the first state
    times = []
    for _ in range(repeat):
        start = clock()
        run()
        times.append(clock() - start)
    return statistics.median(times)


def measure_configuration(args):
    """Runs in the subprocess: every circuit, size and simulator for one thread count and precision."""
    rows = []
    for circuit in args.circuits:
        for n in args.qubits:
            gates = CIRCUITS[circuit](n)
            for shots in (0, args.shots) if args.shots else (0,):
                row = {"circuit": circuit, "n": n, "shots": shots, "seconds": {}, "skipped": {}}
                for name, build in SIMULATORS.items():
                    if name not in args.simulators:
                        continue
                    try:
                        run = build(n, gates, args.precision[0], args.threads[0], shots)
                        clock = time.process_time if args.cpu_time else time.perf_counter
                        row["seconds"][name] = median_seconds(run, args.repeat, clock)
                    except Skip as reason:
                        row["skipped"][name] = str(reason)
                rows.append(row)
                print(json.dumps(row), flush=True)
    return rows


def print_table(threads, precision, rows, names):
    print(f"\n### {precision}, {threads} thread{'s' if threads > 1 else ''} (seconds, median)\n")
    header = ["circuit", "n", "shots"] + names + ["velmora / best peer", "fusion / best peer"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        cells = [row["circuit"], str(row["n"]), str(row["shots"] or "sv")]
        for name in names:
            s = row["seconds"].get(name)
            cells.append(f"{s:.4g}" if s is not None else "–")
        peers = [s for name, s in row["seconds"].items() if not name.startswith("velmora")]
        for mine in (row["seconds"].get("velmora"), row["seconds"].get("velmora fusion")):
            cells.append(f"{mine / min(peers):.2f}" if peers and mine else "–")
        print("| " + " | ".join(cells) + " |")
    skipped = {name: why for row in rows for name, why in row["skipped"].items()}
    for name, why in sorted(skipped.items()):
        print(f"\n{name} skipped: {why}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--qubits", type=int, nargs="+", default=[16, 20, 22])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--precision", nargs="+", default=["f64", "f32"], choices=["f64", "f32"])
    parser.add_argument("--shots", type=int, default=100000)
    parser.add_argument("--circuits", nargs="+", default=list(CIRCUITS), choices=list(CIRCUITS))
    parser.add_argument("--simulators", nargs="+", default=list(SIMULATORS), choices=list(SIMULATORS),
                        metavar="NAME", help="columns to measure (default: all)")
    parser.add_argument("--cpu-time", action="store_true",
                        help="time by the process's CPU time (for one thread on a machine shared with other work)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        measure_configuration(args)
        return

    import velmora

    print(f"velmora kernels: {velmora.trevik_python._kernel_path()}; python {sys.version.split()[0]}")
    for threads in args.threads:
        for precision in args.precision:
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            cmd = [sys.executable, __file__, "--worker", "--threads", str(threads), "--precision", precision,
                   "--repeat", str(args.repeat), "--shots", str(args.shots), "--qubits", *map(str, args.qubits),
                   "--circuits", *args.circuits, "--simulators", *args.simulators,
                   *(["--cpu-time"] if args.cpu_time else [])]
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
            rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            print_table(threads, precision, rows, [name for name in SIMULATORS if name in args.simulators])


if __name__ == "__main__":
    main()
