"""QuantumCircuit <-> velmora Circuit, instruction by instruction.

Both toolkits number qubits the same way (qubit 0 is the least significant bit of a basis
index) and the catalogue gates have the same matrices in both, so a catalogue gate maps
one to one; everything else is expanded through its Qiskit definition (or, lacking one,
Qiskit's transpiler) down to the catalogue. Global
phases are carried exactly: on the circuit at top level, and as a phase-only pair of gates
inside control-flow bodies (whose own phase velmora does not keep).
"""

from __future__ import annotations

import math
from typing import Dict, List, Optional, Sequence, Tuple

from qiskit import QuantumCircuit, transpile
from qiskit.circuit import (
    ClassicalRegister,
    Clbit,
    ForLoopOp,
    IfElseOp,
    ParameterExpression,
    QuantumRegister,
    SwitchCaseOp,
    WhileLoopOp,
)
from qiskit.circuit import library as _lib
from qiskit.circuit.classical import expr as _expr
from qiskit.circuit.controlflow import CASE_DEFAULT

from .. import trevik_python as _core

try:
    from qiskit.circuit import BoxOp
except ImportError:  # Qiskit 1.x has no box

    class BoxOp:  # noqa: D101 - never instantiated; isinstance is then always false
        pass

# While loops have no bound in Qiskit; velmora needs one per loop.
DEFAULT_MAX_WHILE_ITERS = 1024

# Qiskit gate class -> (its standard name, velmora method). Looked up by name, then the
# class is checked: open-controlled variants (cx_o0) and other gates that merely share a
# name are decomposed instead.
_DIRECT_BY_CLASS = {
    _lib.HGate: ("h", "h"), _lib.XGate: ("x", "x"), _lib.YGate: ("y", "y"), _lib.ZGate: ("z", "z"),
    _lib.SGate: ("s", "s"), _lib.SdgGate: ("sdg", "sdg"), _lib.TGate: ("t", "t"), _lib.TdgGate: ("tdg", "tdg"),
    _lib.SXGate: ("sx", "sx"), _lib.SXdgGate: ("sxdg", "sxdg"), _lib.IGate: ("id", "id"),
    _lib.RXGate: ("rx", "rx"), _lib.RYGate: ("ry", "ry"), _lib.RZGate: ("rz", "rz"),
    _lib.PhaseGate: ("p", "p"), _lib.U1Gate: ("u1", "p"), _lib.U2Gate: ("u2", "u2"),
    _lib.UGate: ("u", "u"), _lib.U3Gate: ("u3", "u"),
    _lib.CXGate: ("cx", "cx"), _lib.CYGate: ("cy", "cy"), _lib.CZGate: ("cz", "cz"), _lib.CHGate: ("ch", "ch"),
    _lib.CRXGate: ("crx", "crx"), _lib.CRYGate: ("cry", "cry"), _lib.CRZGate: ("crz", "crz"),
    _lib.CPhaseGate: ("cp", "cp"), _lib.CU1Gate: ("cu1", "cp"), _lib.CU3Gate: ("cu3", "cu3"),
    _lib.CUGate: ("cu", "cu"), _lib.SwapGate: ("swap", "swap"), _lib.CCXGate: ("ccx", "ccx"),
    _lib.CSwapGate: ("cswap", "cswap"),
}
_DIRECT = {name: (cls, method) for cls, (name, method) in _DIRECT_BY_CLASS.items()}

# What the transpiler may lower other operations to.
_BASIS = sorted({method for _, method in _DIRECT.values()} | {"measure", "reset"})

# Operations that leave the state as it is.
_NO_EFFECT = {"barrier", "delay"}

_TWO_PI = 2.0 * math.pi

# Definitions nested deeper than this are handed to the transpiler instead.
_MAX_DEFINITION_DEPTH = 32


class _Scope:
    """Where one QuantumCircuit (the top level or a block) lands: velmora indices of its bits."""

    def __init__(self, qubits: Dict, clbits: Dict, top_level: bool):
        self.qubits = qubits
        self.clbits = clbits
        self.top_level = top_level


