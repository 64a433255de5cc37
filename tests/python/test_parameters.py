"""Circuit parameters: builders, bind, export, refusals, and the OpenQASM 3 input round trip."""

import math

import numpy as np
import pytest

from velmora import Circuit, Parameter, ParameterExpression, run
from helpers import exact

theta, phi = Parameter("theta"), Parameter("phi")


def parameterised():
    qc = Circuit(2)
    qc.h(0)
    qc.rx(2 * theta + 0.1, 0)
    qc.cu(theta, phi - 0.5, -phi, 0.25, 0, 1)
    qc.cp(theta / 4 - phi, 1, 0)
    qc.measure_all()
    return qc


def numeric(t, p):
    qc = Circuit(2)
    qc.h(0)
    qc.rx(0.1 + 2 * t, 0)
    qc.cu(t, -0.5 + p, -p, 0.25, 0, 1)
    qc.cp(0.25 * t + -1.0 * p, 1, 0)
    qc.measure_all()
    return qc


def test_expressions_are_affine_and_named():
    e = 2 * theta + 0.1 - phi / 2
    assert str(e) == "2*theta - 0.5*phi + 0.1"
    assert e.parameters == (theta, phi)
    assert e.bind({"theta": 1.0}).bind({phi: 2.0}) == pytest.approx(1.1)
    assert Parameter("theta") == theta and hash(Parameter("theta")) == hash(theta)
    assert (theta - theta) == 0.0
    with pytest.raises(TypeError, match=exact("parameter expressions are affine: cannot multiply (theta) by (phi)")):
        theta * phi
    for bad in ["2x", "pi", "input", "θ", ""]:
        with pytest.raises(ValueError, match="must be an ASCII identifier"):
            Parameter(bad)


def test_parameters_property_bind_and_instructions():
    qc = parameterised()
    assert [p.name for p in qc.parameters] == ["theta", "phi"]
    ops = qc.instructions()
    assert ops[1] == ("rx", [0], [2 * theta + 0.1])
    assert isinstance(ops[2][2][1], ParameterExpression) and ops[2][2][3] == 0.25
    half = qc.bind({"theta": 0.3})
    assert [p.name for p in half.parameters] == ["phi"]
    assert qc.parameters == [theta, phi]  # bind returns a new circuit
    full = half.bind({phi: -0.7})
    assert full.parameters == [] and full.instructions() == numeric(0.3, -0.7).instructions()


def test_bound_circuit_runs_like_the_numeric_one():
    bound = parameterised().bind({"theta": 0.37, "phi": 1.3})
    a = run(bound, shots=200, seed=5)
    b = run(numeric(0.37, 1.3), shots=200, seed=5)
    np.testing.assert_allclose(a.statevector(), b.statevector(), atol=1e-15)
    assert a.counts() == b.counts()


def test_parameters_reach_nested_bodies():
    body = Circuit(2)
    body.ry(phi, 1)
    qc = Circuit(2)
    qc.rx(theta, 0)
    qc.measure(0, 0)
    qc.add_if_else([0], 1, body)
    qc.rz(theta, 1)
    qc.c_if_last([0], 0)
    assert [p.name for p in qc.parameters] == ["theta", "phi"]
    assert qc.bind({"theta": 1.0, "phi": 2.0}).parameters == []


@pytest.mark.parametrize("call,message", [
    (lambda qc: run(qc), "run: the circuit has unbound parameters (theta, phi); bind them with Circuit.bind({...})"),
    (lambda qc: qc.transpile(),
     "transpile: the circuit has unbound parameters (theta, phi); bind them with Circuit.bind({...})"),
    (lambda qc: qc.to_qasm("2.0"), "to_qasm: OpenQASM 2.0 has no input parameters (unbound: theta, phi); bind "
                                   "them with Circuit.bind({...}) or use to_qasm(\"3.0\")"),
    (lambda qc: qc.bind({"zeta": 1.0}), 'bind: the circuit has no parameter "zeta"'),
    (lambda qc: qc.bind({"theta": math.nan}), 'bind: the value of parameter "theta" must be finite (got nan)'),
])
def test_refusals(call, message):
    with pytest.raises(ValueError, match=exact(message)):
        call(parameterised())


def test_non_numbers_keep_the_old_type_error():
    qc = Circuit(1)
    with pytest.raises(TypeError, match=exact("argument 'theta': must be real number, not str")):
        qc.rx("theta", 0)
    with pytest.raises(TypeError, match=exact("bind: keys are parameter names or Parameter objects, got int")):
        parameterised().bind({1: 0.5})


def test_qasm3_export_declares_inputs_and_reads_back():
    qc = parameterised()
    text = qc.to_qasm("3.0")
    assert text.splitlines()[:6] == [
        "OPENQASM 3.0;", 'include "stdgates.inc";', "input float[64] theta;", "input float[64] phi;",
        "qubit[2] q;", "bit[2] c;"]
    assert "rx(2*theta + 0.1) q[0];" in text
    assert "cu(theta,phi - 0.5,-phi,0.25) q[0],q[1];" in text
    back = Circuit.from_qasm(text)
    assert [p.name for p in back.parameters] == ["theta", "phi"]
    values = {"theta": 0.37, "phi": 1.3}
    np.testing.assert_allclose(run(back.bind(values), shots=0).statevector(),
                               run(qc.bind(values), shots=0).statevector(), atol=1e-12)


def test_reader_refuses_non_affine_input_use():
    text = 'OPENQASM 3.0;\ninclude "stdgates.inc";\ninput float[64] a;\nqubit[1] q;\nrx(sin(a)) q[0];\n'
    with pytest.raises(ValueError, match="input parameter a is used in a non-affine expression"):
        Circuit.from_qasm(text)
