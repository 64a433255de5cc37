import cmath
import inspect
import math
import re

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel, PanicException, run
from helpers import exact, bell_circuit


def state(qc):
    return run(qc, shots=0, seed=1).statevector()


# ---------------------------------------------------------------------------
# to_qasm: exact texts.

BELL_V2 = (
    "OPENQASM 2.0;\n"
    'include "qelib1.inc";\n'
    "qreg q[2];\n"
    "creg c[2];\n"
    "h q[0];\n"
    "cx q[0],q[1];\n"
    "measure q[0] -> c[0];\n"
    "measure q[1] -> c[1];\n"
)
BELL_V3 = (
    "OPENQASM 3.0;\n"
    'include "stdgates.inc";\n'
    "qubit[2] q;\n"
    "bit[2] c;\n"
    "h q[0];\n"
    "cx q[0],q[1];\n"
    "c[0] = measure q[0];\n"
    "c[1] = measure q[1];\n"
)


def test_bell_exports_in_both_versions():
    qc = bell_circuit()
    assert qc.to_qasm() == BELL_V2
    assert qc.to_qasm("2.0") == BELL_V2
    assert qc.to_qasm(version="3.0") == BELL_V3


def test_empty_circuit_writes_header_and_qubits_only():
    assert Circuit(2).to_qasm() == 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\n'
    assert Circuit(0).to_qasm("3.0") == 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[0] q;\n'


@pytest.mark.parametrize("phase,v2_line,v3_line", [(0.5, "// global_phase: 0.5\n", "gphase(0.5);\n"), (-0.0, "", "")])
def test_global_phase_line(phase, v2_line, v3_line):
    qc = Circuit(1)
    qc.global_phase = phase
    qc.x(0)
    assert qc.to_qasm("2.0") == 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[1];\n' + v2_line + "x q[0];\n"
    assert qc.to_qasm("3.0") == 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[1] q;\n' + v3_line + "x q[0];\n"


def body_lines(qc, version="2.0"):
    """The instruction lines, after the header and declarations."""
    lines = qc.to_qasm(version).splitlines()
    return [l for l in lines[3:] if not l.startswith(("creg", "bit[", "// global_phase", "gphase"))]


@pytest.mark.parametrize(
    "build,v2,v3",
    [
        (lambda qc: qc.rx(math.pi / 2, 0), ["rx(1.5707963267948966) q[0];"], None),
        (lambda qc: qc.ry(2.0, 0), ["ry(2) q[0];"], None),
        (lambda qc: qc.rz(1e-7, 0), ["rz(0.0000001) q[0];"], None),
        (lambda qc: qc.cu3(1, 2, 3, 0, 1), ["cu3(1,2,3) q[0],q[1];"], ["cu(1,2,3,0) q[0],q[1];"]),
        (lambda qc: qc.p(0.25, 0), ["u1(0.25) q[0];"], ["p(0.25) q[0];"]),
        (lambda qc: qc.cp(0.25, 1, 0), ["cu1(0.25) q[1],q[0];"], ["cp(0.25) q[1],q[0];"]),
        (lambda qc: qc.u2(0.5, -0.25, 1), ["u2(0.5,-0.25) q[1];"], None),
        (lambda qc: qc.u(1, 2, 3, 2), ["u3(1,2,3) q[2];"], None),
        (lambda qc: qc.cu(1, 2, 3, 4, 2, 0), ["cu(1,2,3,4) q[2],q[0];"], None),
        (lambda qc: qc.cswap(2, 0, 1), ["cswap q[2],q[0],q[1];"], None),
        (lambda qc: qc.add_noise(NoiseChannel.bit_flip(0.1), 1), ["// velmora noise: BitFlip { p: 0.1 } on q[1]"], None),
    ],
)
def test_gate_spellings(build, v2, v3):
    qc = Circuit(3)
    build(qc)
    assert body_lines(qc, "2.0") == v2
    assert body_lines(qc, "3.0") == (v3 if v3 is not None else v2)