def _angle(value, what: str) -> float:
    if isinstance(value, ParameterExpression):
        if value.parameters:
            names = ", ".join(sorted(p.name for p in value.parameters))
            raise ValueError(f"from_qiskit: {what} has unbound parameters ({names}); assign_parameters first")
        value = complex(value)
        if value.imag != 0:
            raise ValueError(f"from_qiskit: {what} is not real ({value})")
        value = value.real
    return float(value)


def from_qiskit(circuit: QuantumCircuit, *, max_while_iters: int = DEFAULT_MAX_WHILE_ITERS) -> "_core.Circuit":
    """A velmora ``Circuit`` with the same action as the Qiskit ``circuit``.

    Catalogue gates map directly; other operations are expanded through their Qiskit
    definitions, or synthesised by Qiskit's transpiler when they have none;
    measure, reset, barrier, delay, if/else (on a bit, a register or a simple expression
    over them), while, for (any range, with or without a loop parameter), switch and box
    are kept; the global phase is kept exactly. Qiskit's qubit i is velmora's qubit i and
    its clbit i velmora's classical bit i. ``max_while_iters`` bounds every while loop.
    """
    if not isinstance(max_while_iters, int) or isinstance(max_while_iters, bool) or max_while_iters < 0:
        raise ValueError(f"from_qiskit: max_while_iters must be a non-negative integer, got {max_while_iters!r}")
    if not isinstance(circuit, QuantumCircuit):
        raise TypeError(f"from_qiskit: expected a qiskit QuantumCircuit, got {type(circuit).__name__}")
    if getattr(circuit, "num_vars", 0):
        raise ValueError("from_qiskit: classical variables (expr.Var storage) are not supported")
    out = _core.Circuit(circuit.num_qubits)
    scope = _Scope({q: i for i, q in enumerate(circuit.qubits)}, {c: i for i, c in enumerate(circuit.clbits)},
                   top_level=True)
    _Translator(max_while_iters).translate(circuit, out, scope)
    return out


