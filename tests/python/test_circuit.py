import inspect

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel
from helpers import exact


# ---------------------------------------------------------------------------
# Gate family: names, argument names and order, stored operands and params.

GATES = [
    # method, keyword arguments by their signature names, expected instruction tuple
    ("h", {"qubit": 2}, ("h", [2], [])),
    ("x", {"qubit": 2}, ("x", [2], [])),
    ("y", {"qubit": 2}, ("y", [2], [])),
    ("z", {"qubit": 2}, ("z", [2], [])),
    ("s", {"qubit": 2}, ("s", [2], [])),
    ("sdg", {"qubit": 2}, ("sdg", [2], [])),
    ("t", {"qubit": 2}, ("t", [2], [])),
    ("tdg", {"qubit": 2}, ("tdg", [2], [])),
    ("sx", {"qubit": 2}, ("sx", [2], [])),
    ("sxdg", {"qubit": 2}, ("sxdg", [2], [])),
    ("p", {"lambda": 0.3, "qubit": 2}, ("p", [2], [0.3])),
    ("u2", {"phi": 0.2, "lambda": 0.3, "qubit": 2}, ("u2", [2], [0.2, 0.3])),
    ("u", {"theta": 0.1, "phi": 0.2, "lambda": 0.3, "qubit": 2}, ("u", [2], [0.1, 0.2, 0.3])),
    ("rx", {"theta": 0.1, "qubit": 2}, ("rx", [2], [0.1])),
    ("ry", {"theta": 0.1, "qubit": 2}, ("ry", [2], [0.1])),
    ("rz", {"theta": 0.1, "qubit": 2}, ("rz", [2], [0.1])),
    ("id", {"qubit": 2}, ("id", [2], [])),
    ("cx", {"control": 2, "target": 0}, ("cx", [2, 0], [])),
    ("cz", {"qubit0": 2, "qubit1": 0}, ("cz", [2, 0], [])),
    ("swap", {"qubit0": 2, "qubit1": 0}, ("swap", [2, 0], [])),
    ("cy", {"control": 2, "target": 0}, ("cy", [2, 0], [])),
    ("ch", {"control": 2, "target": 0}, ("ch", [2, 0], [])),
    ("crx", {"theta": 0.1, "control": 2, "target": 0}, ("crx", [2, 0], [0.1])),
    ("cry", {"theta": 0.1, "control": 2, "target": 0}, ("cry", [2, 0], [0.1])),
    ("crz", {"theta": 0.1, "control": 2, "target": 0}, ("crz", [2, 0], [0.1])),
    ("cp", {"lambda": 0.3, "control": 2, "target": 0}, ("cp", [2, 0], [0.3])),
    (
        "cu3",
        {"theta": 0.1, "phi": 0.2, "lambda": 0.3, "control": 2, "target": 0},
        ("cu3", [2, 0], [0.1, 0.2, 0.3]),
    ),
    (
        "cu",
        {"theta": 0.1, "phi": 0.2, "lambda": 0.3, "gamma": 0.4, "control": 2, "target": 0},
        ("cu", [2, 0], [0.1, 0.2, 0.3, 0.4]),
    ),
    ("ccx", {"ctrl1": 2, "ctrl2": 0, "target": 1}, ("ccx", [2, 0, 1], [])),
    ("cswap", {"control": 2, "target1": 0, "target2": 1}, ("cswap", [2, 0, 1], [])),
]
GATE_IDS = [g[0] for g in GATES]


@pytest.mark.parametrize("method,kwargs,expected", GATES, ids=GATE_IDS)
def test_gate_by_keywords_and_positions_gives_the_same_instruction(method, kwargs, expected):
    by_keyword = Circuit(3)
    assert getattr(by_keyword, method)(**kwargs) is None
    by_position = Circuit(3)
    getattr(by_position, method)(*kwargs.values())
    assert by_keyword.instructions() == [expected]
    assert by_position.instructions() == [expected]


@pytest.mark.parametrize("method,kwargs,expected", GATES, ids=GATE_IDS)
def test_gate_text_signature_lists_its_arguments(method, kwargs, expected):
    doc_sig = "(" + ", ".join(["$self"] + list(kwargs)) + ")"
    assert getattr(Circuit, method).__text_signature__ == doc_sig
    assert getattr(Circuit, method).__doc__ is None