def test_measure_all_writes_one_line_per_qubit():
    qc = Circuit(3)
    qc.measure_all()
    assert body_lines(qc, "2.0") == ["measure q[0] -> c[0];", "measure q[1] -> c[1];", "measure q[2] -> c[2];"]
    assert body_lines(qc, "3.0") == ["c[0] = measure q[0];", "c[1] = measure q[1];", "c[2] = measure q[2];"]


def test_conditions_and_loops():
    qc = Circuit(2)
    qc.x(1)
    qc.c_if_last([0, 1], 2)
    assert body_lines(qc, "2.0") == ["if (c == 2) x q[1];"]
    assert body_lines(qc, "3.0") == ["if (c == 2) x q[1];"]

    body = Circuit(2)
    body.h(0)
    loops = Circuit(2)
    loops.add_for_loop(0, body)
    loops.add_for_loop(3, body)
    loops.add_while_loop([0], 1, body, 5)
    assert body_lines(loops, "3.0") == ["for int _ in [0:2] {", "h q[0];", "}", "while (c == 1) {", "h q[0];", "}"]


@pytest.mark.parametrize(
    "build,message",
    [
        (lambda qc, b: qc.add_while_loop([0], 1, b, 3), 'QASM 2.0 doesn\'t support while loop; use to_qasm("3.0")'),
        (lambda qc, b: qc.add_for_loop(2, b), 'QASM 2.0 doesn\'t support for loop; use to_qasm("3.0")'),
        (lambda qc, b: qc.add_if_else([0], 1, b), 'QASM 2.0 doesn\'t support block-form if/else; use to_qasm("3.0")'),
        (lambda qc, b: qc.add_switch([0], [(0, b)]), 'QASM 2.0 doesn\'t support switch; use to_qasm("3.0")'),
    ],
)
def test_blocks_in_v2_are_a_panic_not_a_value_error(build, message):
    qc = Circuit(1)
    build(qc, Circuit(1))
    with pytest.raises(PanicException, match=exact(message)):
        qc.to_qasm()
    qc.to_qasm("3.0")  # the same circuit is fine in 3.0


def test_condition_not_starting_at_bit_zero_is_a_panic():
    qc = Circuit(2)
    qc.x(0)
    qc.c_if_last([1], 1)
    with pytest.raises(PanicException, match=exact("QASM export: IfEq cbit_indices [1] 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)")):
        qc.to_qasm("3.0")
    # Exception handlers do not catch it.
    assert not issubclass(PanicException, Exception)


@pytest.mark.parametrize("alias,canonical", [("2", "2.0"), ("3", "3.0")])
def test_one_character_versions(alias, canonical):
    qc = bell_circuit()
    assert qc.to_qasm(alias) == qc.to_qasm(canonical)


@pytest.mark.parametrize("version,shown", [
    ("3.00", '"3.00"'),
    ("v2", '"v2"'),
    ("", '""'),
    ("2.", '"2."'),
    (" 2.0", '" 2.0"'),
    ("4", '"4"'),
    ("2.1", '"2.1"'),
    ('3"\n', '"3\\"\\n"'),
])
def test_unknown_version_is_refused(version, shown):
    with pytest.raises(ValueError, match=exact(f"to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: {shown})")):
        bell_circuit().to_qasm(version)


def test_version_must_be_a_string():
    with pytest.raises(TypeError, match="^argument 'version': "):
        bell_circuit().to_qasm(3.0)


# ---------------------------------------------------------------------------
# from_qasm.


def test_from_qasm_reads_a_bell_program():
    qc = Circuit.from_qasm(
        'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q -> c;\n'
    )
    assert isinstance(qc, Circuit)
    assert qc.num_qubits() == 2
    assert qc.instructions() == [("h", [0], []), ("cx", [0, 1], []), ("measure", [0], [0.0]), ("measure", [1], [1.0])]
    assert qc.global_phase == 0.0
    assert "creg c[2];" in qc.to_qasm()


def test_from_qasm_lowers_to_the_reader_gates():
    qc = Circuit.from_qasm("OPENQASM 3.0;\nqubit[2] q;\nu2(0, pi) q[0];\np(pi/4) q[1];\nsx q[0];\n")
    assert qc.instructions() == [
        ("u", [0], [math.pi / 2, 0.0, math.pi]),
        ("u", [1], [0.0, 0.0, math.pi / 4]),
        ("rx", [0], [math.pi / 2]),
    ]
    assert qc.global_phase == math.pi / 4


