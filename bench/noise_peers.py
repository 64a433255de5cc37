"""Noisy trajectories and the density matrix, velmora beside Qiskit Aer and qsim: seconds per row.

Usage:
    python bench/noise_peers.py [--rows trajectories density] [--traj-qubits 14] [--density-qubits 12]
                                [--shots 1000] [--p 0.01] [--repeat 3] [--threads 1]

Rows:
  trajectories  the depth-10 random brickwork of bench/peers.py with a one-qubit depolarizing channel
                of strength p after every gate on each of its qubits, measured at the end, --shots shots
                (velmora "statevector", 64-bit; Aer statevector 64-bit; qsim 32-bit, its only precision).
  density       the same random circuit without noise on the density matrix (velmora
                "density_matrix", Aer method "density_matrix"), 64-bit, final matrix only.

Depolarizing of strength p means rho -> (1 - p) rho + p I/2 (each Pauli with p/4) in velmora and
Aer; Cirq's depolarize(p') gives each Pauli p'/3, so qsim gets p' = 3p/4 (the same channel).
With --cpu-time the clock is the process's CPU time (sum over its threads), which a loaded machine
disturbs less than the wall clock; compare single-thread rows with it. Each configuration runs in a fresh subprocess with OMP_NUM_THREADS set; the circuits are built
before the clock starts; median of --repeat runs after one warm-up. The peers are benchmark-only
(python -m pip install qiskit-aer qsimcirq); a missing one is skipped with the reason.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import Skip, random_circuit  # noqa: E402


def velmora_traj(n, gates, p, shots, threads):
    import velmora

    qc = velmora.Circuit(n)
    dep = velmora.NoiseChannel.depolarizing(p)
    for name, qubits, params in gates:
        getattr(qc, name)(*params, *qubits)
        for q in qubits:
            qc.add_channel(dep, [q])
    qc.measure_all()
    velmora.set_num_threads(threads)
    return lambda: velmora.run(qc, shots, 1, "f64")


def aer_circuit(n, gates):
    """The gate list as a Qiskit circuit, and Aer's simulator class."""
    try:
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
    except ImportError as e:
        raise Skip(f"qiskit-aer not installed ({e.name})")
    qc = QuantumCircuit(n)
    for name, qubits, params in gates:
        getattr(qc, name)(*params, *qubits)
    return qc, AerSimulator


def aer_traj(n, gates, p, shots, threads):
    qc, AerSimulator = aer_circuit(n, gates)
    from qiskit_aer.noise import NoiseModel, depolarizing_error

    qc.measure_all()
    nm = NoiseModel()
    one = depolarizing_error(p, 1)
    nm.add_all_qubit_quantum_error(one, ["rx", "ry", "rz"])
    nm.add_all_qubit_quantum_error(one.tensor(one), ["cz"])
    sim = AerSimulator(method="statevector", precision="double", noise_model=nm, max_parallel_threads=threads,
                       max_parallel_experiments=1, max_parallel_shots=1)
    return lambda: sim.run(qc, shots=shots, seed_simulator=1).result()


def qsim_traj(n, gates, p, shots, threads):
    try:
        import cirq
        import qsimcirq
    except ImportError as e:
        raise Skip(f"qsimcirq not installed ({e.name})")
    q = cirq.LineQubit.range(n)
    names = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz, "cz": lambda: cirq.CZ}
    ops = []
    for name, qubits, params in gates:
        ops.append(names[name](*params).on(*(q[i] for i in qubits)))
        ops.extend(cirq.depolarize(0.75 * p).on(q[i]) for i in qubits)
    circuit = cirq.Circuit(ops)
    circuit.append(cirq.measure(*q, key="m"))
    sim = qsimcirq.QSimSimulator(qsim_options={"t": threads, "f": 2})
    return lambda: sim.run(circuit, repetitions=shots)