@pytest.mark.parametrize("method,kwargs,expected", GATES, ids=GATE_IDS)
def test_gate_on_zero_qubit_circuit_fails_the_range_check(method, kwargs, expected):
    qc = Circuit(0)
    first_qubit = expected[1][0]
    with pytest.raises(ValueError, match=exact(f"{method}: qubit 인덱스 {first_qubit} 가 범위를 벗어남 (n_qubits=0)")):
        getattr(qc, method)(**kwargs)
    assert qc.instructions() == []


@pytest.mark.parametrize(
    "n,call,message",
    [
        (2, lambda qc: qc.cx(1, 1), "cx: 큐비트 인덱스가 중복됨 ([1, 1])"),
        (2, lambda qc: qc.cx(5, 1), "cx: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=2)"),
        (2, lambda qc: qc.cx(0, 2), "cx: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
        # Range is checked for every operand before duplicates.
        (3, lambda qc: qc.ccx(0, 3, 0), "ccx: qubit 인덱스 3 가 범위를 벗어남 (n_qubits=3)"),
        (3, lambda qc: qc.cswap(2, 0, 2), "cswap: 큐비트 인덱스가 중복됨 ([2, 0, 2])"),
        (3, lambda qc: qc.cu(0.1, 0.2, 0.3, 0.4, 1, 1), "cu: 큐비트 인덱스가 중복됨 ([1, 1])"),
        (2, lambda qc: qc.rz(0.5, 2), "rz: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
        (2, lambda qc: qc.measure(2, 0), "measure: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
        (2, lambda qc: qc.reset(2), "reset: qubit 2 가 범위를 벗어남 (n_qubits=2)"),
        (
            2,
            lambda qc: qc.add_noise(NoiseChannel.bit_flip(0.1), 7),
            "add_noise: qubit 7 가 범위를 벗어남 (n_qubits=2)",
        ),
    ],
)
def test_refused_operand_leaves_circuit_unchanged(n, call, message):
    qc = Circuit(n)
    qc.x(0)
    before = qc.instructions()
    with pytest.raises(ValueError, match=exact(message)):
        call(qc)
    assert qc.instructions() == before
    assert qc.has_dynamic() is False


# ---------------------------------------------------------------------------
# Argument conversion.


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda qc: qc.h("0"), TypeError, "argument 'qubit': 'str' object cannot be interpreted as an integer"),
        (lambda qc: qc.h(1.0), TypeError, "argument 'qubit': 'float' object cannot be interpreted as an integer"),
        (lambda qc: qc.rx("a", 0), TypeError, "argument 'theta': must be real number, not str"),
        (lambda qc: qc.cx(0, None), TypeError, "argument 'target': 'NoneType' object cannot be interpreted as an integer"),
        (lambda qc: qc.h(-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda qc: qc.h(2**64), OverflowError, "int too big to convert"),
        (lambda qc: qc.c_if_last("01", 1), TypeError, "argument 'cbit_indices': 'str' object cannot be converted to a list of indices"),
        (lambda qc: qc.c_if_last(0, 1), TypeError, "argument 'cbit_indices': 'int' object cannot be converted to 'Sequence'"),
        (lambda qc: qc.c_if_last([0, -1], 1), OverflowError, "can't convert negative int to unsigned"),
        (lambda qc: qc.add_for_loop(1, "qc"), TypeError, "argument 'body_circuit': 'str' object cannot be converted to 'Circuit'"),
        (lambda qc: qc.add_noise("bf", 0), TypeError, "argument 'channel': 'str' object cannot be converted to 'NoiseChannel'"),
        (lambda qc: qc.add_switch([0], [[None, Circuit(1)]]), TypeError, "argument 'cases': 'list' object cannot be converted to 'tuple'"),
        (lambda qc: qc.add_switch([0], [(0,)]), TypeError, "argument 'cases': expected tuple of length 2, but got tuple of length 1"),
        (lambda qc: qc.add_switch([0], [(-1, Circuit(1))]), OverflowError, "can't convert negative int to unsigned"),
        (lambda qc: qc.h(), TypeError, "Circuit.h() missing 1 required positional argument: 'qubit'"),
        (lambda qc: qc.h(0, 1), TypeError, "Circuit.h() takes 1 positional argument but 2 were given"),
        (lambda qc: qc.h(q=0), TypeError, "Circuit.h() got an unexpected keyword argument 'q'"),
        (lambda qc: qc.cx(0, control=1), TypeError, "Circuit.cx() got multiple values for argument 'control'"),
        (lambda qc: qc.num_qubits(1), TypeError, "Circuit.num_qubits() takes no arguments (1 given)"),
    ],
)
def test_conversion_errors(call, exc, message):
    qc = Circuit(2)
    with pytest.raises(exc, match=exact(message)):
        call(qc)
    assert qc.instructions() == []


def test_conversion_type_error_keeps_the_original_as_cause():
    with pytest.raises(TypeError) as info:
        Circuit(1).rx(object(), 0)
    assert isinstance(info.value.__cause__, TypeError)
    assert "must be real number" in str(info.value.__cause__)


def test_index_like_values_and_any_sequence_are_accepted():
    qc = Circuit(3)
    qc.cx(np.int64(2), True)
    qc.rz(np.float32(0.5), 0)
    qc.rx(1, 0)  # an int is a number
    qc.c_if_last(range(2), 3)
    qc.x(0)
    qc.c_if_last((0, np.uint8(1)), 0)
    assert qc.instructions() == [("cx", [2, 1], []), ("rz", [0], [0.5])]
    assert qc.has_dynamic()


def test_constructor_argument():
    assert Circuit(0).num_qubits() == 0
    assert Circuit(n_qubits=5).num_qubits() == 5
    with pytest.raises(TypeError, match=exact("argument 'n_qubits': 'str' object cannot be interpreted as an integer")):
        Circuit("3")
    with pytest.raises(OverflowError):
        Circuit(-1)
    with pytest.raises(TypeError, match=exact("Circuit() missing 1 required positional argument: 'n_qubits'")):
        Circuit()


# ---------------------------------------------------------------------------
# Measurement, reset, noise, queries.


def test_instructions_lists_gates_measurements_and_resets_only():
    body = Circuit(3)
    body.x(0)
    qc = Circuit(3)
    qc.h(0)
    qc.add_noise(NoiseChannel.depolarizing(0.1), 0)
    qc.measure(1, 4)
    qc.add_if_else([0], 1, body)
    qc.reset(2)
    qc.x(1)
    qc.c_if_last([4], 1)
    qc.measure_all()
    got = qc.instructions()
    assert got == [
        ("h", [0], []),
        ("measure", [1], [4.0]),
        ("reset", [2], []),
        ("measure_all", [0, 1, 2], []),
    ]
    name, qubits, params = got[1]
    assert type(name) is str and type(qubits) is list and type(params) is list
    assert type(qubits[0]) is int and type(params[0]) is float


def test_measure_accepts_any_classical_index():
    qc = Circuit(1)
    qc.measure(0, 7)
    assert qc.instructions() == [("measure", [0], [7.0])]


@pytest.mark.parametrize(
    "build,dynamic",
    [
        (lambda qc: None, False),
        (lambda qc: (qc.h(0), qc.cx(0, 1), qc.measure(0, 0), qc.measure(1, 1)), False),
        (lambda qc: (qc.h(0), qc.measure(0, 0), qc.h(0)), True),
        (lambda qc: qc.measure_all(), False),
        (lambda qc: (qc.measure_all(), qc.measure(0, 0)), True),
        (lambda qc: (qc.x(0), qc.add_noise(NoiseChannel.bit_flip(0.5), 0)), False),
        (lambda qc: qc.reset(0), True),
        (lambda qc: qc.add_for_loop(1, Circuit(2)), True),
    ],
)
def test_has_dynamic(build, dynamic):
    qc = Circuit(2)
    build(qc)
    assert qc.has_dynamic() is dynamic


def test_global_phase_property():
    qc = Circuit(1)
    assert qc.global_phase == 0.0
    qc.global_phase = 1.25
    assert qc.global_phase == 1.25
    qc.global_phase = 2  # converted to float
    assert type(qc.global_phase) is float and qc.global_phase == 2.0
    with pytest.raises(TypeError, match=exact("argument 'lambda': must be real number, not str")):
        qc.global_phase = "x"
    assert qc.global_phase == 2.0
    with pytest.raises(AttributeError, match=exact("can't delete attribute")):
        del qc.global_phase
    assert qc.global_phase == 2.0


# ---------------------------------------------------------------------------
# Classical control.


@pytest.mark.parametrize(
    "build,indices,message",
    [
        # The length checks come before the circuit is looked at.
        (lambda qc: None, list(range(65)), "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."),
        (lambda qc: qc.x(0), [], "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
        (lambda qc: None, [0], "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"),
        (
            lambda qc: qc.measure(0, 0),
            [0],
            "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (Measure { qubit: 0, cbit: 0 })",
        ),
        (
            lambda qc: (qc.x(0), qc.c_if_last([1], 1)),
            [0],
            "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 "
            "(IfEq { cbit_indices: [1], value: 1, body: ApplyGate { gate: X, targets: [0] } })",
        ),
    ],
)
def test_c_if_last_refusals(build, indices, message):
    qc = Circuit(2)
    build(qc)
    before = qc.instructions()
    with pytest.raises(ValueError, match=exact(message)):
        qc.c_if_last(indices, 1)
    assert qc.instructions() == before


def test_c_if_last_wraps_the_last_gate_and_accepts_64_indices():
    qc = Circuit(2)
    qc.h(1)
    qc.x(0)
    qc.c_if_last(list(range(64)), 5)
    assert qc.instructions() == [("h", [1], [])]
    assert qc.has_dynamic()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda qc, b: qc.add_if_else([], 0, b), "add_if_else: cbit_indices empty"),
        (lambda qc, b: qc.add_if_else(list(range(65)), 0, b, b), "add_if_else: cbit_indices > 64 (65)"),
        (lambda qc, b: qc.add_while_loop([], 0, b, 5), "add_while_loop: cbit_indices empty"),
        (lambda qc, b: qc.add_switch([], [(None, b), (None, b)]), "add_switch: cbit_indices empty"),
        (lambda qc, b: qc.add_switch([0], [(None, b), (1, b), (None, b)]), "add_switch: multiple default cases"),
    ],
)
def test_block_builder_refusals(call, message):
    qc = Circuit(2)
    body = Circuit(2)
    body.x(0)
    with pytest.raises(ValueError, match=exact(message)):
        call(qc, body)
    assert qc.has_dynamic() is False