def test_from_qasm_is_static_and_also_reachable_from_an_instance():
    text = "OPENQASM 2.0;\nqreg q[1];\nx q[0];\n"
    assert Circuit(5).from_qasm(text).instructions() == [("x", [0], [])]
    assert Circuit.from_qasm(qasm=text).num_qubits() == 1


@pytest.mark.parametrize(
    "text,message",
    [
        ("qreg q[1];", "qasm parse error at line 1:1: expected 'OPENQASM', got Qreg"),
        ("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n", "qasm unknown gate 'foo' at line 3:1"),
        ('OPENQASM 2.0;\ninclude "other.inc";\n',
         'qasm unsupported feature: include of "other.inc" at line 2:1 not supported (only qelib1.inc / stdgates.inc) (planned for v0.4+)'),
        ("OPENQASM 2.0;\nqreg q[2];\nmeasure q[5] -> c[0];\ncreg c[1];\n", "qasm qubit index 5 out of range (n_qubits=2)"),
        ("OPENQASM 2.0;\nqreg q[2];\ncx q[0], q[0];\n",
         "qasm gate 'cx' at line 3:1: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be distinct"),
    ],
)
def test_from_qasm_errors_are_the_reader_text_unchanged(text, message):
    with pytest.raises(ValueError, match=exact(message)):
        Circuit.from_qasm(text)


def test_condition_over_an_empty_register_is_the_builder_panic():
    # Not a reader error: the condition reaches c_if_last, whose refusal is fatal.
    with pytest.raises(PanicException, match=exact("c_if_last: cbit_indices 가 비어 있을 수 없습니다")):
        Circuit.from_qasm("OPENQASM 2.0;\nqreg q[1];\ncreg c[0];\nif (c == 0) x q[0];\n")


def test_from_qasm_conversion_error_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'qasm': "):
        Circuit.from_qasm(b"OPENQASM 2.0;")


# ---------------------------------------------------------------------------
# Round trip of every catalogue gate through both versions.

ANGLES = (0.83, -1.27, 2.41, 0.37)
CATALOGUE = [
    ("h", 0, (2,)), ("x", 0, (2,)), ("y", 0, (2,)), ("z", 0, (2,)), ("s", 0, (2,)), ("sdg", 0, (2,)),
    ("t", 0, (2,)), ("tdg", 0, (2,)), ("sx", 0, (2,)), ("sxdg", 0, (2,)), ("p", 1, (2,)), ("u2", 2, (2,)),
    ("u", 3, (2,)), ("rx", 1, (2,)), ("ry", 1, (2,)), ("rz", 1, (2,)), ("id", 0, (2,)),
    ("cx", 0, (2, 0)), ("cz", 0, (2, 0)), ("swap", 0, (2, 0)), ("cy", 0, (2, 0)), ("ch", 0, (2, 0)),
    ("crx", 1, (2, 0)), ("cry", 1, (2, 0)), ("crz", 1, (2, 0)), ("cp", 1, (2, 0)), ("cu3", 3, (2, 0)),
    ("cu", 4, (2, 0)), ("ccx", 0, (2, 0, 1)), ("cswap", 0, (1, 2, 0)),
]


def prepared(n=3):
    """A state with every amplitude non-zero, so every gate acts visibly."""
    qc = Circuit(n)
    for q in range(n):
        qc.u(0.6 + 0.7 * q, 0.3 - 0.5 * q, 1.1 * q - 0.2, q)
    return qc


@pytest.mark.parametrize("name,n_params,qubits", CATALOGUE, ids=[g[0] for g in CATALOGUE])
def test_every_gate_survives_export_and_reading_back(name, n_params, qubits):
    qc = prepared()
    getattr(qc, name)(*ANGLES[:n_params], *qubits)
    qc.global_phase = 0.7
    original = state(qc)

    # 3.0 writes the phase as gphase and so restores it.
    back3 = Circuit.from_qasm(qc.to_qasm("3.0"))
    np.testing.assert_allclose(state(back3), original, rtol=0, atol=1e-12)

    # 2.0 keeps the phase only as a comment; the reader's own phase steps (sx,
    # sxdg) are part of the gates and stay.
    back2 = Circuit.from_qasm(qc.to_qasm("2.0"))
    np.testing.assert_allclose(state(back2) * cmath.exp(0.7j), original, rtol=0, atol=1e-12)


