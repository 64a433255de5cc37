"""Times the "mps" backend: a 100-qubit GHZ chain, a 50-qubit brickwork circuit of depth 10, and the
random depth-10 rows of the peer comparison (25, 50, 100 qubits), optionally beside Qiskit Aer.

Run with the package installed:  python3 bench/mps_bench.py [--repeat 3] [--aer] [--rows ghz brickwork random]
Each time is the best of --repeat runs. Every run draws 1000 shots; the "gates" column is the same run
with a single shot, so it is the gate part (SVD updates, contractions, the canonical sweep) alone, and
"shots" minus "gates" is the cost of the 999 further shots. Above 20 qubits every shot is drawn from the
MPS itself by conditional sampling. The accuracy columns show what the run reports: the final norm
squared and the summed discarded weight of all SVD truncations.

--aer adds Qiskit Aer's matrix_product_state method on the same circuits (one thread, its own
defaults otherwise). It is a benchmark-only dependency: python -m pip install qiskit-aer
"""

import argparse
import math
import random
import time

from velmora import Circuit, run

SHOTS = 1000
BONDS = (32, 64)


def ghz(n: int):
    gates = [("h", (0,), ())]
    gates += [("cx", (q, q + 1), ()) for q in range(n - 1)]
    return gates


def brickwork(n: int, depth: int = 10, seed: int = 2024):
    """Per layer: a random Rx and Rz on every qubit, then CX or CZ on the pairs (q, q+1) starting at layer % 2."""
    rnd = random.Random(seed)
    gates = []
    for layer in range(depth):
        for q in range(n):
            gates.append(("rx", (q,), (rnd.uniform(-math.pi, math.pi),)))
            gates.append(("rz", (q,), (rnd.uniform(-math.pi, math.pi),)))
        for q in range(layer % 2, n - 1, 2):
            gates.append(("cx" if rnd.random() < 0.5 else "cz", (q, q + 1), ()))
    return gates


def random_layers(n: int, depth: int = 10, seed: int = 1):
    """The peer comparison's random circuit: random rx/ry/rz on every qubit, then cz on alternating pairs."""
    rnd = random.Random(seed)
    gates = []
    for layer in range(depth):
        for q in range(n):
            gates.append((rnd.choice(("rx", "ry", "rz")), (q,), (rnd.uniform(0, 2 * math.pi),)))
        for q in range(layer % 2, n - 1, 2):
            gates.append(("cz", (q, q + 1), ()))
    return gates


def velmora_runner(n, gates, chi):
    qc = Circuit(n)
    for name, qubits, params in gates:
        getattr(qc, name)(*params, *qubits)
    qc.measure_all()
    return lambda shots: run(qc, shots, seed=1, backend="mps", max_bond_dim=chi)


def aer_runner(n, gates, chi):
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator

    qc = QuantumCircuit(n)
    for name, qubits, params in gates:
        getattr(qc, name)(*params, *qubits)
    qc.measure_all()
    sim = AerSimulator(method="matrix_product_state", matrix_product_state_max_bond_dimension=chi,
                       max_parallel_threads=1)
    return lambda shots: sim.run(qc, shots=shots, seed_simulator=1).result()


def best_of(fn, repeats: int):
    fn()  # warm-up
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--aer", action="store_true", help="also time Qiskit Aer's MPS method")
    parser.add_argument("--rows", nargs="+", default=["ghz", "brickwork", "random"])
    args = parser.parse_args()

    cases = {
        "ghz": [("ghz", 100, ghz(100), BONDS)],
        "brickwork": [("brickwork d=10", 50, brickwork(50), BONDS)],
        "random": [("random d=10", n, random_layers(n), (64,)) for n in (25, 50, 100)],
    }
    header = f"{'circuit':<15} {'qubits':>6} {'bond':>5} {'gates [s]':>10} {'shots [s]':>10}"
    header += f" {'norm^2':>18} {'truncation sum':>15} {'keys':>5}"
    if args.aer:
        header += f" {'Aer gates':>10} {'Aer shots':>10}"
    print(header)
    print("-" * len(header))
    for row in args.rows:
        for name, n, gates, bonds in cases[row]:
            for chi in bonds:
                go = velmora_runner(n, gates, chi)
                gate_s, _ = best_of(lambda: go(1), args.repeat)
                shot_s, r = best_of(lambda: go(SHOTS), args.repeat)
                line = (f"{name:<15} {n:>6} {chi:>5} {gate_s:>10.3f} {shot_s:>10.3f}"
                        f" {r.mps_final_norm_sq:>18.15f} {r.mps_truncation_error_sum:>15.3e} {len(r.counts()):>5}")
                if args.aer:
                    aer = aer_runner(n, gates, chi)
                    aer_gate_s, _ = best_of(lambda: aer(1), args.repeat)
                    aer_shot_s, _ = best_of(lambda: aer(SHOTS), args.repeat)
                    line += f" {aer_gate_s:>10.3f} {aer_shot_s:>10.3f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