def test_block_builders_accept_what_they_do_not_check():
    qc = Circuit(2)
    a = Circuit(5)  # wider than qc: not compared here
    a.x(4)
    b = Circuit(1)
    assert qc.add_while_loop(list(range(65)), 0, a, 3) is None
    assert qc.add_switch([0], [(None, a), (0, b), (0, b)]) is None
    assert qc.add_if_else([0], 1, a) is None
    assert qc.add_if_else([0], 1, a, None) is None
    assert qc.add_if_else([0], 1, then_circuit=a, else_circuit=b) is None
    assert qc.add_for_loop(0, b) is None
    assert qc.has_dynamic()
    assert qc.instructions() == []


# ---------------------------------------------------------------------------
# Borrows.


@pytest.mark.parametrize(
    "call",
    [
        lambda qc: qc.add_for_loop(2, qc),
        lambda qc: qc.add_if_else([0], 1, Circuit(1), qc),
        lambda qc: qc.add_while_loop([0], 1, qc, 3),
        lambda qc: qc.add_switch([0], [(0, Circuit(1)), (None, qc)]),
    ],
    ids=["for", "if_else", "while", "switch"],
)
def test_passing_the_circuit_to_itself_is_a_borrow_error(call):
    qc = Circuit(2)
    qc.h(0)
    with pytest.raises(RuntimeError, match=exact("Already mutably borrowed")):
        call(qc)
    assert qc.instructions() == [("h", [0], [])]
    qc.x(1)  # the borrow was released
    assert qc.instructions() == [("h", [0], []), ("x", [1], [])]


