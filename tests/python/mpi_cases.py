"""Circuits run both over MPI ranks and in one process by test_distributed.py.

Run as a program under mpiexec (``mpiexec -n R python mpi_cases.py OUT.pickle``), every rank runs every
case with ``distributed=True`` and rank 0 pickles what it got: per case the state's raw bytes and the
counts, or the exception's type and text. The test runs the same cases in its own process and compares.
"""

import math
import os

import numpy as np
import pickle
import random
import resource
import sys

from velmora import Circuit, NoiseChannel, PanicException, run

ONE_QUBIT = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id"]
ONE_QUBIT_ANGLES = {"p": 1, "u2": 2, "u": 3, "rx": 1, "ry": 1, "rz": 1}
TWO_QUBIT = ["cx", "cz", "swap", "cy", "ch"]
TWO_QUBIT_ANGLES = {"crx": 1, "cry": 1, "crz": 1, "cp": 1, "cu3": 3, "cu": 4}
THREE_QUBIT = ["ccx", "cswap"]
# Every gate of the catalogue with its operand count and its number of angles.
CATALOGUE = ([(g, 1, 0) for g in ONE_QUBIT] + [(g, 1, k) for g, k in ONE_QUBIT_ANGLES.items()]
             + [(g, 2, 0) for g in TWO_QUBIT] + [(g, 2, k) for g, k in TWO_QUBIT_ANGLES.items()]
             + [(g, 3, 0) for g in THREE_QUBIT])


def add_gate(qc, name, qubits, angles):
    getattr(qc, name)(*angles, *qubits)