def test_conditioned_gate_reads_back_as_a_condition():
    qc = Circuit(2)
    qc.x(0)
    qc.measure(0, 0)
    qc.x(1)
    qc.c_if_last([0], 1)
    qc.measure(1, 1)
    for version in ("2.0", "3.0"):
        back = Circuit.from_qasm(qc.to_qasm(version))
        assert back.has_dynamic()
        assert run(back, 50, seed=3).counts() == {"11": 50}


def test_loops_read_back_from_3_0():
    body = Circuit(1)
    body.rx(0.25, 0)
    qc = Circuit(1)
    qc.add_for_loop(4, body)
    back = Circuit.from_qasm(qc.to_qasm("3.0"))
    expected = Circuit(1)
    expected.rx(1.0, 0)
    np.testing.assert_allclose(state(back), state(expected), atol=1e-12)


# ---------------------------------------------------------------------------
# unitary.

def rz(theta):
    return np.diag([cmath.exp(-0.5j * theta), cmath.exp(0.5j * theta)])


def ry(theta):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def appended_matrix(qc, before_phase=0.0):
    """Product of the instructions (all rz / ry on one qubit) with the added phase."""
    m = np.eye(2, dtype=complex)
    for name, _, params in qc.instructions():
        m = {"rz": rz, "ry": ry}[name](params[0]) @ m
    return cmath.exp(1j * (qc.global_phase - before_phase)) * m


def haar_unitary(rng):
    z = (rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))) / math.sqrt(2)
    q, r = np.linalg.qr(z)
    d = np.diag(r)
    return q * (d / abs(d))


def test_random_unitaries_decompose_into_three_rotations():
    rng = np.random.default_rng(20240611)
    for _ in range(200):
        u = haar_unitary(rng)
        qc = Circuit(2)
        assert qc.unitary(u, 1) is None
        ins = qc.instructions()
        assert [(name, qubits) for name, qubits, _ in ins] == [("rz", [1]), ("ry", [1]), ("rz", [1])]
        np.testing.assert_allclose(appended_matrix(qc), u, rtol=0, atol=1e-12)


def test_unitary_acts_on_the_state_with_its_phase():
    rng = np.random.default_rng(5)
    u = haar_unitary(rng)
    qc = Circuit(2)
    qc.h(0)
    qc.global_phase = 0.3
    qc.unitary(u, 0)
    psi = np.array([1, 1], dtype=complex) / math.sqrt(2)
    expected = cmath.exp(0.3j) * np.kron([1, 0], u @ psi)  # qubit 0 is the low bit
    np.testing.assert_allclose(state(qc), expected, atol=1e-12)


def test_hadamard_branch():
    qc = Circuit(1)
    qc.unitary(np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2), 0)
    (n1, _, (delta,)), (n2, _, (gamma,)), (n3, _, (beta,)) = qc.instructions()
    assert (n1, n2, n3) == ("rz", "ry", "rz")
    assert delta == pytest.approx(math.pi, abs=1e-12)
    assert gamma == pytest.approx(math.pi / 2, abs=1e-12)
    assert beta == pytest.approx(0.0, abs=1e-12)
    assert qc.global_phase == pytest.approx(math.pi / 2, abs=1e-12)


@pytest.mark.parametrize(
    "matrix,angles,phase",
    [
        # Off-diagonal: delta is 0.
        ([[0, 1], [1, 0]], [0.0, math.pi, -math.pi], math.pi / 2),
        # Diagonal: gamma and delta are 0.
        ([[1, 0], [0, 1j]], [0.0, 0.0, math.pi / 2], math.pi / 4),
        ([[1, 0], [0, 1]], [0.0, 0.0, 0.0], 0.0),
    ],
)
def test_off_diagonal_and_diagonal_branches(matrix, angles, phase):
    qc = Circuit(1)
    qc.unitary(np.array(matrix, dtype=complex), 0)
    assert [p[0] for _, _, p in qc.instructions()] == pytest.approx(angles, abs=1e-12)
    assert qc.global_phase == pytest.approx(phase, abs=1e-12)
    np.testing.assert_allclose(appended_matrix(qc), matrix, atol=1e-12)