def test_same_body_twice_is_two_shared_borrows():
    qc = Circuit(1)
    body = Circuit(1)
    qc.add_if_else([0], 0, body, body)
    qc.add_switch([0], [(0, body), (1, body)])
    body.x(0)  # both shared borrows are gone


# ---------------------------------------------------------------------------
# Docstrings and the class surface.


def test_class_surface_and_member_order():
    assert Circuit.__doc__ == "Python에서 사용 가능한 양자 회로 클래스."
    assert Circuit.__text_signature__ == "(n_qubits)"
    assert str(inspect.signature(Circuit)) == "(n_qubits)"
    expected = (
        ["num_qubits"]
        + GATE_IDS
        + ["measure", "measure_all", "from_qasm", "to_qasm", "unitary", "transpile", "global_phase"]
        + ["add_noise", "reset", "c_if_last", "has_dynamic", "add_if_else", "add_while_loop"]
        + ["add_for_loop", "add_switch", "instructions"]
    )
    public = [name for name in vars(Circuit) if not name.startswith("_")]
    contract = [name for name in expected if name in public]
    assert public[: len(contract)] == contract
    # Members added beside the contract's come after them.
    assert set(public[len(contract):]) >= {"instruction_tree", "from_qiskit", "to_qiskit"}
    assert set(expected) - set(public) <= {"from_qasm", "to_qasm", "unitary", "transpile"}
    for special in ("__repr__", "__eq__", "__copy__", "__deepcopy__"):
        assert special not in vars(Circuit)