class _Translator:
    def __init__(self, max_while_iters: int):
        self.max_while_iters = max_while_iters
        self.depth = 0  # nesting of definitions being expanded

    def translate(self, circuit: QuantumCircuit, out, scope: _Scope) -> None:
        phase = _angle(circuit.global_phase, "global phase")
        for inst in circuit.data:
            phase += self.instruction(inst.operation, [scope.qubits[q] for q in inst.qubits],
                                      [scope.clbits[c] for c in inst.clbits], out, scope)
        self.add_phase(out, phase, scope)

    def add_phase(self, out, phase: float, scope: _Scope) -> None:
        phase = math.remainder(phase, _TWO_PI) if not scope.top_level else phase
        if phase == 0.0:
            return
        if scope.top_level:
            out.global_phase = out.global_phase + phase
        elif scope.qubits:
            # P(2 phi) Rz(-2 phi) = e^{i phi} I.
            q = min(scope.qubits.values())
            out.p(2.0 * phase, q)
            out.rz(-2.0 * phase, q)

    def instruction(self, op, qubits: List[int], clbits: List[int], out, scope: _Scope) -> float:
        """Appends one operation; returns the global phase it contributes."""
        name = op.name
        legacy_condition = getattr(op, "condition", None)
        if legacy_condition is not None and not isinstance(op, (IfElseOp, WhileLoopOp)):
            # A Qiskit 1.x c_if: the operation alone under the condition.
            cbits, value = self.condition(legacy_condition, scope)
            op = op.to_mutable()
            op.condition = None
            body = _core.Circuit(out.num_qubits())
            phase = self.instruction(op, qubits, clbits, body, _Scope(scope.qubits, scope.clbits, False))
            self.add_phase(body, phase, _Scope(scope.qubits, scope.clbits, False))
            out.add_if_else(cbits, value, body, None)
            return 0.0
        direct = _DIRECT.get(name)
        if direct is not None and isinstance(op, direct[0]):
            params = [_angle(p, f"gate '{name}'") for p in op.params]
            getattr(out, direct[1])(*params, *qubits)
            return 0.0
        if isinstance(op, _lib.GlobalPhaseGate):
            return _angle(op.params[0], "global phase gate")
        if name == "measure":
            out.measure(qubits[0], clbits[0])
            return 0.0
        if name == "reset":
            out.reset(qubits[0])
            return 0.0
        if name in _NO_EFFECT:
            return 0.0
        if isinstance(op, IfElseOp):
            cbits, value = self.condition(op.condition, scope)
            true_body, false_body = op.params  # blocks leaves out an absent else
            then_c = self.block(true_body, qubits, clbits, out)
            else_c = None if false_body is None else self.block(false_body, qubits, clbits, out)
            out.add_if_else(cbits, value, then_c, else_c)
            return 0.0
        if isinstance(op, WhileLoopOp):
            cbits, value = self.condition(op.condition, scope)
            out.add_while_loop(cbits, value, self.block(op.blocks[0], qubits, clbits, out), self.max_while_iters)
            return 0.0
        if isinstance(op, ForLoopOp):
            self.for_loop(op, qubits, clbits, out, scope)
            return 0.0
        if isinstance(op, SwitchCaseOp):
            self.switch(op, qubits, clbits, out, scope)
            return 0.0
        if isinstance(op, BoxOp):
            body = op.blocks[0]
            self.translate(body, out, self.inner_scope(body, qubits, clbits, top_level=scope.top_level))
            return 0.0
        if name in ("break_loop", "continue_loop"):
            raise ValueError(f"from_qiskit: '{name}' is not supported; velmora loops have no early exit")
        if name == "store":
            raise ValueError("from_qiskit: 'store' (classical assignment) is not supported")
        return self.decompose(op, qubits, clbits, out, scope)

    def decompose(self, op, qubits, clbits, out, scope: _Scope) -> float:
        for p in op.params:
            if isinstance(p, ParameterExpression):
                _angle(p, f"gate '{op.name}'")
        lowered = self.definition(op) if self.depth < _MAX_DEFINITION_DEPTH else None
        if lowered is None:
            # No usable definition: the transpiler synthesises one (unitaries, isometries, ...).
            sub = QuantumCircuit(op.num_qubits, op.num_clbits)
            sub.append(op, sub.qubits, sub.clbits)
            try:
                lowered = transpile(sub, basis_gates=_BASIS, optimization_level=0)
            except Exception as exc:  # the transpiler's own errors vary by operation
                raise ValueError(f"from_qiskit: cannot translate instruction '{op.name}': {exc}") from exc
            if len(lowered.data) == 1 and lowered.data[0].operation.name == op.name:
                raise ValueError(f"from_qiskit: cannot translate instruction '{op.name}'")
        inner = _Scope({q: qubits[i] for i, q in enumerate(lowered.qubits)},
                       {c: clbits[i] for i, c in enumerate(lowered.clbits)}, top_level=scope.top_level)
        phase = _angle(lowered.global_phase, f"global phase of '{op.name}'")
        self.depth += 1
        try:
            for inst in lowered.data:
                phase += self.instruction(inst.operation, [inner.qubits[q] for q in inst.qubits],
                                          [inner.clbits[c] for c in inst.clbits], out, inner)
        finally:
            self.depth -= 1
        return phase

    @staticmethod
    def definition(op) -> Optional[QuantumCircuit]:
        """The operation's own definition (exact, global phase included), if it has a useful one.

        Much faster than the transpiler for Qiskit's library gates, whose definitions end in
        catalogue gates after a few levels.
        """
        try:
            definition = op.definition
        except Exception:  # some operations compute their definition and may refuse
            return None
        if definition is None or (len(definition.data) == 1 and definition.data[0].operation.name == op.name):
            return None
        return definition

    # ---- Control flow ----

    @staticmethod
    def inner_scope(block: QuantumCircuit, qubits, clbits, top_level=False) -> _Scope:
        # A block's bits stand, in order, for the bits its instruction is applied to.
        return _Scope({q: qubits[i] for i, q in enumerate(block.qubits)},
                      {c: clbits[i] for i, c in enumerate(block.clbits)}, top_level)

    def block(self, block: QuantumCircuit, qubits, clbits, out):
        body = _core.Circuit(out.num_qubits())
        self.translate(block, body, self.inner_scope(block, qubits, clbits))
        return body

    def condition(self, cond, scope: _Scope) -> Tuple[List[int], int]:
        """The condition as (classical bits, least significant first; value)."""
        if isinstance(cond, tuple):
            target, value = cond
            return self.target_bits(target, scope), int(value)
        if isinstance(cond, _expr.Var):
            return self.target_bits(cond.var, scope), 1
        if isinstance(cond, _expr.Unary) and cond.op in (_expr.Unary.Op.LOGIC_NOT, _expr.Unary.Op.BIT_NOT) \
                and isinstance(cond.operand, _expr.Var) and isinstance(cond.operand.var, Clbit):
            return self.target_bits(cond.operand.var, scope), 0
        if isinstance(cond, _expr.Binary) and cond.op == _expr.Binary.Op.EQUAL:
            left, right = cond.left, cond.right
            if isinstance(left, _expr.Value):
                left, right = right, left
            if isinstance(left, _expr.Cast):
                left = left.operand
            if isinstance(right, _expr.Cast):
                right = right.operand
            if isinstance(left, _expr.Var) and isinstance(right, _expr.Value):
                return self.target_bits(left.var, scope), int(right.value)
        raise ValueError(f"from_qiskit: condition {cond} is not supported (use a bit, a register or reg == value)")

    @staticmethod
    def target_bits(target, scope: _Scope) -> List[int]:
        try:
            if isinstance(target, Clbit):
                return [scope.clbits[target]]
            if isinstance(target, ClassicalRegister):
                return [scope.clbits[b] for b in target]
        except KeyError as exc:
            raise ValueError(f"from_qiskit: condition names a bit outside its block: {target}") from exc
        raise ValueError(f"from_qiskit: unsupported condition target {target}")

    def switch_target(self, target, scope: _Scope) -> List[int]:
        if isinstance(target, _expr.Var):
            target = target.var
        elif isinstance(target, _expr.Cast) and isinstance(target.operand, _expr.Var):
            target = target.operand.var
        return self.target_bits(target, scope)

    def for_loop(self, op: ForLoopOp, qubits, clbits, out, scope: _Scope) -> None:
        indexset, loop_parameter, body = op.params
        values = list(indexset)
        if loop_parameter is None or loop_parameter not in body.parameters:
            out.add_for_loop(len(values), self.block(body, qubits, clbits, out))
            return
        # The body depends on the loop variable: one copy per value, in order.
        for v in values:
            bound = body.assign_parameters({loop_parameter: v}, inplace=False)
            self.translate(bound, out, self.inner_scope(bound, qubits, clbits, top_level=scope.top_level))

    def switch(self, op: SwitchCaseOp, qubits, clbits, out, scope: _Scope) -> None:
        cbits = self.switch_target(op.target, scope)
        cases = []
        default = None
        for values, block in op.cases_specifier():
            body = self.block(block, qubits, clbits, out)
            for v in values:
                if v is CASE_DEFAULT:
                    default = body
                else:
                    cases.append((int(v), body))
        if default is not None:
            cases.append((None, default))
        out.add_switch(cbits, cases)