def test_phase_accumulates():
    qc = Circuit(1)
    qc.global_phase = 1.0
    qc.unitary(np.array([[1, 0], [0, 1j]], dtype=complex), 0)
    assert qc.global_phase == pytest.approx(1.0 + math.pi / 4, abs=1e-15)


def test_views_are_read_through_their_strides():
    rng = np.random.default_rng(11)
    u = haar_unitary(rng)

    def decomposed(m):
        qc = Circuit(1)
        qc.unitary(m, 0)
        return qc.instructions(), qc.global_phase

    transposed = u.T
    assert not transposed.flags.c_contiguous
    assert decomposed(transposed) == decomposed(np.ascontiguousarray(u.T))
    assert decomposed(transposed) != decomposed(u)

    big = np.zeros((4, 6), dtype=complex)
    big[1::2, ::3] = u
    assert decomposed(big[1::2, ::3]) == decomposed(u)
    assert decomposed(u[::-1, ::-1]) == decomposed(np.ascontiguousarray(u[::-1, ::-1]))

    raw = bytearray(4 * 16 + 1)
    unaligned = np.frombuffer(raw, dtype=np.complex128, offset=1, count=4).reshape(2, 2)
    assert not unaligned.flags.aligned
    np.frombuffer(raw, dtype=np.complex128, offset=1, count=4)[:] = u.reshape(4)
    assert decomposed(unaligned) == decomposed(u)


@pytest.mark.parametrize(
    "matrix,message",
    [
        (np.eye(2), "type mismatch"),
        (np.eye(2, dtype=np.complex64), "type mismatch"),
        (np.eye(2, dtype=">c16"), "type mismatch"),
        (np.zeros(4, dtype=complex), "dimensionality mismatch"),
        (np.zeros((1, 2, 2), dtype=complex), "dimensionality mismatch"),
        ([[1, 0], [0, 1]], "'list' object cannot be converted"),
    ],
)
def test_other_arrays_fail_in_conversion(matrix, message):
    qc = Circuit(1)
    with pytest.raises(TypeError, match=r"^argument 'matrix': " + re.escape(message)):
        qc.unitary(matrix, 0)
    assert qc.instructions() == []


@pytest.mark.parametrize("shape", [(3, 3), (2, 3), (1, 2), (0, 2)])
def test_wrong_shape(shape):
    with pytest.raises(ValueError, match=exact(f"unitary: matrix 는 2×2 여야 합니다 (입력 shape=[{shape[0]}, {shape[1]}])")):
        Circuit(1).unitary(np.zeros(shape, dtype=complex), 0)


UNITARITY = "unitary: matrix is not unitary: (M·M†)[{},{}] = {} (expected {}, |error|={}, tol=1.000e-10)"


@pytest.mark.parametrize(
    "matrix,message",
    [
        ([[1, 0], [0, 2]], UNITARITY.format(1, 1, "4+0i", "1+0i", "3.000e0")),
        ([[1, 1], [0, 1]], UNITARITY.format(0, 0, "2+0i", "1+0i", "1.000e0")),
        ([[1, complex(math.inf, 0)], [0, 1]], UNITARITY.format(0, 1, "inf+0i", "0+0i", "NaN")),
        ([[1, 0], [0, complex(math.nan, 0)]], UNITARITY.format(1, 1, "NaN+0i", "0+0i", "NaN")),
    ],
)
def test_unitarity_messages(matrix, message):
    qc = Circuit(1)
    with pytest.raises(ValueError, match=exact(message)):
        qc.unitary(np.array(matrix, dtype=complex), 0)
    assert qc.instructions() == [] and qc.global_phase == 0.0


def test_tolerance_is_1e_10():
    qc = Circuit(1)
    qc.unitary(np.diag([1 + 4e-11, 1]).astype(complex), 0)  # |M·M† - I| ≈ 8e-11
    with pytest.raises(ValueError, match="^unitary: matrix is not unitary: \\(M·M†\\)\\[0,0\\]"):
        qc.unitary(np.diag([1 + 1e-10, 1]).astype(complex), 0)


