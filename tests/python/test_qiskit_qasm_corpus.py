"""Random Qiskit circuits written by Qiskit's OpenQASM exporters and read back by velmora.

Unitary circuits are compared with Qiskit's Statevector (up to the global phase, which the
exported text may drop); dynamic ones (mid-circuit measurement, reset, if/while/for/switch)
with their exact outcome distribution. What the reader refuses by design (bit conditions
such as ``if (c[0])``, typed ``for uint`` loops) is converted with from_qiskit instead.
"""

import math

import numpy as np
import pytest

pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, qasm2, qasm3  # noqa: E402
from qiskit.circuit.library import get_standard_gate_name_mapping  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

from qiskit_reference import exact_distribution  # noqa: E402
from velmora import Circuit, run  # noqa: E402
from velmora.qiskit import from_qiskit  # noqa: E402

# Every standard gate Qiskit can write as OpenQASM. The zero-qubit global_phase gate is
# written as a definition without qubits, which OpenQASM 2 has no form for.
_SKIP = {"measure", "reset", "delay", "barrier", "store", "global_phase"}
GATES = sorted(
    (name, gate.base_class, gate.num_qubits, len(gate.params))
    for name, gate in get_standard_gate_name_mapping().items()
    if name not in _SKIP and getattr(gate, "num_qubits", 0) > 0
)

N_STATIC = 100
N_DYNAMIC = 100
SHOTS = 2000


def add_random_gates(qc, rng, count, qubits=None):
    qubits = list(range(qc.num_qubits)) if qubits is None else qubits
    for _ in range(count):
        name, cls, arity, n_params = GATES[rng.integers(len(GATES))]
        if arity > len(qubits):
            continue
        params = [float(x) for x in rng.uniform(-math.pi, math.pi, n_params)]
        qc.append(cls(*params), [qubits[i] for i in rng.choice(len(qubits), arity, replace=False)])


def random_static(rng):
    n = int(rng.integers(2, 6))
    qc = QuantumCircuit(n)
    add_random_gates(qc, rng, int(rng.integers(5, 25)))
    return qc


def coin(qc, rng, qubit, bit):
    """A rotation that leaves both outcomes likely, then a measurement."""
    qc.rx(float(rng.uniform(1.0, 2.5)), qubit)
    qc.measure(qubit, bit)


def random_dynamic(rng):
    n = int(rng.integers(2, 5))
    c = ClassicalRegister(3, "c")
    qc = QuantumCircuit(QuantumRegister(n, "q"), c)
    for _ in range(int(rng.integers(2, 4))):
        add_random_gates(qc, rng, int(rng.integers(1, 5)))
        q, k = int(rng.integers(n)), int(rng.integers(3))
        kind = rng.integers(7)
        if kind == 0:  # condition on one bit
            coin(qc, rng, q, c[k])
            with qc.if_test((c[k], int(rng.integers(2)))):
                add_random_gates(qc, rng, 3)
        elif kind == 1:  # condition on the register, with an else branch
            coin(qc, rng, q, c[k])
            with qc.if_test((c, int(rng.integers(8)))) as otherwise:
                add_random_gates(qc, rng, 2)
            with otherwise:
                add_random_gates(qc, rng, 2)
        elif kind == 2:  # repeat until the coin shows 1 (on a bit or on the whole register)
            qc.reset(q)
            qc.measure(q, c[k])
            cond = (c[k], 0) if rng.integers(2) else (c, 0)
            if cond[0] is c:
                for j in range(3):
                    if j != k:
                        qc.reset(q)
                        qc.measure(q, c[j])
            with qc.while_loop(cond):
                coin(qc, rng, q, c[k])
        elif kind == 3:  # a for loop with a step, its variable used or not
            start, step = int(rng.integers(0, 3)), int(rng.integers(1, 3))
            count = int(rng.integers(0, 4))
            with qc.for_loop(range(start, start + step * count, step)) as i:
                if rng.integers(2):
                    qc.ry(0.3 * i + 0.1, q)
                add_random_gates(qc, rng, 2)
        elif kind == 4:  # switch over the register
            coin(qc, rng, q, c[k])
            with qc.switch(c) as case:
                for v in sorted(set(int(x) for x in rng.integers(0, 8, 2))):
                    with case(v):
                        add_random_gates(qc, rng, 2)
                with case(case.DEFAULT):
                    add_random_gates(qc, rng, 1)
        elif kind == 5:
            qc.reset(q)
        else:
            coin(qc, rng, q, c[k])
    for k in range(3):
        qc.measure(int(rng.integers(n)), c[k])
    return qc


