"""Exact outcome distributions of dynamic Qiskit circuits, by following every measurement branch.

An independent reference for the tests: Qiskit's Statevector applies the gates; this module
splits the state at each measurement and reset, and walks if/while/for/switch per branch.
"""

import numpy as np
from qiskit.circuit import ClassicalRegister, Clbit, ForLoopOp, IfElseOp, SwitchCaseOp, WhileLoopOp
from qiskit.circuit.controlflow import CASE_DEFAULT
from qiskit.quantum_info import Statevector

# Branches less likely than this are dropped (a while loop's tail, for instance); far below
# what the sampling tests can see.
_NEGLIGIBLE = 1e-9


class _Branch:
    def __init__(self, weight, state, bits):
        self.weight = weight
        self.state = state
        self.bits = bits


def exact_distribution(qc, max_while_iters=1024):
    """{key: probability} over the classical bits, keys written clbit n-1 first."""
    start = _Branch(1.0, Statevector.from_int(0, 2**qc.num_qubits), [0] * qc.num_clbits)
    qubits = {q: i for i, q in enumerate(qc.qubits)}
    clbits = {c: i for i, c in enumerate(qc.clbits)}
    out = {}
    for b in _run(qc, [start], qubits, clbits, max_while_iters):
        key = "".join(str(v) for v in reversed(b.bits))
        out[key] = out.get(key, 0.0) + b.weight
    return out


def _split(branch, qubit):
    """(outcome, branch after it) for both outcomes of measuring `qubit`."""
    data = branch.state.data
    ones = (np.arange(data.size) >> qubit) & 1 == 1
    for outcome, mask in ((0, ~ones), (1, ones)):
        p = float(np.sum(np.abs(data[mask]) ** 2))
        if p * branch.weight < _NEGLIGIBLE:
            continue
        projected = np.where(mask, data, 0) / np.sqrt(p)
        yield outcome, _Branch(branch.weight * p, Statevector(projected), list(branch.bits))


def _value(branch, target, clbits):
    if isinstance(target, Clbit):
        return branch.bits[clbits[target]]
    assert isinstance(target, ClassicalRegister)
    return sum(branch.bits[clbits[b]] << k for k, b in enumerate(target))


def _holds(branch, condition, clbits):
    target, value = condition
    return _value(branch, target, clbits) == int(value)


def _inner(block, qargs, cargs):
    return {q: qargs[i] for i, q in enumerate(block.qubits)}, {c: cargs[i] for i, c in enumerate(block.clbits)}


def _run(circuit, branches, qubits, clbits, max_iters):
    for inst in circuit.data:
        op = inst.operation
        qs = [qubits[q] for q in inst.qubits]
        cs = [clbits[c] for c in inst.clbits]
        if op.name == "barrier":
            continue
        if op.name == "measure":
            new = []
            for b in branches:
                for outcome, child in _split(b, qs[0]):
                    child.bits[cs[0]] = outcome
                    new.append(child)
            branches = new
        elif op.name == "reset":
            new = []
            for b in branches:
                for outcome, child in _split(b, qs[0]):
                    if outcome:
                        child.state = child.state.evolve(np.array([[0, 1], [1, 0]]), [qs[0]])
                    new.append(child)
            branches = new
        elif isinstance(op, IfElseOp):
            true_body, false_body = op.params
            new = []
            for b in branches:
                body = true_body if _holds(b, op.condition, clbits) else false_body
                if body is None:
                    new.append(b)
                else:
                    new.extend(_run(body, [b], *_inner(body, qs, cs), max_iters))
            branches = new
        elif isinstance(op, WhileLoopOp):
            body = op.params[0]
            done, pending = [], branches
            for _ in range(max_iters):
                running = []
                for b in pending:
                    if _holds(b, op.condition, clbits):
                        running.append(b)
                    else:
                        done.append(b)
                pending = _run(body, running, *_inner(body, qs, cs), max_iters) if running else []
                if not pending:
                    break
            branches = done + pending
        elif isinstance(op, ForLoopOp):
            indexset, parameter, body = op.params
            for v in indexset:
                bound = body.assign_parameters({parameter: v}) if parameter in body.parameters else body
                branches = _run(bound, branches, *_inner(bound, qs, cs), max_iters)
        elif isinstance(op, SwitchCaseOp):
            cases = list(op.cases_specifier())
            new = []
            for b in branches:
                v = _value(b, op.target, clbits)
                chosen = None
                for values, body in cases:
                    if any(x is not CASE_DEFAULT and int(x) == v for x in values):
                        chosen = body
                        break
                if chosen is None:
                    chosen = next((body for values, body in cases if CASE_DEFAULT in values), None)
                if chosen is None:
                    new.append(b)
                else:
                    new.extend(_run(chosen, [b], *_inner(chosen, qs, cs), max_iters))
            branches = new
        else:
            for b in branches:
                b.state = b.state.evolve(op, qs)
    return branches
