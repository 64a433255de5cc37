"""What progress reports cost a per-shot run.

    python bench/progress.py [--quick] [--repeats N] [--cpu-time]

Each row runs the same seeded per-shot circuit without progress, with a progress callable that does
nothing, and with progress=True (the bar, written to a discarded stream), and prints the median time
of each and the overhead against the plain run. The runs alternate (plain, callable, bar, plain, ...)
so that load from other jobs falls on all three alike. Rows:

  tiny   : 3 qubits, a mid-circuit measurement and a reset per shot, 400k shots (a few microseconds a
           shot: the per-shot counter weighs most here)
  noisy  : 10 qubits, depolarizing noise after every gate and a readout error (trajectories), 5k shots
  batch  : a 16-point sweep of the noisy row's circuit, 250 shots each (one counter over all elements)

The counts of the three runs are compared: progress never changes a result.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time


def tiny_circuit():
    from velmora import Circuit

    qc = Circuit(3)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure(0, 0)
    qc.reset(0)
    qc.ry(0.3, 2)
    qc.measure_all()
    return qc


def noisy_circuit(n=10, layers=4):
    from velmora import Circuit, Parameter

    theta = Parameter("theta")
    qc = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            qc.ry(theta + 0.1 * q, q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def noise_model():
    from velmora import NoiseChannel, NoiseModel

    return (NoiseModel()
            .add_all_qubit_error(NoiseChannel.depolarizing(0.01), ["ry"])
            .add_all_qubit_error(NoiseChannel.depolarizing(0.02), ["cx"])
            .add_readout_error(0.02, 0.01))


def measure(run_once, repeats, clock):
    """Median seconds of run_once(progress) for each progress setting, and the counts each gave."""
    settings = {"none": None, "callable": lambda done, total: None, "bar": True}
    times = {name: [] for name in settings}
    counts = {}
    sink = io.StringIO()
    for _ in range(repeats):
        for name, progress in settings.items():
            with contextlib.redirect_stderr(sink):
                start = clock()
                out = run_once(progress)
                times[name].append(clock() - start)
            counts[name] = out
    return {name: statistics.median(t) for name, t in times.items()}, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer shots, for a smoke run")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cpu-time", action="store_true", help="time by process CPU time")
    args = parser.parse_args()

    import velmora

    clock = time.process_time if args.cpu_time else time.perf_counter
    scale = 10 if args.quick else 1
    tiny, noisy, nm = tiny_circuit(), noisy_circuit(), noise_model()
    bound = noisy.bind({"theta": 0.4})
    rows = {
        "tiny": lambda p: velmora.run(tiny, 400_000 // scale, 1, progress=p).counts(),
        "noisy": lambda p: velmora.run(bound, 5_000 // scale, 1, noise_model=nm, progress=p).counts(),
        "batch": lambda p: [r.counts() for r in velmora.run(noisy, 250 // scale, 1, noise_model=nm, progress=p,
                                                           parameters={"theta": [0.05 * k for k in range(16)]})],
    }
    print(f"{'row':<7}{'plain s':>10}{'callable s':>12}{'bar s':>10}{'callable %':>12}{'bar %':>9}")
    for name, run_once in rows.items():
        medians, counts = measure(run_once, args.repeats, clock)
        if not counts["none"] == counts["callable"] == counts["bar"]:
            raise SystemExit(f"{name}: progress changed the counts")
        base = medians["none"]
        print(f"{name:<7}{base:>10.3f}{medians['callable']:>12.3f}{medians['bar']:>10.3f}"
              f"{100 * (medians['callable'] / base - 1):>+12.1f}{100 * (medians['bar'] / base - 1):>+9.1f}")


if __name__ == "__main__":
    main()
