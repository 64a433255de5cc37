"""Times the "mps" backend on a 100-qubit GHZ chain and a 50-qubit brickwork circuit of depth 10.

Run with the package installed:  python3 bench/mps_bench.py [repeats]   (default 3, best time kept)
Every run draws 1000 shots. Above 20 qubits every shot is drawn from the MPS itself by sequential
conditional sampling, which recomputes its environments per shot, so at a bond of 64 the sampling cost
(shots x qubits x bond^3) dominates the gates. The accuracy columns show what the run reports:
the final norm squared and the summed discarded weight of all SVD truncations.
"""

import math
import random
import sys
import time

from velmora import Circuit, run

SHOTS = 1000
BONDS = (32, 64)


def ghz(n: int) -> Circuit:
    qc = Circuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def brickwork(n: int, depth: int, seed: int = 2024) -> Circuit:
    """Per layer: a random Rx and Rz on every qubit, then CX or CZ on the pairs (q, q+1) starting at layer % 2."""
    rnd = random.Random(seed)
    qc = Circuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.rx(rnd.uniform(-math.pi, math.pi), q)
            qc.rz(rnd.uniform(-math.pi, math.pi), q)
        for q in range(layer % 2, n - 1, 2):
            if rnd.random() < 0.5:
                qc.cx(q, q + 1)
            else:
                qc.cz(q, q + 1)
    qc.measure_all()
    return qc


def best_of(fn, repeats: int):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cases = [("ghz", 100, ghz(100)), ("brickwork d=10", 50, brickwork(50, 10))]
    header = f"{'circuit':<15} {'qubits':>6} {'gates':>6} {'bond':>5} {'shots':>6} {'best [s]':>9}"
    header += f" {'norm^2':>18} {'truncation sum':>15} {'keys':>5}"
    print(header)
    print("-" * len(header))
    for name, n, qc in cases:
        gates = sum(1 for ins in qc.instructions() if ins[0] != "measure_all")
        for chi in BONDS:
            seconds, r = best_of(lambda: run(qc, SHOTS, seed=1, backend="mps", max_bond_dim=chi), repeats)
            print(
                f"{name:<15} {n:>6} {gates:>6} {chi:>5} {SHOTS:>6} {seconds:>9.3f}"
                f" {r.mps_final_norm_sq:>18.15f} {r.mps_truncation_error_sum:>15.3e} {len(r.counts()):>5}",
                flush=True,
            )


if __name__ == "__main__":
    main()