# ---------------------------------------------------------------------------
# velmora -> Qiskit


def to_qiskit(circuit: "_core.Circuit") -> QuantumCircuit:
    """The velmora ``circuit`` as a Qiskit ``QuantumCircuit``.

    Qubits form register ``q`` and classical bits register ``c`` (when there are any);
    a condition over other bit lists gets an alias register of those bits. Noise channels
    have no Qiskit circuit form and are refused; while loops lose their iteration bound.
    """
    tree = circuit.instruction_tree()
    n_cbits = _max_cbit(tree) + 1
    qreg = QuantumRegister(circuit.num_qubits(), "q")
    regs = [qreg]
    creg = ClassicalRegister(n_cbits, "c") if n_cbits > 0 else None
    if creg is not None:
        regs.append(creg)
    qc = QuantumCircuit(*regs, global_phase=circuit.global_phase)
    _Emitter(qc, creg).emit(tree)
    return qc


def _max_cbit(tree) -> int:
    top = -1
    for node in tree:
        kind = node[0]
        if kind == "measure":
            top = max(top, int(node[2][0]))
        elif kind == "measure_all":
            top = max(top, len(node[1]) - 1)
        elif kind in ("c_if", "if_else", "while", "switch"):
            top = max([top, *node[1]])
            if kind == "switch":
                bodies = [b for _, b in node[2]]
            elif kind == "if_else":
                bodies = [node[3], node[4] or []]
            else:
                bodies = [node[3]]
            for b in bodies:
                top = max(top, _max_cbit(b))
        elif kind == "for":
            top = max(top, _max_cbit(node[2]))
    return top


