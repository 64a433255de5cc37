"""Qiskit as an independent oracle for the OpenQASM reader, the exporter and the simulator.

(a) Every file of the shared OpenQASM corpus is either read by Circuit.from_qasm into a circuit that simulates to
    the distribution Qiskit computes for the same text, or refused with a ValueError. A per-file summary of what
    happened is printed at the end of the module.
(b) OpenQASM 2.0 written by to_qasm for random circuits is read by Qiskit's loader and gives the same state up to
    a global phase.

Qiskit orders qubits like velmora: qubit 0 is the least significant bit of a basis index, and classical bits are
numbered across registers in declaration order on both sides.
"""

import math
import time
from pathlib import Path

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="qiskit is not installed (test-only dependency: pip install qiskit)")
qasm2 = pytest.importorskip("qiskit.qasm2", reason="this qiskit has no qiskit.qasm2 loader")
from qiskit.circuit import ClassicalRegister, Clbit, QuantumCircuit  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

from velmora import Circuit, PanicException, run  # noqa: E402

CORPUS = Path(__file__).resolve().parents[3] / "shared" / "qasm"
CORPUS_FILES = sorted(CORPUS.rglob("*.qasm")) if CORPUS.is_dir() else []

# Dense comparisons need 2^n amplitudes on both sides.
MAX_DENSE_QUBITS = 20
# Branches of the exact reference for circuits that measure mid-circuit.
MAX_BRANCHES = 256
# Work allowed for one file's per-shot velmora run, in gate applications times
# amplitudes; below MIN_SHOTS the statistics say too little and the file is
# reported as not compared.
SHOT_BUDGET = 1e9
MIN_SHOTS = 200
MAX_SHOTS = 4000
# Work allowed for one dense comparison (the Qiskit side dominates).
DENSE_BUDGET = 2.5e8
# Below this an outcome is impossible and must never be drawn.
IMPOSSIBLE = 1e-12


def load_qiskit(text):
    return qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


# ---------------------------------------------------------------------------
# Exact reference distribution of the classical register, with branching on
# mid-circuit measurements and resets.


class TooManyBranches(Exception):
    pass


class Unsupported(Exception):
    pass


def project(amps, qubit, bit):
    """(probability, normalised projected amplitudes) of `qubit` reading `bit`."""
    idx = np.arange(amps.size)
    keep = ((idx >> qubit) & 1) == bit
    out = np.where(keep, amps, 0)
    p = float(np.vdot(out, out).real)
    if p <= IMPOSSIBLE:
        return 0.0, None
    return p, out / math.sqrt(p)


def flip(amps, qubit):
    return amps[np.arange(amps.size) ^ (1 << qubit)]


def deferred_measurements(qc):
    """Indices of measurements that can be taken at the very end: no later
    operation touches their qubit or their bit, and no later condition reads
    any bit."""
    deferred = set()
    later_qubits, later_clbits, later_condition = set(), set(), False
    for i in range(len(qc.data) - 1, -1, -1):
        inst = qc.data[i]
        name = inst.operation.name
        if name == "barrier":
            continue
        qubits = {qc.find_bit(q).index for q in inst.qubits}
        clbits = {qc.find_bit(c).index for c in inst.clbits}
        if name == "measure" and not (qubits & later_qubits) and not (clbits & later_clbits) and not later_condition:
            deferred.add(i)
        later_qubits |= qubits
        later_clbits |= clbits
        if name == "if_else":
            later_condition = True
    return deferred


def condition_holds(condition, qc, cvalue):
    target, value = condition
    if isinstance(target, Clbit):
        return ((cvalue >> qc.find_bit(target).index) & 1) == value
    if isinstance(target, ClassicalRegister):
        reg = 0
        for k, bit in enumerate(target):
            reg |= ((cvalue >> qc.find_bit(bit).index) & 1) << k
        return reg == value
    raise Unsupported(f"condition {condition!r}")