def scrambled(n, seed):
    """A state with every amplitude different: rotations on every qubit and a ladder of CX."""
    rng = random.Random(seed)
    qc = Circuit(n)
    for q in range(n):
        qc.u(rng.uniform(0, 3), rng.uniform(0, 3), rng.uniform(0, 3), q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    return qc


def random_circuit(n, depth, seed):
    """Gates drawn from the whole catalogue on random operands, then measure_all."""
    rng = random.Random(seed)
    qc = scrambled(n, seed)
    for _ in range(depth):
        name, arity, n_angles = rng.choice(CATALOGUE)
        add_gate(qc, name, rng.sample(range(n), arity), [rng.uniform(-3, 3) for _ in range(n_angles)])
    qc.measure_all()
    return qc


def every_placement(n, n_global):
    """Every gate on operands covering each local/global pattern (the top n_global qubits are global)."""
    qc = scrambled(n, 11)
    local = list(range(n - n_global))
    globals_ = list(range(n - n_global, n))
    rng = random.Random(5)
    for name, arity, n_angles in CATALOGUE:
        for pattern in range(1 << arity):
            picks_global = [(pattern >> i) & 1 for i in range(arity)]
            if sum(picks_global) > len(globals_):
                continue
            g_pool, l_pool = rng.sample(globals_, len(globals_)), rng.sample(local, len(local))
            qubits = [g_pool.pop() if is_g else l_pool.pop() for is_g in picks_global]
            add_gate(qc, name, qubits, [rng.uniform(-3, 3) for _ in range(n_angles)])
    qc.measure_all()
    return qc


def qft(n):
    qc = scrambled(n, 2)
    for j in reversed(range(n)):
        qc.h(j)
        for k in reversed(range(j)):
            qc.cp(math.pi / 2 ** (j - k), k, j)
    for j in range(n // 2):
        qc.swap(j, n - 1 - j)
    qc.measure_all()
    return qc


def ghz(n):
    qc = Circuit(n)
    qc.h(n - 1)
    for q in reversed(range(n - 1)):
        qc.cx(q + 1, q)
    qc.measure_all()
    return qc


def mapped_measures(n):
    """Measure pairs into a wider classical register, with a global phase."""
    qc = scrambled(n, 4)
    for q, c in [(n - 1, 0), (0, 3), (n - 2, 5), (3, 3)]:
        qc.measure(q, c)
    qc.global_phase = 0.7
    return qc


def dynamic(n):
    """Mid-circuit measurement, reset, every noise channel and every control-flow form, on local and global qubits."""
    qc = scrambled(n, 9)
    top = n - 1
    qc.measure(top, 0)
    qc.measure(1, 1)
    qc.reset(top)
    qc.reset(2)
    qc.add_noise(NoiseChannel.bit_flip(0.2), top)
    qc.add_noise(NoiseChannel.depolarizing(0.3), 0)
    qc.add_noise(NoiseChannel.phase_flip(0.25), top - 1)
    qc.add_noise(NoiseChannel.amplitude_damping(0.4), top)
    qc.add_noise(NoiseChannel.amplitude_damping(0.3), 1)
    qc.h(top)
    qc.x(3)
    qc.c_if_last([0], 1)
    then_c, else_c = Circuit(n), Circuit(n)
    then_c.cx(top, 0)
    else_c.ry(0.4, top - 1)
    qc.add_if_else([0, 1], 2, then_c, else_c)
    body = Circuit(n)
    body.h(top)
    body.measure(top, 2)
    qc.add_while_loop([2], 0, body, 5)
    loop = Circuit(n)
    loop.rx(0.3, top)
    loop.cz(top, 2)
    qc.add_for_loop(3, loop)
    case_a, case_b = Circuit(n), Circuit(n)
    case_a.swap(0, top)
    case_b.ccx(top, top - 1, 0)
    qc.add_switch([0, 2], [(1, case_a), (None, case_b)])
    qc.measure(top - 1, 3)
    qc.measure(0, 4)
    return qc


def two_qubit_noise(n):
    """Two-qubit channels on local/local, global/local and global/global pairs (the top two qubits are global
    at 4 ranks, the top one at 2), each followed by a CX so later weights see the operators chosen."""
    qc = scrambled(n, 21)
    top = n - 1
    # Decay of both qubits to |00>: the operators' weights depend on the state.
    g, a = 0.35, math.sqrt(1 - 0.35)
    decay = [[[1, 0, 0, 0], [0, a, 0, 0], [0, 0, a, 0], [0, 0, 0, a]]]
    for column in (1, 2, 3):
        op = [[0] * 4 for _ in range(4)]
        op[0][column] = math.sqrt(g)
        decay.append(op)
    decay = NoiseChannel.kraus(decay)
    for pair in [(0, 3), (top, 1), (2, top - 1), (top, top - 1), (top - 1, top)]:
        qc.add_channel(NoiseChannel.two_qubit_depolarizing(0.6), list(pair))
        qc.cx(pair[0], pair[1])
    qc.add_channel(decay, [top, 2])
    qc.add_channel(decay, [top - 1, top])
    qc.add_channel(decay, [1, 4])
    qc.measure_all()
    return qc


# Observables with X/Y factors on global and local qubits, Z-only terms, the identity and repeated X masks.
OBSERVABLES = [
    "Z" + "I" * 9,
    [("XIIIIIIIIY", 0.5), ("ZZIIIIIIII", -1.25), ("IIIIIIIIII", 0.3)],
    {0: "X", 1: "X", 9: "Y"},
    {8: "Y", 3: "Z"},
    [({5: "X"}, 2.0), ({5: "X", 9: "Z"}, -0.7), ({9: "X", 0: "Z"}, 0.1)],
]


def observed_cases():
    """name -> (circuit, shots, seed, precision, observables, distributed options): expectation values
    on the split state, from parts smaller and larger than one summation block (4096 amplitudes)."""
    wide = [{13: "X", 2: "Y", 7: "Z"}, {12: "Y", 13: "Y"}, "XZ" + "I" * 12] + OBSERVABLES
    return {
        "observed_10_f64": (random_circuit(10, 60, 31), 300, 1, "f64", OBSERVABLES, {}),
        "observed_10_f32_kept": (random_circuit(10, 60, 32), 300, 2, "f32", OBSERVABLES, {"gather_state": False}),
        "observed_14_f64_chunked": (random_circuit(14, 40, 33), 0, 3, "f64", wide, {"chunk_amplitudes": 1000}),
        "observed_dynamic_10": (dynamic(10), 20, 4, "f64", OBSERVABLES, {}),
    }


def nonfinite_cases():
    """name -> (circuit, shots, seed, precision): angles that make amplitudes NaN or infinite."""
    def with_angle(angle, shots, precision):
        qc = scrambled(10, 41)
        qc.rx(angle, 9)
        qc.cx(9, 0)
        qc.ry(0.2, 3)
        qc.measure_all()
        return (qc, shots, 5, precision)

    return {
        "nan_sampled": with_angle(float("nan"), 100, "f64"),
        "nan_state_f32": with_angle(float("nan"), 0, "f32"),
        "inf_state": with_angle(float("1e999"), 0, "f64"),
    }


def cases():
    """name -> (circuit, shots, seed, precision)."""
    return {
        "random_10_f64": (random_circuit(10, 120, 1), 2000, 7, "f64"),
        "random_12_f32": (random_circuit(12, 120, 2), 2000, 8, "f32"),
        "random_14_f64": (random_circuit(14, 60, 3), 500, 9, "f64"),
        "placements_10_f64": (every_placement(10, 2), 1000, 3, "f64"),
        "placements_10_f32": (every_placement(10, 2), 1000, 3, "f32"),
        "qft_12": (qft(12), 1000, 4, "f64"),
        "ghz_14": (ghz(14), 1000, 5, "f64"),
        "mapped_10": (mapped_measures(10), 1000, 6, "f64"),
        "no_shots_10": (random_circuit(10, 30, 4), 0, 6, "f64"),
        "dynamic_10_f64": (dynamic(10), 60, 12, "f64"),
        "dynamic_10_f32": (dynamic(10), 60, 13, "f32"),
        "noise2q_10_f64": (two_qubit_noise(10), 40, 14, "f64"),
        "noise2q_10_f32": (two_qubit_noise(10), 40, 15, "f32"),
    }


def outcome(fn):
    """(state bytes, counts) of a SimulationResult, or ("error", type name, text)."""
    try:
        result = fn()
    except (ValueError, PanicException) as err:
        return ("error", type(err).__name__, str(err))
    if result is None:
        return None
    return (result.statevector().tobytes(), result.counts())


def observed(result):
    """(expectation value bytes, counts, state bytes or None) of a result."""
    if result is None:
        return None
    state = result.statevector().tobytes() if hasattr(result, "statevector") else None
    return (np.asarray(result.expectation_values).tobytes(), result.counts(), state)


def main(out_path):
    got = {}
    for name, (qc, shots, seed, precision) in cases().items():
        got[name] = outcome(lambda: run(qc, shots, seed, precision, distributed=True))
    # Counts and chosen-qubit probabilities without collecting the state.
    qc, shots, seed, precision = cases()["random_12_f32"]
    kept = run(qc, shots, seed, precision, distributed=True,
               distributed_options={"gather_state": False, "probability_qubits": [11, 0, 5]})
    got["marginal"] = None if kept is None else (kept.counts(), list(kept.probabilities()))
    got["refused_readout"] = outcome(lambda: run(
        qc, shots, seed, precision, distributed=True, distributed_options={"gather_limit_bytes": 1024}))
    got["too_few_qubits"] = outcome(lambda: run(Circuit(3), 10, 1, distributed=True))
    got["too_wide_observable"] = outcome(lambda: run(qc, 10, 1, distributed=True, observables=["Z" * 13]))
    for name, (case, *args, obs, options) in observed_cases().items():
        got[name] = observed(run(case, *args, distributed=True, observables=obs, distributed_options=options))
    for name, (case, *args) in nonfinite_cases().items():
        got[name] = outcome(lambda: run(case, *args, distributed=True))
    # Results on every rank: each rank's own copy, passed to rank 0 through files.
    every = run(qc, shots, seed, precision, distributed=True, observables=OBSERVABLES[:2],
                distributed_options={"every_rank": True})
    kept = run(qc, shots, seed, precision, distributed=True,
               distributed_options={"every_rank": True, "gather_state": False, "probability_qubits": [3]})
    got["every_rank"] = _gather_values((observed(every), kept.counts(), list(kept.probabilities())))
    # Memory: each rank's peak growth over a run of a 22-qubit state, without collecting it.
    big = Circuit(22)
    for q in range(22):
        big.h(q)
    for q in range(21):
        big.cx(21 - q, q)
    big.measure_all()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rss_run = run(big, 1000, 1, distributed=True,
                  distributed_options={"gather_state": False, "with_stats": True})
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    all_grown = _gather_values(grown)
    if all_grown is not None:
        got["memory"] = {"grown": all_grown, "stats": rss_run[1]}
        with open(out_path, "wb") as handle:
            pickle.dump(got, handle)


_gathered = 0


def _gather_values(value):
    """Every rank's value on rank 0 (None elsewhere), pickled through files in VELMORA_MPI_CASES_DIR."""
    global _gathered
    _gathered += 1
    rank, size = int(os.environ.get("PMI_RANK", "0")), int(os.environ.get("PMI_SIZE", "1"))
    folder = os.environ["VELMORA_MPI_CASES_DIR"]
    with open(os.path.join(folder, f"value{_gathered}.{rank}"), "wb") as handle:
        pickle.dump(value, handle)
    # A one-qubit-per-rank run is a barrier: every rank has written its file once it returns.
    run(Circuit(6), 0, 1, distributed=True)
    if rank != 0:
        return None
    values = []
    for r in range(size):
        with open(os.path.join(folder, f"value{_gathered}.{r}"), "rb") as handle:
            values.append(pickle.load(handle))
    return values


if __name__ == "__main__":
    main(sys.argv[1])
