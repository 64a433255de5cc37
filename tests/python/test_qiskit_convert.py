"""Circuit conversion between velmora and Qiskit: states kept exactly, global phase included."""

import math
import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

from velmora import Circuit, NoiseChannel, run  # noqa: E402
from velmora.qiskit import from_qiskit, to_qiskit  # noqa: E402
from helpers import import_without  # noqa: E402


def state(vc):
    return run(vc, shots=0, seed=1).statevector()


def assert_same_state(got, expected):
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10)


# Every builder of the circuit class with its qubit and angle counts.
CATALOGUE = [
    ("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0), ("tdg", 1, 0),
    ("sx", 1, 0), ("sxdg", 1, 0), ("id", 1, 0), ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("p", 1, 1),
    ("u2", 1, 2), ("u", 1, 3), ("cx", 2, 0), ("cz", 2, 0), ("cy", 2, 0), ("ch", 2, 0), ("crx", 2, 1),
    ("cry", 2, 1), ("crz", 2, 1), ("cp", 2, 1), ("cu3", 2, 3), ("cu", 2, 4), ("swap", 2, 0), ("ccx", 3, 0),
    ("cswap", 3, 0),
]


def random_velmora_circuit(rng, n_qubits=4, n_gates=40):
    vc = Circuit(n_qubits)
    vc.global_phase = float(rng.uniform(-math.pi, math.pi))
    for _ in range(n_gates):
        name, arity, n_angles = CATALOGUE[rng.integers(len(CATALOGUE))]
        angles = rng.uniform(-2 * math.pi, 2 * math.pi, n_angles)
        qubits = rng.choice(n_qubits, arity, replace=False)
        getattr(vc, name)(*map(float, angles), *map(int, qubits))
    return vc


@pytest.mark.parametrize("seed", range(8))
def test_velmora_to_qiskit_and_back_keeps_the_state(seed):
    rng = np.random.default_rng(seed)
    vc = random_velmora_circuit(rng)
    expected = state(vc)
    qc = vc.to_qiskit()
    assert_same_state(Statevector(qc).data, expected)
    back = Circuit.from_qiskit(qc)
    assert_same_state(state(back), expected)
    # Catalogue gates map one to one, so the round trip lists the same instructions.
    assert back.instructions() == vc.instructions()


@pytest.mark.parametrize("seed", range(8))
def test_random_qiskit_circuits_convert_exactly(seed):
    # Qiskit's random circuits draw from its whole standard library (iswap, ecr, rzx, mcx, ...).
    qc = random_circuit(5, 6, max_operands=4, seed=seed)
    qc.global_phase = 0.1 * seed
    expected = Statevector(qc).data
    vc = from_qiskit(qc)
    assert_same_state(state(vc), expected)
    assert_same_state(Statevector(to_qiskit(vc)).data, expected)


def test_qiskit_conventions_reconciled_gate_by_gate():
    # Angles and operand order of every directly mapped gate, one gate per circuit.
    from qiskit.circuit import library as lib

    gates = [
        lib.RZGate(0.7), lib.PhaseGate(0.7), lib.U1Gate(0.7), lib.U2Gate(0.3, -1.1), lib.U3Gate(0.3, 0.5, -0.9),
        lib.UGate(0.3, 0.5, -0.9), lib.SXGate(), lib.SXdgGate(), lib.CRXGate(0.4), lib.CRZGate(-0.4),
        lib.CPhaseGate(1.3), lib.CU1Gate(1.3), lib.CU3Gate(0.3, 0.5, -0.9), lib.CUGate(0.3, 0.5, -0.9, 0.25),
        lib.CHGate(), lib.CYGate(), lib.CSwapGate(), lib.CCXGate(),
    ]
    for gate in gates:
        qc = QuantumCircuit(3)
        qc.h([0, 1, 2])
        qc.t(1)
        qc.append(gate, [2, 0, 1][: gate.num_qubits])
        assert_same_state(state(from_qiskit(qc)), Statevector(qc).data)


def test_open_controls_and_parameter_expressions_are_resolved():
    t = Parameter("t")
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1, ctrl_state=0)
    qc.rx(2 * t + 0.5, 1)
    bound = qc.assign_parameters({t: 0.3})
    assert_same_state(state(from_qiskit(bound)), Statevector(bound).data)
    with pytest.raises(ValueError, match=r"unbound parameters \(t\); assign_parameters first"):
        from_qiskit(qc)


def dynamic_result(qc, shots=64):
    result = run(from_qiskit(qc), shots=shots, seed=5)
    return result.counts(), result.statevector()


def test_conditions_on_a_bit_and_on_a_register():
    q, c = QuantumRegister(3, "q"), ClassicalRegister(2, "c")
    qc = QuantumCircuit(q, c)
    qc.x(0)
    qc.measure(0, c[0])
    with qc.if_test((c[0], 1)):
        qc.x(1)
    qc.measure(1, c[1])
    with qc.if_test((c, 3)) as otherwise:
        qc.x(2)
    with otherwise:
        qc.h(2)
    with qc.if_test((c, 1)):  # never holds
        qc.z(2)
    counts, sv = dynamic_result(qc)
    assert counts == {"11": 64}
    expected = np.zeros(8, complex)
    expected[0b111] = 1
    assert_same_state(sv, expected)