def exact_distribution(qc):
    """Classical-register value -> probability, from Qiskit's statevector with
    a branch per mid-circuit measurement or reset outcome."""
    n = qc.num_qubits
    deferred = deferred_measurements(qc)
    final_map = []  # (qubit, clbit) read from the final state
    branches = [(1.0, Statevector.from_int(0, 2**n), 0)]
    segment = QuantumCircuit(n)

    def flush():
        nonlocal branches, segment
        if len(segment.data):
            branches = [(p, sv.evolve(segment), c) for p, sv, c in branches]
            segment = QuantumCircuit(n)

    for i, inst in enumerate(qc.data):
        op = inst.operation
        qubits = [qc.find_bit(q).index for q in inst.qubits]
        clbits = [qc.find_bit(c).index for c in inst.clbits]
        if op.name == "barrier":
            continue
        if op.name == "measure" and i in deferred:
            final_map.append((qubits[0], clbits[0]))
            continue
        if op.name in ("measure", "reset"):
            flush()
            new = []
            for p, sv, c in branches:
                for bit in (0, 1):
                    pb, amps = project(sv.data, qubits[0], bit)
                    if amps is None:
                        continue
                    if op.name == "measure":
                        new.append((p * pb, Statevector(amps), (c & ~(1 << clbits[0])) | (bit << clbits[0])))
                    else:
                        new.append((p * pb, Statevector(flip(amps, qubits[0]) if bit else amps), c))
            branches = new
            if len(branches) > MAX_BRANCHES:
                raise TooManyBranches()
            continue
        if op.name == "if_else":
            flush()
            true_body, false_body = op.params[0], op.params[1]
            new = []
            for p, sv, c in branches:
                body = true_body if condition_holds(op.condition, qc, c) else false_body
                if body is not None:
                    for sub in body.data:
                        if sub.operation.name != "barrier":
                            sv = sv.evolve(sub.operation, [qubits[body.find_bit(q).index] for q in sub.qubits])
                new.append((p, sv, c))
            branches = new
            continue
        if clbits or op.name in ("while_loop", "for_loop", "switch_case"):
            raise Unsupported(op.name)
        segment.append(op, qubits)
    flush()

    dist = {}
    idx = np.arange(2**n)
    for p, sv, c in branches:
        probs = np.abs(sv.data) ** 2
        values = np.full(idx.size, c, dtype=np.int64)
        for q, cb in final_map:
            values = (values & ~(1 << cb)) | (((idx >> q) & 1) << cb)
        keys, inverse = np.unique(values, return_inverse=True)
        sums = np.bincount(inverse, weights=probs)
        for key, s in zip(keys.tolist(), sums.tolist()):
            dist[key] = dist.get(key, 0.0) + p * s
    return dist


# ---------------------------------------------------------------------------
# (a) The corpus.

# File (relative to the corpus) -> what happened to it; filled by
# test_corpus_file and printed by test_corpus_summary.
OUTCOMES = {}


def has_mid_circuit_operations(qc):
    stripped = qc.remove_final_measurements(inplace=False)
    return any(inst.operation.name in ("measure", "reset", "if_else") for inst in stripped.data)


def compare_counts(ours, qc, path, n_instructions):
    """Counts from velmora against the exact distribution; returns the summary."""
    n = qc.num_qubits
    shots = int(min(MAX_SHOTS, SHOT_BUDGET / (max(n_instructions, 1) * 2**n)))
    if shots < MIN_SHOTS:
        return f"accepted, not compared (per-shot run of {n} qubits x {n_instructions} instructions too costly)"
    try:
        dist = exact_distribution(qc)
    except TooManyBranches:
        return f"accepted, not compared (more than {MAX_BRANCHES} measurement branches)"
    except Unsupported as err:
        return f"accepted, not compared (reference cannot simulate {err})"
    assert sum(dist.values()) == pytest.approx(1.0, abs=1e-9)
    counts = {int(key, 2): c for key, c in run(ours, shots=shots, seed=20240611).counts().items()}
    assert sum(counts.values()) == shots
    for value, c in counts.items():
        p = dist.get(value, 0.0)
        assert p > IMPOSSIBLE, f"{path.name}: drew {value:b}, which Qiskit gives probability {p}"
    for value, p in dist.items():
        c = counts.get(value, 0)
        sigma = math.sqrt(p * (1 - p) / shots)
        assert abs(c / shots - p) <= 5 * sigma + 1.0 / shots, f"{path.name}: outcome {value:b} {c}/{shots} vs {p}"
    return f"accepted, counts match (statistical: {shots} shots, {sum(1 for p in dist.values() if p > IMPOSSIBLE)} outcomes)"