class _Emitter:
    _GATES = {
        "h": "h", "x": "x", "y": "y", "z": "z", "s": "s", "sdg": "sdg", "t": "t", "tdg": "tdg",
        "sx": "sx", "sxdg": "sxdg", "id": "id", "rx": "rx", "ry": "ry", "rz": "rz", "p": "p", "u": "u",
        "cx": "cx", "cz": "cz", "cy": "cy", "ch": "ch", "crx": "crx", "cry": "cry", "crz": "crz",
        "cp": "cp", "cu": "cu", "swap": "swap", "ccx": "ccx", "cswap": "cswap",
    }

    def __init__(self, qc: QuantumCircuit, creg: Optional[ClassicalRegister]):
        self.qc = qc
        self.creg = creg
        self.aliases: Dict[Tuple[int, ...], ClassicalRegister] = {}

    def emit(self, tree) -> None:
        qc = self.qc
        for node in tree:
            kind = node[0]
            if kind in self._GATES:
                getattr(qc, self._GATES[kind])(*node[2], *node[1])
            elif kind == "u2":
                qc.append(_lib.U2Gate(*node[2]), [node[1][0]])
            elif kind == "cu3":
                qc.append(_lib.CU3Gate(*node[2]), node[1])
            elif kind == "measure":
                qc.measure(node[1][0], int(node[2][0]))
            elif kind == "measure_all":
                for q in node[1]:
                    qc.measure(q, q)
            elif kind == "reset":
                qc.reset(node[1][0])
            elif kind == "noise":
                raise ValueError(f"to_qiskit: noise channels ({node[3]!r}) have no Qiskit circuit form")
            elif kind in ("c_if", "if_else"):
                else_tree = node[4] if kind == "if_else" else None
                with qc.if_test(self.condition(node[1], node[2])) as otherwise:
                    self.emit(node[3])
                if else_tree is not None:
                    with otherwise:
                        self.emit(else_tree)
            elif kind == "while":
                with qc.while_loop(self.condition(node[1], node[2])):
                    self.emit(node[3])
            elif kind == "for":
                with qc.for_loop(range(node[1])):
                    self.emit(node[2])
            elif kind == "switch":
                self.switch(node[1], node[2])
            else:  # pragma: no cover - the tree has no other kinds
                raise ValueError(f"to_qiskit: unknown instruction {kind!r}")

    def target(self, cbits: Sequence[int]):
        if len(cbits) == 1:
            return self.qc.clbits[cbits[0]]
        key = tuple(cbits)
        if self.creg is not None and key == tuple(range(self.creg.size)):
            return self.creg
        if key not in self.aliases:
            alias = ClassicalRegister(name=f"c{len(self.aliases)}_cond", bits=[self.qc.clbits[i] for i in cbits])
            self.qc.add_register(alias)
            self.aliases[key] = alias
        return self.aliases[key]

    def condition(self, cbits: Sequence[int], value: int):
        if not cbits:
            raise ValueError("to_qiskit: a condition over no classical bits has no Qiskit form")
        return (self.target(cbits), value)

    def switch(self, cbits, cases) -> None:
        target = self.target(cbits)
        width = len(cbits)
        seen = set()
        default = None
        labelled = []
        for label, body in cases:
            if label is None:
                default = body  # the last unlabelled case is the one taken
            elif label not in seen and label < (1 << width):
                # Only the first case of a label can be taken; labels the bits cannot
                # reach never match.
                seen.add(label)
                labelled.append((label, body))
        with self.qc.switch(target) as case:
            for label, body in labelled:
                with case(bool(label) if width == 1 else label):
                    self.emit(body)
            if default is not None:
                with case(case.DEFAULT):
                    self.emit(default)