def test_expression_conditions_and_boxes():
    from qiskit.circuit.classical import expr

    c = ClassicalRegister(2, "c")
    qc = QuantumCircuit(QuantumRegister(3, "q"), c)
    qc.x(1)
    qc.measure([0, 1], c)  # c = 2
    with qc.if_test(expr.logic_not(c[0])):
        qc.x(0)
    with qc.if_test(expr.equal(c, 2)):
        qc.x(2)
    with qc.if_test(expr.equal(3, c)):  # value on the left; never holds
        qc.z(2)
    if hasattr(qc, "box"):
        with qc.box():
            qc.cx(2, 1)
    else:
        qc.cx(2, 1)
    _, sv = dynamic_result(qc)
    expected = np.zeros(8, complex)
    expected[0b101] = 1
    assert_same_state(sv, expected)
    with pytest.raises(ValueError, match="is not supported"):
        bad = QuantumCircuit(1, 2)
        with bad.if_test(expr.logic_and(bad.clbits[0], bad.clbits[1])):
            bad.x(0)
        from_qiskit(bad)


def test_while_loop_runs_until_its_condition_fails():
    # Flip a coin until it shows 1; then count with a second bit that the loop ran.
    qc = QuantumCircuit(2, 2)
    qc.x(1)
    qc.measure(1, 1)
    with qc.while_loop((qc.clbits[0], 0)):
        qc.h(0)
        qc.measure(0, 0)
    counts, _ = dynamic_result(qc, shots=200)
    assert counts == {"11": 200}
    # A bound of one pass leaves the coin at 0 whenever the first flip shows 0.
    counts = run(Circuit.from_qiskit(qc, max_while_iters=1), shots=400, seed=3).counts()
    assert set(counts) == {"10", "11"} and abs(counts["10"] / 400 - 0.5) < 5 * math.sqrt(0.25 / 400)
    with pytest.raises(ValueError, match="max_while_iters must be a non-negative integer"):
        from_qiskit(qc, max_while_iters=-1)


@pytest.mark.parametrize("indexset,flips", [(range(5), 5), (range(1, 9, 3), 3), (range(6, 0, -2), 3), ([], 0)])
def test_for_loop_counts_its_range_with_step(indexset, flips):
    qc = QuantumCircuit(1, 1)
    with qc.for_loop(indexset):
        qc.x(0)
    qc.measure(0, 0)
    counts, _ = dynamic_result(qc)
    assert counts == {str(flips % 2): 64}


def test_for_loop_parameter_is_bound_per_iteration():
    qc = QuantumCircuit(1)
    with qc.for_loop(range(1, 7, 2)) as i:
        qc.rx(0.1 * i, 0)
    unrolled = QuantumCircuit(1)
    for v in (1, 3, 5):
        unrolled.rx(0.1 * v, 0)
    assert_same_state(state(from_qiskit(qc)), Statevector(unrolled).data)


@pytest.mark.parametrize("value,q1_q2", [(0, "00"), (1, "01"), (2, "01"), (3, "11")])
def test_switch_with_shared_and_default_cases(value, q1_q2):
    c, out = ClassicalRegister(2, "c"), ClassicalRegister(2, "out")
    qc = QuantumCircuit(QuantumRegister(3, "q"), c, out)
    for bit in range(2):
        if value >> bit & 1:
            qc.x(bit)
    qc.measure([0, 1], [c[0], c[1]])
    qc.reset([0, 1])
    with qc.switch(c) as case:
        with case(0):
            pass
        with case(1, 2):
            qc.x(2)
        with case(case.DEFAULT):
            qc.x([1, 2])
    qc.measure([2, 1], [out[0], out[1]])
    counts, _ = dynamic_result(qc)
    assert counts == {q1_q2 + format(value, "02b"): 64}


def test_phase_of_a_branch_is_kept():
    # Measuring |1> makes the branch certain, so its phase shows in the final state.
    qc = QuantumCircuit(1, 1)
    qc.x(0)
    qc.measure(0, 0)
    branch = QuantumCircuit(1, 1, global_phase=0.7)
    branch.h(0)
    qc.if_else((qc.clbits[0], 1), branch, None, [0], [0])
    _, sv = dynamic_result(qc)
    assert_same_state(sv, np.exp(0.7j) * np.array([1, -1]) / math.sqrt(2))


def test_to_qiskit_writes_control_flow_qiskit_can_read_back():
    body = Circuit(2)
    body.x(1)
    other = Circuit(2)
    other.h(1)
    vc = Circuit(2)
    vc.h(0)
    vc.measure(0, 0)
    vc.add_if_else([0], 1, body, other)
    vc.add_for_loop(3, body)
    vc.add_while_loop([0], 0, body, 4)
    vc.add_switch([0, 1], [(0, body), (2, other), (None, body)])
    vc.x(0)
    vc.c_if_last([0, 1], 1)
    vc.measure(1, 1)
    qc = vc.to_qiskit()
    names = [inst.operation.name for inst in qc.data]
    assert names == ["h", "measure", "if_else", "for_loop", "while_loop", "switch_case", "if_else", "measure"]
    again = from_qiskit(qc)
    assert run(again, shots=300, seed=9).counts() == run(vc, shots=300, seed=9).counts()


def test_refusals():
    vc = Circuit(1)
    vc.add_noise(NoiseChannel.bit_flip(0.1), 0)
    with pytest.raises(ValueError, match="to_qiskit: noise channels"):
        vc.to_qiskit()
    with pytest.raises(TypeError, match="expected a qiskit QuantumCircuit"):
        from_qiskit("OPENQASM 2.0;")
    qc = QuantumCircuit(1, 1)
    with qc.while_loop((qc.clbits[0], 0)):
        qc.break_loop()
    with pytest.raises(ValueError, match="'break_loop' is not supported"):
        from_qiskit(qc)


def test_core_package_does_not_import_qiskit_and_missing_qiskit_names_the_extra():
    assert "pip install velmora[qiskit]" in import_without("qiskit", "velmora.Circuit(1).to_qiskit()")