@pytest.mark.skipif(not CORPUS_FILES, reason=f"no OpenQASM corpus at {CORPUS}")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=[p.name for p in CORPUS_FILES])
def test_corpus_file(path):
    outcomes = OUTCOMES
    name = str(path.relative_to(CORPUS))
    text = path.read_text()
    started = time.perf_counter()
    try:
        ours = Circuit.from_qasm(text)
    except ValueError as err:
        try:
            load_qiskit(text)
            theirs = "Qiskit accepts it"
        except Exception as qerr:  # noqa: BLE001 - any refusal of the oracle
            theirs = f"Qiskit refuses it too: {str(qerr).splitlines()[0]}"
        outcomes[name] = f"refused: {err} [{theirs}]"
        return
    except PanicException as err:
        outcomes[name] = f"FATAL: {err}"
        pytest.fail(f"{name}: a fatal internal error instead of a ValueError: {err}")

    try:
        qc = load_qiskit(text)
    except Exception as qerr:  # noqa: BLE001
        outcomes[name] = f"accepted, not compared (Qiskit refuses it: {str(qerr).splitlines()[0]})"
        return
    n = qc.num_qubits
    assert ours.num_qubits() == n
    outcomes[name] = "FAILED (see the test's own report)"
    if n > MAX_DENSE_QUBITS:
        outcomes[name] = f"accepted, not compared ({n} qubits > {MAX_DENSE_QUBITS})"
        return
    if not ours.has_dynamic() and not has_mid_circuit_operations(qc):
        if len(qc.data) * 2**n > DENSE_BUDGET:
            outcomes[name] = f"accepted, not compared ({n} qubits x {len(qc.data)} instructions too costly)"
            return
        theirs = Statevector(qc.remove_final_measurements(inplace=False)).data
        ours_state = run(ours, shots=0).statevector()
        np.testing.assert_allclose(np.abs(ours_state) ** 2, np.abs(theirs) ** 2, rtol=0, atol=1e-9, err_msg=name)
        # The reader's gate library follows qelib1.inc's definitions, so the
        # states agree beyond their probabilities, up to one global phase.
        assert_equal_up_to_phase(ours_state, theirs, atol=1e-8, what=name)
        outcome = f"accepted, probabilities match (dense, {n} qubits)"
    else:
        outcome = compare_counts(ours, qc, path, len(ours.instructions()))
    outcomes[name] = f"{outcome} [{time.perf_counter() - started:.1f}s]"


def test_corpus_summary(capsys):
    """Prints what happened to each corpus file (runs after the files)."""
    if not OUTCOMES:
        pytest.skip("no corpus file was run")
    lines = ["", f"OpenQASM corpus against Qiskit ({len(OUTCOMES)} files under {CORPUS}):"]
    width = max(len(name) for name in OUTCOMES)
    for name in sorted(OUTCOMES):
        lines.append(f"  {name:<{width}}  {OUTCOMES[name]}")
    kinds = {}
    for text in OUTCOMES.values():
        kind = text.split(" (")[0].split(":")[0].split(" [")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    lines.append("  totals: " + "; ".join(f"{k}: {v}" for k, v in sorted(kinds.items())))
    with capsys.disabled():
        print("\n".join(lines))


# ---------------------------------------------------------------------------
# (b) Exported OpenQASM 2.0 read by Qiskit.

