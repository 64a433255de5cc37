"""Circuits as values: pickling and bytes, equality, len, copies, repr and the text drawing."""

import copy
import pickle
import struct

import pytest

import velmora
from velmora import Circuit, NoiseChannel

from helpers import bell_circuit, exact


def nested_circuit():
    """Noise of every kind, a global phase and control flow nested three deep."""
    inner = Circuit(3)
    inner.rx(0.25, 2)
    inner.add_noise(NoiseChannel.amplitude_damping(0.3), 2)
    loop = Circuit(3)
    loop.h(0)
    loop.measure(0, 1)
    loop.add_if_else([1], 1, inner, None)
    case = Circuit(3)
    case.add_channel(NoiseChannel.two_qubit_depolarizing(0.1), [2, 0])
    qc = Circuit(3)
    qc.h(0)
    qc.cu(0.1, 0.2, 0.3, 0.4, 0, 1)
    qc.add_noise(NoiseChannel.pauli(0.1, 0.0, 0.2), 1)
    qc.add_noise(NoiseChannel.thermal_relaxation(50.0, 70.0, 1.0), 0)
    qc.add_noise(NoiseChannel.kraus([[[1, 0], [0, 0]], [[0, 1], [0, 0]]]), 2)
    qc.measure(0, 0)
    qc.x(1)
    qc.c_if_last([0], 1)
    qc.add_while_loop([0], 1, loop, 5)
    qc.add_for_loop(2, inner)
    qc.add_switch([0, 1], [(2, case), (None, inner)])
    qc.reset(2)
    qc.global_phase = 0.75
    qc.measure_all()
    return qc


@pytest.mark.parametrize("make", [bell_circuit, nested_circuit, lambda: Circuit(0)])
def test_pickle_and_bytes_round_trip(make):
    qc = make()
    for restored in (pickle.loads(pickle.dumps(qc)), Circuit.from_bytes(qc.to_bytes()), copy.deepcopy(qc),
                     qc.copy()):
        assert restored == qc and restored is not qc
        assert repr(restored) == repr(qc)
        assert restored.global_phase == qc.global_phase


def test_round_trip_runs_identically():
    qc = nested_circuit()
    restored = pickle.loads(pickle.dumps(qc))
    for backend in ("statevector", "density_matrix"):
        assert velmora.run(restored, 200, 11, backend=backend).counts() == \
            velmora.run(qc, 200, 11, backend=backend).counts()


def test_equality_len_and_copy_independence():
    a, b = bell_circuit(), bell_circuit()
    assert a == b and len(a) == 3 and len(Circuit(4)) == 0
    c = a.copy()
    c.x(0)
    assert c != a and len(c) == 4 and len(a) == 3
    b.global_phase = 0.1
    assert a != b
    assert a != "not a circuit"
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("data, reason", [
    (b"", "the data ends early"),
    (b"XXXX\x01", "not a velmora circuit encoding"),
    (b"VLMC\x07", "unsupported encoding version 7"),
    (bell_circuit().to_bytes() + b"\x00", "extra bytes after the circuit"),
])
def test_from_bytes_refuses_bad_data(data, reason):
    with pytest.raises(ValueError, match=exact("Circuit.from_bytes: " + reason)):
        Circuit.from_bytes(data)


def test_every_truncation_is_refused_cleanly():
    data = nested_circuit().to_bytes()
    for cut in range(len(data)):
        with pytest.raises(ValueError):
            Circuit.from_bytes(data[:cut])


def test_decoding_checks_channel_parameters():
    qc = Circuit(1)
    qc.add_noise(NoiseChannel.bit_flip(0.25), 0)
    data = qc.to_bytes().replace(struct.pack("<d", 0.25), struct.pack("<d", 1.5))
    with pytest.raises(ValueError, match=exact("Circuit.from_bytes: bit_flip: p must be in [0, 1], got 1.5")):
        Circuit.from_bytes(data)


def test_operations_and_instruction_tree_list_every_node():
    body = Circuit(3)
    body.x(2)
    qc = Circuit(3)
    qc.add_channel(NoiseChannel.two_qubit_depolarizing(0.1), [2, 0])
    qc.measure(0, 1)
    qc.x(1)
    qc.c_if_last([1], 1)
    qc.add_if_else([0, 1], 2, body, None)
    qc.add_while_loop([1], 0, body, 3)
    qc.add_for_loop(2, body)
    qc.add_switch([1], [(1, body), (None, Circuit(3))])
    qc.measure_all()
    x2 = ("gate", "x", [2], [], [], [])
    assert qc.operations() == [
        ("noise", "two_qubit_depolarizing(p=0.1)", [2, 0], [], [], []),
        ("measure", "measure", [0], [], [1], []),
        ("if", "if", [], [1], [1], [("then", [("gate", "x", [1], [], [], [])])]),
        ("if_else", "if_else", [], [2], [0, 1], [("then", [x2])]),
        ("while", "while", [], [0, 3], [1], [("body", [x2])]),
        ("for", "for", [], [2], [], [("body", [x2])]),
        ("switch", "switch", [], [], [1], [("case 1", [x2]), ("default", [])]),
        ("measure_all", "measure", [0, 1, 2], [], [0, 1, 2], []),
    ]
    tree = qc.instruction_tree()
    # Both qubits of a two-qubit channel, in the operator's order.
    assert tree[0][:3] == ("noise", [2, 0], []) and repr(tree[0][3]) == "NoiseChannel.two_qubit_depolarizing(p=0.1)"
    assert tree[1:] == [
        ("measure", [0], [1.0]),
        ("c_if", [1], 1, [("x", [1], [])]),
        ("if_else", [0, 1], 2, [("x", [2], [])], None),
        ("while", [1], 0, [("x", [2], [])], 3),
        ("for", 2, [("x", [2], [])]),
        ("switch", [1], [(1, [("x", [2], [])]), (None, [])]),
        ("measure_all", [0, 1, 2], []),
    ]