def test_method_signatures_work_with_inspect():
    qc = Circuit(2)
    assert str(inspect.signature(Circuit.crx)) == "(self, /, theta, control, target)"
    assert str(inspect.signature(qc.crx)) == "(theta, control, target)"
    assert str(inspect.signature(qc.num_qubits)) == "()"
    assert str(inspect.signature(qc.add_if_else)) == "(cbit_indices, value, then_circuit, else_circuit=None)"
    # "lambda" is a Python keyword: the text signature keeps the contract's
    # name even though inspect cannot turn it into a Signature.
    assert Circuit.cp.__text_signature__ == "($self, lambda, control, target)"


@pytest.mark.parametrize(
    "member,signature,doc",
    [
        ("reset", "($self, qubit)", "큐비트를 |0⟩ 상태로 리셋한다 (v0.4.5)."),
        ("has_dynamic", "($self)", "Dynamic instruction (Reset / IfEq / 위치별 Measure) 가 있는지 (v0.4.5)."),
        ("add_noise", "($self, channel, qubit)", "단일 큐비트 노이즈 채널을 회로 명령 시퀀스에 추가한다 (v0.4 trajectory)."),
        ("add_for_loop", "($self, iterations, body_circuit)", "Block-form `ForLoop` 추가 (v0.4.7)."),
        ("add_while_loop", "($self, cbit_indices, value, body_circuit, max_iters)", "Block-form `WhileLoop` 추가 (v0.4.7)."),
        ("measure", "($self, qubit, cbit)", None),
        ("measure_all", "($self)", None),
        ("num_qubits", "($self)", None),
    ],
)
def test_docstrings(member, signature, doc):
    fn = getattr(Circuit, member)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_docstrings_with_longer_descriptions():
    assert Circuit.add_if_else.__doc__.startswith("Block-form `IfElse` 추가 (v0.4.7).\n")
    assert Circuit.add_switch.__doc__.startswith("Block-form `Switch` 추가 (v0.4.7).\n")
    assert "(label_or_None, body_circuit)" in Circuit.add_switch.__doc__
    assert "[(name, qubits, params), ...]" in Circuit.instructions.__doc__
    assert Circuit.c_if_last.__text_signature__ == "($self, cbit_indices, value)"
    assert Circuit.global_phase.__doc__ == "회로의 누적된 글로벌 phase (라디안)."


def test_instance_made_without_init_is_refused():
    bare = Circuit.__new__(Circuit)
    with pytest.raises(TypeError, match=exact("Circuit object is not initialised")):
        bare.h(0)
    with pytest.raises(TypeError, match=exact("Circuit object is not initialised")):
        Circuit(1).add_for_loop(1, bare)