def read_back(text, qc):
    """velmora's circuit for the exported text; the reader's refusals go through from_qiskit."""
    try:
        return Circuit.from_qasm(text), "reader"
    except ValueError:
        return from_qiskit(qc), "from_qiskit"


def test_unitary_circuits_through_both_exporters():
    rng = np.random.default_rng(2024)
    used = set()
    for i in range(N_STATIC):
        qc = random_static(rng)
        text = (qasm2.dumps if i % 2 == 0 else qasm3.dumps)(qc)
        vc = Circuit.from_qasm(text)  # every standard gate is readable
        sv = run(vc, shots=0, seed=1).statevector()
        expected = Statevector(qc).data
        overlap = abs(np.vdot(expected, sv))
        assert overlap == pytest.approx(1.0, abs=1e-9), text
        used.update(inst.operation.name for inst in qc.data)
    assert len(used) > 0.9 * len(GATES)


def test_dynamic_circuits_match_their_exact_distributions():
    rng = np.random.default_rng(7)
    routes = {"reader": 0, "from_qiskit": 0}
    for i in range(N_DYNAMIC):
        qc = random_dynamic(rng)
        vc, route = read_back(qasm3.dumps(qc), qc)
        routes[route] += 1
        counts = run(vc, shots=SHOTS, seed=i).counts()
        counts = {key.zfill(3): v for key, v in counts.items()}
        probs = exact_distribution(qc)
        for key in set(counts) | {k for k, p in probs.items() if p > 1e-9}:
            p = probs.get(key, 0.0)
            sigma = math.sqrt(max(p * (1 - p), 1e-9) / SHOTS)
            assert abs(counts.get(key, 0) / SHOTS - p) <= 5 * sigma + 1e-9, (route, key, counts, probs, qasm3.dumps(qc))
    # Both roads are exercised: register conditions read as text, bit conditions do not.
    assert routes["reader"] > 10 and routes["from_qiskit"] > 10, routes


def test_typed_for_loop_and_bit_condition_are_refused_by_the_reader_but_convert():
    qc = QuantumCircuit(1, 1)
    with qc.for_loop(range(0, 6, 2)):
        qc.x(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(0)
    text = qasm3.dumps(qc)
    assert "for uint" in text or "for int" in text
    with pytest.raises(ValueError, match="qasm parse error"):
        Circuit.from_qasm(text)
    assert run(from_qiskit(qc), shots=10, seed=1).counts() == {"1": 10}


def test_qiskit_qelib1_gates_without_definitions_read_with_qiskit_matrices():
    # qasm2.dumps leaves these names undefined because Qiskit's qelib1.inc has them.
    qc = QuantumCircuit(5)
    qc.h(range(5))
    qc.t(1)
    qc.rzz(0.4, 0, 1)
    qc.rxx(-1.1, 2, 3)
    qc.csx(4, 0)
    qc.rccx(0, 1, 2)
    qc.rcccx(3, 2, 1, 0)
    qc.mcx([4, 1, 0], 2)
    qc.append(get_standard_gate_name_mapping()["c3sx"].base_class(), [1, 2, 3, 4])
    qc.mcx([3, 2, 1, 0], 4)
    text = qasm2.dumps(qc)
    assert "gate rzz" not in text and "rzz(0.4)" in text
    sv = run(Circuit.from_qasm(text), shots=0, seed=1).statevector()
    assert abs(np.vdot(Statevector(qc).data, sv)) == pytest.approx(1.0, abs=1e-12)
    # With Qiskit's legacy names spelled out, the read circuit equals the Qiskit one exactly.
    legacy = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[5];\nh q;\nt q[1];\nrzz(0.4) q[0],q[1];\n'
              "rxx(-1.1) q[2],q[3];\ncsx q[4],q[0];\nrccx q[0],q[1],q[2];\nrc3x q[3],q[2],q[1],q[0];\n"
              "c3x q[4],q[1],q[0],q[2];\nc3sqrtx q[1],q[2],q[3],q[4];\nc4x q[3],q[2],q[1],q[0],q[4];\n")
    sv = run(Circuit.from_qasm(legacy), shots=0, seed=1).statevector()
    loaded = qasm2.loads(legacy, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    np.testing.assert_allclose(sv, Statevector(loaded).data, rtol=0, atol=1e-12)
