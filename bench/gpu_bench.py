"""Times the "wgpu" backend against the CPU "statevector" backend at f32, 10 to 22 qubits.

Run with the package installed:  python3 bench/gpu_bench.py [min_qubits] [max_qubits]
On a machine without a GPU, WebGPU runs on Mesa's lavapipe (a CPU Vulkan driver), so the figures show the
cost of a real, exercised GPU path rather than GPU speed.
"""

import sys
import time

from velmora import Circuit, run


def layered_circuit(n: int, depth: int = 10) -> Circuit:
    qc = Circuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.ry(0.1 * (layer + 1) + 0.01 * q, q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc


def best_of(fn, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    lo = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    hi = int(sys.argv[2]) if len(sys.argv) > 2 else 22
    print(f"{'qubits':>6}  {'gates':>6}  {'cpu f32 [s]':>12}  {'wgpu [s]':>10}  {'wgpu/cpu':>8}")
    for n in range(lo, hi + 1):
        qc = layered_circuit(n)
        gates = len(qc.instructions())
        cpu = best_of(lambda: run(qc, shots=0, seed=1, precision="f32", backend="statevector"))
        try:
            gpu = best_of(lambda: run(qc, shots=0, seed=1, backend="wgpu"))
        except ValueError as err:
            print(f"{n:>6}  {gates:>6}  {cpu:>12.4f}  wgpu refused: {err}")
            continue
        print(f"{n:>6}  {gates:>6}  {cpu:>12.4f}  {gpu:>10.4f}  {gpu / cpu:>8.1f}")


if __name__ == "__main__":
    main()