def test_bad_matrix_is_reported_before_bad_qubit_and_validate_false_skips_the_check():
    m = np.array([[1, 0], [0, 2]], dtype=complex)
    qc = Circuit(1)
    with pytest.raises(ValueError, match="^unitary: matrix is not unitary"):
        qc.unitary(m, 5)
    with pytest.raises(ValueError, match=exact("unitary: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=1)")):
        qc.unitary(m, 5, validate=False)
    with pytest.raises(ValueError, match=exact("unitary: qubit 인덱스 1 가 범위를 벗어남 (n_qubits=1)")):
        qc.unitary(np.eye(2, dtype=complex), 1)
    assert qc.instructions() == []
    qc.unitary(m, 0, validate=False)
    assert [name for name, _, _ in qc.instructions()] == ["rz", "ry", "rz"]


def test_unitary_argument_conversion():
    qc = Circuit(1)
    eye = np.eye(2, dtype=complex)
    with pytest.raises(TypeError, match="^argument 'validate': "):
        qc.unitary(eye, 0, validate=1)
    with pytest.raises(TypeError, match="^argument 'qubit': "):
        qc.unitary(eye, "0")
    with pytest.raises(OverflowError):
        qc.unitary(eye, -1)
    qc.unitary(matrix=eye, qubit=0, validate=np.bool_(True))
    assert len(qc.instructions()) == 3


# ---------------------------------------------------------------------------
# transpile.

def single_qubit_circuit(*names):
    qc = Circuit(1)
    for name in names:
        if isinstance(name, tuple):
            getattr(qc, name[0])(name[1], 0)
        else:
            getattr(qc, name)(0)
    return qc


@pytest.mark.parametrize(
    "gates,max_iters,passes,after",
    [
        (["h", "h"], 16, 2, []),
        (["h", "h"], 0, 0, [("h", [0], []), ("h", [0], [])]),
        (["s", "s"], 16, 2, [("z", [0], [])]),
        (["t", "t", "t", "t"], 16, 3, [("z", [0], [])]),
        (["t", "t", "t", "t"], 1, 1, [("s", [0], []), ("s", [0], [])]),
        (["h", "x", "h"], 16, 2, [("z", [0], [])]),
        ([("rz", 1.0), ("rz", 2.0)], 16, 2, [("rz", [0], [3.0])]),
        ([("rz", math.pi), ("rz", math.pi)], 16, 2, []),
        ([("rx", 2 * math.pi)], 16, 2, []),
        (["id", "x"], 16, 2, [("x", [0], [])]),
    ],
)
def test_transpile_examples(gates, max_iters, passes, after):
    qc = single_qubit_circuit(*gates)
    assert qc.transpile(max_iters) == passes
    assert qc.instructions() == after


def test_gates_in_between_block_the_rules():
    qc = Circuit(2)
    qc.h(0)
    qc.x(1)
    qc.h(0)
    qc.cx(0, 1)
    qc.cx(0, 1)
    before = qc.instructions()
    assert qc.transpile() == 1
    assert qc.instructions() == before


def nested(depth):
    """Needs depth + 1 passes: each level's outer T pair turns into S, which
    only meets the level's Z once the inside has collapsed, one pass later."""
    gates = ["z"]
    for _ in range(depth):
        gates = ["t", "z"] + gates + ["t", "s"]
    return gates


def test_default_bound_is_16_passes():
    deep = nested(20)
    qc = single_qubit_circuit(*deep)
    bounded = single_qubit_circuit(*deep)
    assert qc.transpile() == 16
    assert bounded.transpile(max_iters=16) == 16
    assert qc.instructions() == bounded.instructions()
    assert len(qc.instructions()) > 1
    assert qc.transpile(100) == 21 - 16
    assert qc.instructions() == [("z", [0], [])]
    full = single_qubit_circuit(*deep)
    assert full.transpile(100) == 21


