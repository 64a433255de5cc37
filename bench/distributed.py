"""Strong scaling of the distributed state vector: one random circuit on 1, 2 and 4 MPI ranks.

Run with the package installed with its MPI extra (pip install 'velmora[mpi]'):

    python3 bench/distributed.py [--qubits 24] [--depth 40] [--ranks 1 2 4]

For each rank count the script launches itself under mpiexec; every rank runs the circuit with
distributed=True (no read-out of the state, 1000 shots) and rank 0 reports the wall time, the bytes its
rank sent (every rank sends as much in this circuit), the bytes exchanged per gate over all ranks, the
qubit swaps, and the share of its wall time spent in exchanges. The single-process run without MPI is
the baseline. On one machine more ranks than cores are oversubscribed and the exchange is a memory copy
through MPICH's shared memory, so communication dominates: the figures show its cost, not a speed-up.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

from velmora import Circuit, run

# Ranks waiting in MPICH's progress loop must give the core back when there are more ranks than cores.
OVERSUBSCRIBED_ENV = {
    "MPIR_CVAR_CH4_PROGRESS_THROTTLE": "1",
    "MPIR_CVAR_CH4_PROGRESS_THROTTLE_NO_PROGRESS_COUNT": "1",
    "MPIR_CVAR_ENABLE_HEAVY_YIELD": "1",
}


def random_circuit(n: int, depth: int) -> Circuit:
    """Layers of random single-qubit rotations and CX on random pairs, then measure_all."""
    rng = random.Random(26)
    qc = Circuit(n)
    for _ in range(depth):
        for q in range(n):
            qc.u(rng.uniform(0, 3), rng.uniform(0, 3), rng.uniform(0, 3), q)
        qubits = rng.sample(range(n), n - n % 2)
        for a, b in zip(qubits[::2], qubits[1::2]):
            qc.cx(a, b)
    qc.measure_all()
    return qc


def gate_count(qc: Circuit) -> int:
    return sum(1 for name, _, _ in qc.instructions() if name not in ("measure", "measure_all"))


def worker(n: int, depth: int) -> None:
    qc = random_circuit(n, depth)
    start = time.perf_counter()
    outcome = run(qc, 1000, 7, distributed=True, distributed_options={"gather_state": False, "with_stats": True})
    seconds = time.perf_counter() - start
    result, stats = outcome
    if result is not None:
        print(json.dumps({"seconds": seconds, **stats}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=24)
    parser.add_argument("--depth", type=int, default=40)
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.qubits, args.depth)
        return
    qc = random_circuit(args.qubits, args.depth)
    gates = gate_count(qc)
    start = time.perf_counter()
    run(qc, 1000, 7)
    baseline = time.perf_counter() - start
    cores = os.cpu_count()
    print(f"{args.qubits} qubits, {gates} gates, f64 ({(16 << args.qubits) / 2**30:.2f} GiB), {cores} cores")
    print(f"single process, no MPI: {baseline:8.2f} s")
    print(f"{'ranks':>5}  {'seconds':>8}  {'speed-up':>8}  {'sent/rank MiB':>13}  {'bytes/gate (all)':>16}  "
          f"{'swaps':>5}  {'exchange %':>10}")
    mpiexec = os.path.join(os.path.dirname(sys.executable), "mpiexec")
    for ranks in args.ranks:
        command = [mpiexec, "-n", str(ranks), sys.executable, __file__, "--worker", "--qubits", str(args.qubits),
                   "--depth", str(args.depth)]
        env = dict(os.environ, **(OVERSUBSCRIBED_ENV if ranks > (cores or 1) else {}))
        out = subprocess.run(command, capture_output=True, text=True, env=env, check=True).stdout
        row = json.loads(out.strip().splitlines()[-1])
        per_gate = row["bytes_sent"] * ranks / gates
        print(f"{ranks:>5}  {row['seconds']:8.2f}  {baseline / row['seconds']:8.2f}  "
              f"{row['bytes_sent'] / 2**20:13.1f}  {per_gate:16.0f}  {row['swaps']:>5}  "
              f"{100 * row['exchange_seconds'] / row['seconds']:9.1f}%")


if __name__ == "__main__":
    main()
