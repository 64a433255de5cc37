"""The PennyLane device "velmora.qubit": against default.qubit, and through PennyLane's own device tests."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

qml = pytest.importorskip("pennylane")
from pennylane import numpy as pnp  # noqa: E402

from velmora.pennylane import VelmoraQubit  # noqa: E402
from velmora.pennylane import _device as device_module  # noqa: E402
from helpers import import_without  # noqa: E402


def layered(weights, state):
    """A circuit touching state preparation, native gates and gates PennyLane must decompose."""
    qml.StatePrep(state, wires=[0, 1])
    qml.RX(weights[0], wires=0)
    qml.CNOT(wires=[0, 2])
    qml.Rot(weights[1], weights[2], 0.3, wires=1)
    qml.IsingXX(weights[0] * 0.5, wires=[1, 2])
    qml.CRY(weights[2], wires=[2, 0])
    qml.adjoint(qml.S(1))
    qml.QFT(wires=[0, 1, 2])
    qml.Toffoli(wires=[1, 0, 2])
    qml.U3(0.2, weights[1], -0.4, wires=2)


STATE = np.array([0.6, 0.0, 0.48j, 0.64])
WEIGHTS = pnp.array([0.4, -1.1, 0.7], requires_grad=True)


def both(measure, **kwargs):
    """The same QNode on velmora.qubit and on default.qubit."""

    def circuit(weights):
        layered(weights, STATE)
        return measure()

    return (qml.QNode(circuit, qml.device("velmora.qubit", wires=3, seed=1), **kwargs),
            qml.QNode(circuit, qml.device("default.qubit", wires=3), **kwargs))


def test_found_through_the_plugin_entry_point():
    dev = qml.device("velmora.qubit", wires=2)
    assert isinstance(dev, VelmoraQubit) and dev.name == "velmora.qubit"


@pytest.mark.parametrize("measure", [
    lambda: qml.expval(qml.PauliZ(0) @ qml.PauliX(2)),
    lambda: (qml.var(qml.PauliY(1)), qml.probs(wires=[2, 0])),
    lambda: qml.expval(qml.Hamiltonian([0.5, -1.5], [qml.PauliX(0) @ qml.PauliY(1), qml.Hermitian(np.diag([1, 3]), 2)])),
    lambda: qml.state(),
], ids=["tensor", "var_probs", "hamiltonian", "state"])
def test_exact_results_match_default_qubit(measure):
    ours, ref = both(measure)
    got, expected = ours(WEIGHTS), ref(WEIGHTS)
    if not isinstance(expected, tuple):
        got, expected = (got,), (expected,)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-10)


def test_parameter_shift_gradient_matches_backprop():
    ours, ref = both(lambda: qml.expval(qml.PauliZ(0) @ qml.PauliZ(1)))
    ours = qml.QNode(ours.func, ours.device, diff_method="parameter-shift")
    ref = qml.QNode(ref.func, ref.device, diff_method="backprop")
    np.testing.assert_allclose(qml.grad(ours)(WEIGHTS), qml.grad(ref)(WEIGHTS), rtol=0, atol=1e-9)

def random_layers(weights, fixed):
    """A small random circuit: every velmora gate the adjoint method differentiates, in
    trainable and non-trainable slots, between entangling gates."""
    qml.Hadamard(0)
    qml.RX(weights[0], wires=0)
    qml.RY(weights[1], wires=1)
    qml.CNOT(wires=[0, 1])
    qml.RZ(weights[2], wires=2)
    qml.CRX(weights[3], wires=[1, 2])
    qml.PhaseShift(weights[4], wires=0)
    qml.CRY(weights[5], wires=[0, 2])
    qml.U3(weights[6], fixed[0], weights[7], wires=1)
    qml.ControlledPhaseShift(weights[8], wires=[2, 1])
    qml.CRZ(weights[9], wires=[1, 0])
    qml.Rot(weights[10], weights[11], fixed[1], wires=2)  # decomposed before the device sees it
    qml.U2(weights[12], weights[13], wires=0)


# Measurements as tuples, so that every result stacks into one array for qml.jacobian.
@pytest.mark.parametrize("measure", [
    lambda: (qml.expval(qml.PauliZ(0) @ qml.PauliY(1) @ qml.PauliX(2)),),
    lambda: (qml.expval(qml.Hamiltonian([0.5, -1.5, 0.25], [qml.PauliX(0) @ qml.PauliY(1), qml.PauliZ(2),
                                                            qml.Identity(0)])),),
    lambda: (qml.expval(qml.PauliZ(1)), qml.expval(qml.PauliX(0) @ qml.PauliX(2))),
    lambda: (qml.expval(qml.Hermitian(np.diag([1.0, 3.0]), 2)),),  # no Pauli form: parameter shift on the device
    lambda: (qml.expval(qml.PauliZ(1)), qml.probs(wires=[0])),
], ids=["word", "hamiltonian", "two_expvals", "hermitian_fallback", "probs_fallback"])
@pytest.mark.parametrize("diff_method", ["adjoint", "device"])
def test_device_gradient_matches_parameter_shift(measure, diff_method):
    rng = np.random.default_rng(17)
    weights = pnp.array(rng.uniform(-np.pi, np.pi, 14), requires_grad=True)
    fixed = pnp.array(rng.uniform(-np.pi, np.pi, 2), requires_grad=False)

    def circuit(w, f):
        random_layers(w, f)
        return measure()

    ours = qml.QNode(circuit, qml.device("velmora.qubit", wires=3), diff_method=diff_method)
    ref = qml.QNode(circuit, qml.device("default.qubit", wires=3), diff_method="parameter-shift")
    np.testing.assert_allclose(pnp.hstack(ours(weights, fixed)), pnp.hstack(ref(weights, fixed)), rtol=0, atol=1e-10)
    got, expected = (qml.jacobian(lambda w, f, node=node: pnp.hstack(node(w, f)))(weights, fixed)
                     for node in (ours, ref))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)


def test_device_gradient_single_parameter_and_adjoint_path_taken(mocker):
    dev = qml.device("velmora.qubit", wires=1)
    spy = mocker.spy(device_module, "value_and_gradient")

    @qml.qnode(dev, diff_method="adjoint")
    def circuit(x):
        qml.RX(x, wires=0)
        return qml.expval(qml.PauliZ(0))

    x = pnp.array(0.3, requires_grad=True)
    assert qml.grad(circuit)(x) == pytest.approx(-np.sin(0.3), abs=1e-12)
    assert spy.call_count == 1



def sampled(seed, shots, measure, wires=3):
    dev = qml.device("velmora.qubit", wires=wires, seed=seed)

    @qml.set_shots(shots=shots)
    @qml.qnode(dev)
    def circuit():
        layered(WEIGHTS, STATE)
        return measure()

    return circuit()


def test_samples_follow_the_seed_and_the_exact_distribution():
    a = sampled(5, 200, lambda: qml.sample(wires=[0, 1, 2]))
    b = sampled(5, 200, lambda: qml.sample(wires=[0, 1, 2]))
    c = sampled(6, 200, lambda: qml.sample(wires=[0, 1, 2]))
    assert a.shape == (200, 3)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    shots = 20000
    counts = sampled(1, shots, lambda: qml.counts(wires=[0, 1, 2]))
    exact = both(lambda: qml.probs(wires=[0, 1, 2]))[1](WEIGHTS)
    for k, p in enumerate(exact):
        got = counts.get(format(k, "03b"), 0) / shots
        assert abs(got - p) <= 5 * np.sqrt(p * (1 - p) / shots) + 1e-12


def test_shot_vectors_and_rotated_bases():
    # Non-commuting observables are split into separate runs; each basis change is
    # executed by velmora before sampling.
    measure = lambda: (qml.expval(qml.PauliX(0)), qml.expval(qml.PauliY(0) @ qml.PauliZ(1)))  # noqa: E731
    partitions = sampled(2, [3000, 3000, 4000], measure)
    exact = both(measure)[1](WEIGHTS)
    assert len(partitions) == 3
    for part, n in zip(partitions, (3000, 3000, 4000)):
        assert len(part) == 2
        for value, e in zip(part, exact):
            assert abs(value - e) <= 5 / np.sqrt(n)


def test_wire_labels_and_missing_library_message():
    dev = qml.device("velmora.qubit", wires=["a", "b"])

    @qml.qnode(dev)
    def bell():
        qml.Hadamard("b")
        qml.CNOT(["b", "a"])
        return qml.probs(wires=["a"]), qml.expval(qml.PauliZ("a") @ qml.PauliZ("b"))

    probs, zz = bell()
    np.testing.assert_allclose(probs, [0.5, 0.5], atol=1e-12)
    assert zz == pytest.approx(1.0, abs=1e-12)
    assert "pip install velmora[pennylane]" in import_without("pennylane", "import velmora.pennylane")


# PennyLane's device test suite, for what the device supports (--skip-ops turns an
# operation the device neither runs nor can decompose into a skip). Deselected: custom
# measurement classes (the device accepts PennyLane's own measurement types only) and
# Select under graph decomposition, which allocates wires dynamically.
_DESELECT = [
    "test_measurements.py::TestStateMeasurement::test_custom_state_measurement",
    "test_measurements.py::TestSampleMeasurement::test_custom_sample_measurement",
    "test_templates.py::TestTemplates::test_Select",
]


# Exact mode runs without reruns; with shots, flaky may rerun a statistical test.
@pytest.mark.parametrize("mode", [["-p", "no:flaky"], ["--shots=10000", "test_measurements.py", "test_gates.py"]],
                         ids=["analytic", "shots"])
def test_pennylane_device_suite(mode):
    pytest.importorskip("flaky")
    pytest.importorskip("pytest_mock")
    suite = os.path.dirname(__import__("pennylane.devices.tests", fromlist=["x"]).__file__)
    files = [os.path.join(suite, f) for f in mode if f.endswith(".py")] or [suite]
    options = [a for a in mode if not a.endswith(".py")]
    deselect = [arg for d in _DESELECT for arg in ("--deselect", d)]
    cmd = [sys.executable, "-m", "pytest", *files, "--device=velmora.qubit", "--skip-ops", "-q", "-p",
           "no:cacheprovider", "-W", "ignore", *options, *deselect]
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=suite)
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert re.search(r"\d+ passed", summary) and not re.search(r"\d+ (failed|error)", summary), summary