ONE = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id"]
ONE_PARAM = {"p": 1, "u2": 2, "u": 3, "rx": 1, "ry": 1, "rz": 1}
TWO = ["cx", "cz", "swap", "cy", "ch"]
TWO_PARAM = {"crx": 1, "cry": 1, "crz": 1, "cp": 1, "cu3": 3, "cu": 4}
THREE = ["ccx", "cswap"]


def random_circuit(rng, n, depth):
    qc = Circuit(n)
    for _ in range(depth):
        kind = rng.integers(6)
        qubits = [int(q) for q in rng.choice(n, size=3, replace=False)]
        if kind == 0:
            getattr(qc, ONE[rng.integers(len(ONE))])(qubits[0])
        elif kind == 1:
            name = list(ONE_PARAM)[rng.integers(len(ONE_PARAM))]
            getattr(qc, name)(*rng.uniform(-4, 4, ONE_PARAM[name]), qubits[0])
        elif kind == 2:
            getattr(qc, TWO[rng.integers(len(TWO))])(*qubits[:2])
        elif kind == 3:
            name = list(TWO_PARAM)[rng.integers(len(TWO_PARAM))]
            getattr(qc, name)(*rng.uniform(-4, 4, TWO_PARAM[name]), *qubits[:2])
        elif kind == 4:
            getattr(qc, THREE[rng.integers(len(THREE))])(*qubits)
        else:
            qc.unitary(np.linalg.qr(rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)))[0], qubits[0])
    qc.global_phase = float(rng.uniform(-3, 3))
    return qc


def assert_equal_up_to_phase(ours, theirs, atol=1e-9, what=""):
    overlap = np.vdot(theirs, ours)
    assert abs(overlap) == pytest.approx(1.0, abs=atol), what
    np.testing.assert_allclose(ours, theirs * (overlap / abs(overlap)), rtol=0, atol=atol, err_msg=what)


@pytest.mark.parametrize("seed", range(12))
def test_exported_random_circuits_read_back_by_qiskit(seed):
    rng = np.random.default_rng(1000 + seed)
    qc = random_circuit(rng, n=int(rng.integers(3, 7)), depth=int(rng.integers(20, 60)))
    text = qc.to_qasm("2.0")
    theirs = load_qiskit(text)
    assert theirs.num_qubits == qc.num_qubits()
    assert_equal_up_to_phase(run(qc, shots=0).statevector(), Statevector(theirs).data)


def test_every_catalogue_gate_against_qiskit():
    """One gate at a time on a generic state, so a convention slip in a single
    gate cannot hide among others."""
    calls = [(name, 0, 1) for name in ONE] + [(name, k, 1) for name, k in ONE_PARAM.items()]
    calls += [(name, 0, 2) for name in TWO] + [(name, k, 2) for name, k in TWO_PARAM.items()]
    calls += [(name, 0, 3) for name in THREE]
    for name, n_params, n_operands in calls:
        qc = Circuit(3)
        for q in range(3):
            qc.u(0.4 + 0.9 * q, 0.7 * q - 0.3, 0.2 + 0.5 * q, q)
        getattr(qc, name)(*[0.61, -1.33, 2.07, 0.45][:n_params], *[2, 0, 1][:n_operands])
        theirs = Statevector(load_qiskit(qc.to_qasm("2.0"))).data
        ours = run(qc, shots=0).statevector()
        # Whole-state phase only: a controlled gate's relative phase would show.
        assert_equal_up_to_phase(ours, theirs, atol=1e-12, what=name)


def test_measured_export_gives_qiskit_probabilities():
    qc = Circuit(3)
    qc.h(0)
    qc.cry(1.2, 0, 1)
    qc.cu(0.3, 0.2, 0.1, 0.9, 1, 2)
    qc.measure_all()
    theirs = load_qiskit(qc.to_qasm("2.0"))
    expected = Statevector(theirs.remove_final_measurements(inplace=False)).probabilities()
    np.testing.assert_allclose(run(qc, shots=0).probabilities(), expected, atol=1e-12)