def test_phase_is_left_unadjusted():
    qc = single_qubit_circuit(("rz", 2 * math.pi))
    qc.global_phase = 0.25
    qc.transpile()
    assert qc.instructions() == [] and qc.global_phase == 0.25


SINGLE = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "id", "sx"]
ROTATIONS = ["rx", "ry", "rz"]
SPECIAL_ANGLES = [math.pi, -math.pi, math.pi / 2, 2 * math.pi, -2 * math.pi, 4 * math.pi, 0.0, 1e-13]


def random_single_qubit_heavy(rng, n):
    qc = Circuit(n)
    for _ in range(int(rng.integers(10, 60))):
        q = int(rng.integers(n))
        r = rng.random()
        if r < 0.55:
            getattr(qc, SINGLE[int(rng.integers(len(SINGLE)))])(q)
        elif r < 0.9:
            angle = SPECIAL_ANGLES[int(rng.integers(len(SPECIAL_ANGLES)))] if rng.random() < 0.6 else rng.normal()
            getattr(qc, ROTATIONS[int(rng.integers(3))])(angle, q)
        elif r < 0.96:
            a, b = rng.choice(n, size=2, replace=False)
            qc.cx(int(a), int(b))
        else:
            qc.p(rng.normal(), q)
    return qc


def test_transpiled_random_circuits_keep_their_state_up_to_sign():
    rng = np.random.default_rng(77)
    for _ in range(150):
        qc = random_single_qubit_heavy(rng, 3)
        before = state(qc)
        n_before = len(qc.instructions())
        passes = qc.transpile()
        assert 1 <= passes <= 16
        assert len(qc.instructions()) <= n_before
        after = state(qc)
        # Dropping a rotation by a multiple of 2π or fusing to one flips the
        # sign (−I); nothing else changes the state.
        overlap = np.vdot(before, after)
        assert abs(overlap) == pytest.approx(1.0, abs=1e-9)
        sign = 1.0 if overlap.real > 0 else -1.0
        np.testing.assert_allclose(after, sign * before, atol=1e-9)
        # Converged: a further run finds nothing to do.
        snapshot = qc.instructions()
        if passes < 16:
            assert qc.transpile() == 1
            assert qc.instructions() == snapshot


def test_transpile_leaves_block_bodies_alone():
    body = single_qubit_circuit("h", "h")
    qc = Circuit(1)
    qc.add_for_loop(1, body)
    qc.h(0)
    qc.h(0)
    qc.transpile()
    assert qc.instructions() == []
    assert "h q[0];\nh q[0];\n" in qc.to_qasm("3.0")


def test_transpile_argument_conversion():
    with pytest.raises(TypeError, match="^argument 'max_iters': "):
        Circuit(1).transpile(1.5)
    with pytest.raises(OverflowError):
        Circuit(1).transpile(-1)


# ---------------------------------------------------------------------------
# Signatures and docstrings.


@pytest.mark.parametrize(
    "member,signature,first_line",
    [
        ("from_qasm", "(qasm)", "OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다."),
        ("to_qasm", '($self, version="2.0")', "회로를 OpenQASM 문자열로 export 한다."),
        ("unitary", "($self, matrix, qubit, validate=True)", "임의 2×2 unitary 행렬을 회로의 `qubit` 큐비트에 적용한다."),
        ("transpile", "($self, max_iters=16)", "회로에 peephole 최적화 패스를 in-place 로 적용한다."),
    ],
)
def test_signatures_and_docstrings(member, signature, first_line):
    fn = getattr(Circuit, member)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.split("\n")[0] == first_line


def test_member_order_and_inspect():
    names = [n for n in vars(Circuit) if not n.startswith("_")]
    i = names.index("measure_all")
    assert names[i + 1 : i + 6] == ["from_qasm", "to_qasm", "unitary", "transpile", "global_phase"]
    assert isinstance(vars(Circuit)["from_qasm"], staticmethod)
    assert str(inspect.signature(Circuit.from_qasm)) == "(qasm)"
    assert str(inspect.signature(Circuit(1).to_qasm)) == "(version='2.0')"
    assert str(inspect.signature(Circuit(1).transpile)) == "(max_iters=16)"
    assert "반환값은 수렴까지 사용된 패스 횟수." in Circuit.transpile.__doc__