def test_repr_lists_first_instructions():
    assert repr(bell_circuit()) == "Circuit(n_qubits=2, n_cbits=2, instructions=3: h(0), cx(0, 1), measure_all())"
    qc = Circuit(1)
    for _ in range(7):
        qc.rz(0.5, 0)
    qc.add_noise(NoiseChannel.depolarizing(0.1), 0)
    assert repr(qc) == ("Circuit(n_qubits=1, n_cbits=0, instructions=8: rz(0.5, 0), rz(0.5, 0), rz(0.5, 0), "
                        "rz(0.5, 0), rz(0.5, 0), ...)")
    assert repr(Circuit(3)) == "Circuit(n_qubits=3, n_cbits=0, instructions=0)"


def test_add_channel_checks():
    qc = Circuit(2)
    two = NoiseChannel.two_qubit_depolarizing(0.1)
    with pytest.raises(ValueError, match=exact("add_channel: two_qubit_depolarizing(p=0.1) acts on 2 qubit(s), got [0]")):
        qc.add_channel(two, [0])
    with pytest.raises(ValueError, match=exact("add_channel: qubit 2 가 범위를 벗어남 (n_qubits=2)")):
        qc.add_channel(two, [0, 2])
    with pytest.raises(ValueError, match=exact("add_channel: 큐비트 인덱스가 중복됨 ([1, 1])")):
        qc.add_channel(two, [1, 1])
    with pytest.raises(ValueError, match=exact(
            "add_noise: two_qubit_depolarizing(p=0.1) acts on two qubits; use add_channel(channel, [q0, q1])")):
        qc.add_noise(two, 0)
    assert len(qc) == 0


BELL_DRAWING = """\
     ┌───┐     ┌─┐
q_0: ┤ H ├──■──┤M├───
     └───┘  │  └╥┘
          ┌─┴─┐ ║ ┌─┐
q_1: ─────┤ X ├─╫─┤M├
          └───┘ ║ └╥┘
c: 2/═══════════╩══╩═
                0  1"""

CONTROL_FLOW_DRAWING = """\
     ┌───┐┌─┐┌─────────────────┌──────┌─────────┐─────┐┌───────────────┌───┐┌─┐─────┐
q_0: ┤ H ├┤M├┤ If c[0]==1 ─────┤ Else ┤ Rz(π/2) ├ End ├┤ While c[0]==1 ┤ H ├┤M├ End ├─X────
     └───┘└╥┘│                 │      └─────────┘     │└───────────────└───┘└╥┘─────┘ │
           ║ │            ┌───┐│                      │                      ║        │
q_1: ──────╫─┤────────────┤ X ├┤──────────────────────├──────────────────────╫────────X─|0>
           ║ └────────────└───┘└──────────────────────┘                      ║
c: 1/══════╩═════════════════════════════════════════════════════════════════╩═════════════
           0                                                                 0"""

GATES_DRAWING = """\
global phase: π/4
                ┌──────────┐┌───────────────────────────┐
q_0: ──■───■──X─┤ Rx(0.25) ├┤ pauli(px=0.1, py=0, pz=0) ├
       │   │  │ └─────┬────┘└───────────────────────────┘
       │   │  │       │
q_1: ──■───┼──X───────┼──────────────────────────────────
       │   │  │       │
     ┌─┴─┐ │  │       │
q_2: ┤ X ├─■──■───────■──────────────────────────────────
     └───┘"""


def test_draw_bell():
    assert bell_circuit().draw() == BELL_DRAWING


def test_draw_control_flow_blocks():
    body = Circuit(2)
    body.x(1)
    other = Circuit(2)
    other.rz(1.5707963267948966, 0)
    loop = Circuit(2)
    loop.h(0)
    loop.measure(0, 0)
    qc = Circuit(2)
    qc.h(0)
    qc.measure(0, 0)
    qc.add_if_else([0], 1, body, other)
    qc.add_while_loop([0], 1, loop, 10)
    qc.swap(0, 1)
    qc.reset(1)
    assert qc.draw() == CONTROL_FLOW_DRAWING


def test_draw_multi_qubit_gates_noise_and_phase():
    qc = Circuit(3)
    qc.ccx(0, 1, 2)
    qc.cz(0, 2)
    qc.cswap(2, 0, 1)
    qc.crx(0.25, 2, 0)
    qc.add_noise(NoiseChannel.pauli(0.1, 0, 0), 0)
    qc.global_phase = 0.7853981633974483
    assert qc.draw() == GATES_DRAWING
