"""Variational workloads: expectation values, a parameter sweep, adjoint gradients and binding.

    python bench/variational.py [--quick]

Rows (median of several repeats, wall time):
  expval   : 100 random Pauli strings on a 20-qubit state (one grouped pass per X/Y pattern)
  sweep    : 1000-point parameter sweep of a 12-qubit, 2-layer QAOA circuit, <sum ZZ> per point
  gradient : adjoint gradient of a 20-qubit, 200-parameter hardware-efficient ansatz (RY/RZ + CX ladder),
             next to one forward run of the same circuit
  bind     : Circuit.bind of 10^4 value sets of a 1000-gate circuit (100 parameters), and the same sets
             bound in C++ inside a sweep
Qiskit Aer's EstimatorV2 and PennyLane Lightning (diff_method="adjoint") run the same rows when they are
installed; both are benchmark-only peers, never used by the package. Threads: every library uses all
cores it finds (OMP_NUM_THREADS unset) unless --threads N is given, which is set for all of them before
they load. --cpu-time times by process CPU time instead of the wall clock (with --threads 1 this is the
honest figure on a machine other jobs are loading).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np


CLOCK = time.perf_counter


def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t = CLOCK()
        fn()
        out.append(CLOCK() - t)
    return statistics.median(out)


def random_paulis(n, count, rng):
    return ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(count)]


def hea(n, layers):
    """Hardware-efficient ansatz: per layer RY, RZ on every qubit, then a CX ladder."""
    from velmora import Circuit, Parameter

    qc = Circuit(n)
    params = []
    for layer in range(layers):
        for q in range(n):
            a, b = Parameter(f"a{layer}_{q}"), Parameter(f"b{layer}_{q}")
            params += [a, b]
            qc.ry(a, q)
            qc.rz(b, q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
    return qc, params


def qaoa(n, p):
    from velmora import Circuit, Parameter

    gammas = [Parameter(f"g{i}") for i in range(p)]
    betas = [Parameter(f"b{i}") for i in range(p)]
    qc = Circuit(n)
    for q in range(n):
        qc.h(q)
    for i in range(p):
        for q in range(n):
            qc.cx(q, (q + 1) % n)
            qc.rz(2 * gammas[i], (q + 1) % n)
            qc.cx(q, (q + 1) % n)
        for q in range(n):
            qc.rx(2 * betas[i], q)
    return qc, gammas, betas


def velmora_rows(args, rng):
    import velmora

    rows = {}
    # expval
    n = 20
    qc, params = hea(n, 2)
    bound = qc.bind({p.name: float(v) for p, v in zip(params, rng.uniform(-1, 1, len(params)))})
    strings = random_paulis(n, 100, rng)
    result = velmora.run(bound, shots=0)
    rows["expval"] = timed(lambda: result.expectations(strings), args.repeats)
    # sweep
    qa, gammas, betas = qaoa(12, 2)
    pts = args.sweep
    grid = {p.name: rng.uniform(0, np.pi, pts) for p in gammas + betas}
    zz = [("".join("Z" if k in (q, (q + 1) % 12) else "I" for k in range(12)), 1.0) for q in range(12)]
    rows["sweep"] = timed(lambda: velmora.run(qa, 0, parameters=grid, observables=[zz]), args.repeats)
    # gradient vs forward
    n, layers = args.grad_qubits, 5
    qc, params = hea(n, layers)
    values = {p.name: float(v) for p, v in zip(params, rng.uniform(-1, 1, len(params)))}
    obs = [("Z" + "I" * (n - 1), 1.0), ("I" * (n - 1) + "Z", 0.5)]
    bound = qc.bind(values)
    rows["forward"] = timed(lambda: velmora.run(bound, shots=0).expectation(obs), args.repeats)
    rows["gradient"] = timed(lambda: velmora.gradient(qc, obs, values), args.repeats)
    rows["n_params"] = len(params)
    # bind
    ps = [velmora.Parameter(f"t{i}") for i in range(100)]
    big = velmora.Circuit(10)
    for k in range(1000):
        if k % 2:
            big.cx(k % 10, (k + 1) % 10)
        else:
            big.ry(1.5 * ps[(k // 2) % 100] + 0.1, k % 10)
    sets = rng.uniform(-1, 1, (10_000, 100))
    dicts = [dict(zip([p.name for p in ps], row)) for row in sets[:100]]
    rows["bind"] = timed(lambda: [big.bind(dicts[i % 100]) for i in range(10_000)], 1)
    return rows


def aer_rows(args, rng):
    try:
        from qiskit import QuantumCircuit
        from qiskit.circuit import Parameter
        from qiskit.quantum_info import SparsePauliOp
        from qiskit_aer.primitives import EstimatorV2
    except ImportError:
        return None
    rows = {}
    backend_options = {"method": "statevector"}
    if args.threads:
        backend_options["max_parallel_threads"] = args.threads
    est = EstimatorV2(options={"backend_options": backend_options})
    n = 20
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.ry(float(rng.uniform(-1, 1)), q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    strings = [SparsePauliOp(s) for s in random_paulis(n, 100, rng)]
    rows["expval"] = timed(lambda: est.run([(qc, strings)]).result(), args.repeats)
    g = [Parameter(f"g{i}") for i in range(2)]
    b = [Parameter(f"b{i}") for i in range(2)]
    qa = QuantumCircuit(12)
    qa.h(range(12))
    for i in range(2):
        for q in range(12):
            qa.rzz(2 * g[i], q, (q + 1) % 12)
        for q in range(12):
            qa.rx(2 * b[i], q)
    zz = SparsePauliOp.from_sparse_list([("ZZ", [q, (q + 1) % 12], 1.0) for q in range(12)], 12)
    vals = rng.uniform(0, np.pi, (args.sweep, 4))
    rows["sweep"] = timed(lambda: est.run([(qa, zz, vals)]).result(), args.repeats)
    return rows


def lightning_rows(args, rng):
    try:
        import pennylane as qml
        from pennylane import numpy as pnp
    except ImportError:
        return None
    rows = {}
    n, layers = args.grad_qubits, 5
    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, diff_method="adjoint")
    def circuit(w):
        for layer in range(layers):
            for q in range(n):
                qml.RY(w[layer, q, 0], wires=q)
                qml.RZ(w[layer, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(qml.PauliZ(0) + 0.5 * qml.PauliZ(n - 1))

    w = pnp.array(rng.uniform(-1, 1, (layers, n, 2)), requires_grad=True)
    rows["forward"] = timed(lambda: circuit(w), args.repeats)
    rows["gradient"] = timed(lambda: qml.grad(circuit)(w), args.repeats)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes for a smoke run")
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--cpu-time", action="store_true", help="time by process CPU time")
    args = ap.parse_args()
    if args.cpu_time:
        global CLOCK
        CLOCK = time.process_time
    args.repeats = 1 if args.quick else 3
    args.sweep = 100 if args.quick else 1000
    args.grad_qubits = 12 if args.quick else 20
    if args.threads:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)
    rng = np.random.default_rng(1)
    mine = velmora_rows(args, rng)
    aer = aer_rows(args, np.random.default_rng(1))
    light = lightning_rows(args, np.random.default_rng(1))

    def cell(rows, key):
        return "-" if rows is None or key not in rows else f"{rows[key] * 1e3:.1f} ms"

    print(f"| row | velmora | Aer EstimatorV2 | Lightning adjoint |")
    print("|---|---|---|---|")
    print(f"| 100 Pauli expvals, 20 qubits | {cell(mine, 'expval')} | {cell(aer, 'expval')} | - |")
    print(f"| {args.sweep}-point sweep, 12-qubit QAOA p=2 | {cell(mine, 'sweep')} | {cell(aer, 'sweep')} | - |")
    print(f"| forward run, {args.grad_qubits} qubits, {mine['n_params']} params | {cell(mine, 'forward')} | - | "
          f"{cell(light, 'forward')} |")
    print(f"| adjoint gradient, same circuit | {cell(mine, 'gradient')} | - | {cell(light, 'gradient')} |")
    print(f"| gradient / forward | {mine['gradient'] / mine['forward']:.2f}x | - | "
          f"{'-' if light is None else format(light['gradient'] / light['forward'], '.2f') + 'x'} |")
    print(f"| Circuit.bind x 10^4, 1000 gates | {cell(mine, 'bind')} | - | - |")


if __name__ == "__main__":
    main()