def velmora_density(n, gates, threads):
    import velmora

    qc = velmora.Circuit(n)
    for name, qubits, params in gates:
        getattr(qc, name)(*params, *qubits)
    velmora.set_num_threads(threads)
    return lambda: velmora.run(qc, 0, 1, "f64", "density_matrix")


def aer_density(n, gates, threads):
    qc, AerSimulator = aer_circuit(n, gates)
    qc.save_density_matrix()
    sim = AerSimulator(method="density_matrix", precision="double", max_parallel_threads=threads)
    return lambda: sim.run(qc, shots=1, seed_simulator=1).result()


ROWS = {
    "trajectories": {"velmora": velmora_traj, "Aer": aer_traj, "qsim": qsim_traj},
    "density": {"velmora": velmora_density, "Aer": aer_density},
}


def one(args):
    """Child process: time one simulator on one row and print JSON."""
    row, sim, threads = args.child
    threads = int(threads)
    gates = random_circuit(args.traj_qubits if row == "trajectories" else args.density_qubits)
    try:
        if row == "trajectories":
            run = ROWS[row][sim](args.traj_qubits, gates, args.p, args.shots, threads)
        else:
            run = ROWS[row][sim](args.density_qubits, gates, threads)
    except Skip as e:
        print(json.dumps({"skip": str(e)}))
        return
    clock = time.process_time if args.cpu_time else time.perf_counter
    run()
    times = []
    for _ in range(args.repeat):
        start = clock()
        run()
        times.append(clock() - start)
    print(json.dumps({"seconds": statistics.median(times)}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", nargs="+", default=list(ROWS), choices=list(ROWS))
    ap.add_argument("--traj-qubits", type=int, default=14)
    ap.add_argument("--density-qubits", type=int, default=12)
    ap.add_argument("--shots", type=int, default=1000)
    ap.add_argument("--p", type=float, default=0.01)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", default=[1])
    ap.add_argument("--sims", nargs="+", default=None, help="only these simulators")
    ap.add_argument("--cpu-time", action="store_true",
                    help="time by the process's CPU time (all its threads) instead of the wall clock: on a machine "
                         "shared with other busy processes this counts less of their load")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        one(args)
        return
    print("| row | threads | " + " | ".join(["velmora", "Aer", "qsim"]) + " | velmora / best peer |")
    print("|---|---|---|---|---|---|")
    for row in args.rows:
        for threads in args.threads:
            cells, skips = {}, []
            for sim in ROWS[row]:
                if args.sims and sim not in args.sims:
                    continue
                cmd = [sys.executable, __file__, "--child", row, sim, str(threads),
                       "--traj-qubits", str(args.traj_qubits), "--density-qubits", str(args.density_qubits),
                       "--shots", str(args.shots), "--p", str(args.p), "--repeat", str(args.repeat)]
                if args.cpu_time:
                    cmd.append("--cpu-time")
                env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                out = subprocess.run(cmd, capture_output=True, text=True, env=env)
                try:
                    res = json.loads(out.stdout.strip().splitlines()[-1])
                except (IndexError, json.JSONDecodeError):
                    res = {"skip": "failed: " + out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"}
                if "skip" in res:
                    skips.append(f"{sim}: {res['skip']}")
                else:
                    cells[sim] = res["seconds"]
            peers = [v for k, v in cells.items() if k != "velmora"]
            ratio = f"{cells['velmora'] / min(peers):.2f}" if "velmora" in cells and peers else "–"
            vals = [f"{cells[s]:.4g}" if s in cells else "–" for s in ("velmora", "Aer", "qsim")]
            label = (f"trajectories: random {args.traj_qubits} q, {args.p:g} depolarizing, {args.shots} shots"
                     if row == "trajectories" else f"density matrix, random {args.density_qubits} q")
            print(f"| {label} | {threads} | " + " | ".join(vals) + f" | {ratio} |")
            for s in skips:
                print(f"  skipped {s}", file=sys.stderr)


if __name__ == "__main__":
    main()
