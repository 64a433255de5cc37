"""Adjoint gradients against central finite differences and parameter shift on random rotation circuits."""

import numpy as np
import pytest

import velmora
from velmora import Circuit, Parameter, run
from helpers import exact

ONE_ANGLE = ["rx", "ry", "rz", "p"]
CONTROLLED = ["crx", "cry", "crz", "cp"]


def random_circuit(n, n_params, n_gates, rng):
    ps = [Parameter(f"p{i}") for i in range(n_params)]

    def angle():
        return float(rng.uniform(-2, 2)) * ps[rng.integers(n_params)] + float(rng.uniform(-1, 1))

    qc = Circuit(n)
    for k in range(n_gates):
        a, b = (int(x) for x in rng.permutation(n)[:2])
        kind = (ONE_ANGLE + CONTROLLED + ["u", "u2", "cu3", "cu"])[k % 12]
        if kind in ONE_ANGLE:
            getattr(qc, kind)(angle(), a)
        elif kind in CONTROLLED:
            getattr(qc, kind)(angle(), a, b)
        elif kind == "u":
            qc.u(angle(), angle(), 0.3, a)
        elif kind == "u2":
            qc.u2(angle(), angle(), a)
        elif kind == "cu3":
            qc.cu3(angle(), 0.2, angle(), a, b)
        else:
            qc.cu(angle(), angle(), -0.4, angle(), a, b)
        qc.cx(b, a)
    qc.measure_all()
    return qc, ps


OBS = [("XZIY", 0.7), ("ZZII", -0.4), ("IIIX", 1.1), ("IIII", 0.3)]


@pytest.mark.parametrize("seed", [1, 2])
def test_adjoint_matches_parameter_shift_and_finite_differences(seed):
    rng = np.random.default_rng(seed)
    qc, ps = random_circuit(4, 6, 30, rng)
    values = {p.name: float(rng.uniform(-3, 3)) for p in ps}
    adjoint = velmora.gradient(qc, OBS, values)
    shift = velmora.gradient(qc, OBS, values, method="parameter-shift")
    assert list(adjoint) == [p.name for p in qc.parameters]

    def energy(v):
        return run(qc.bind(v), shots=0).expectation(OBS)

    h = 1e-5
    for name in values:
        up, down = dict(values), dict(values)
        up[name] += h
        down[name] -= h
        assert adjoint[name] == pytest.approx((energy(up) - energy(down)) / (2 * h), abs=1e-6)
        assert adjoint[name] == pytest.approx(shift[name], abs=1e-10)
    value, grads = velmora.value_and_gradient(qc, OBS, values)
    assert value == pytest.approx(energy(values), abs=1e-12) and grads == adjoint


def test_shared_parameter_collects_every_use():
    theta = Parameter("theta")
    qc = Circuit(1)
    qc.rx(theta, 0)
    qc.rx(theta, 0)
    # <Z> = cos(2 theta), derivative -2 sin(2 theta).
    assert velmora.gradient(qc, "Z", {theta: 0.3})["theta"] == pytest.approx(-2 * np.sin(0.6), abs=1e-12)


@pytest.mark.parametrize("build,args,message", [
    (lambda qc: qc.reset(0), ({"a": 0.1}, "adjoint"),
     "gradient: the circuit may hold only gates and measurements (found Reset { qubit: 0 })"),
    (lambda qc: None, ({}, "adjoint"), "gradient: no value for parameters a"),
    (lambda qc: None, ({"a": 1.0, "b": 2.0}, "adjoint"), "gradient: the circuit has no parameter 'b'"),
    (lambda qc: None, ({"a": 1.0}, "backprop"),
     "gradient: method must be 'adjoint' or 'parameter-shift', got 'backprop'"),
])
def test_refusals(build, args, message):
    qc = Circuit(1)
    qc.ry(Parameter("a"), 0)
    build(qc)
    values, method = args
    with pytest.raises(ValueError, match=exact(message)):
        velmora.gradient(qc, "Z", values, method=method)


def test_vqe_example_converges_to_the_exact_ground_energy(capsys):
    import runpy
    from pathlib import Path

    example = Path(__file__).resolve().parents[2] / "examples" / "vqe_h2.py"
    runpy.run_path(str(example), run_name="__main__")
    lines = dict(line.split(":", 1) for line in capsys.readouterr().out.splitlines())
    vqe = float(lines["VQE energy"].split()[0])
    assert vqe == pytest.approx(float(lines["exact ground"].split()[0]), abs=1e-9)
    assert vqe == pytest.approx(-1.857275030202, abs=1e-9)
