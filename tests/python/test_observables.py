"""Expectation values of Pauli observables against a dense NumPy reference, on every backend."""

import numpy as np
import pytest

from velmora import Circuit, Observable, Pauli, run
from helpers import exact

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.diag([1.0, -1.0]).astype(complex),
}


def dense_pauli(label):
    """Kronecker product in label order: the leftmost letter is the most significant qubit."""
    out = np.ones((1, 1), dtype=complex)
    for letter in label:
        out = np.kron(out, PAULI[letter])
    return out


def dense_observable(terms, n):
    return sum(c * dense_pauli(label.rjust(n, "I")) for label, c in terms)


def random_circuit(n, depth, rng):
    qc = Circuit(n)
    for _ in range(depth):
        for q in range(n):
            getattr(qc, ["rx", "ry", "rz"][rng.integers(3)])(float(rng.uniform(-np.pi, np.pi)), q)
        for q in range(int(rng.integers(2)), n - 1, 2):
            qc.cx(q, q + 1)
    qc.u(0.3, 1.1, -0.4, n - 1)
    return qc


N = 5
TERMS = [
    [("ZZIII", 1.0)],
    [("XYZIX", 0.7), ("IIYYI", -1.3), ("IIIII", 0.25)],
    [("YIIIY", 2.0), ("XIIIX", 0.5), ("ZIIIZ", -0.5)],
    [("IXIXI", 1.0), ("IYIYI", 1.0)],
]


@pytest.fixture(scope="module")
def circuit():
    return random_circuit(N, 3, np.random.default_rng(11))


@pytest.mark.parametrize("backend,precision,tol", [
    ("statevector", "f64", 1e-12), ("statevector", "f32", 1e-5),
    ("density_matrix", "f64", 1e-12), ("density_matrix", "f32", 1e-5), ("mps", "f64", 1e-12)])
def test_every_backend_matches_dense_reference(circuit, backend, precision, tol):
    result = run(circuit, shots=0, backend=backend, precision=precision,
                 observables=[Observable(t) for t in TERMS])
    if backend == "density_matrix":
        rho = result.density_matrix().astype(complex)
        want = [np.trace(rho @ dense_observable(t, N)).real for t in TERMS]
    else:
        psi = result.statevector().astype(complex)
        want = [np.vdot(psi, dense_observable(t, N) @ psi).real for t in TERMS]
    assert result.expectation_values.dtype == np.float64
    np.testing.assert_allclose(result.expectation_values, want, atol=tol, rtol=0)
    # One observable at a time gives the same numbers as the grouped pass.
    np.testing.assert_allclose([result.expectation(Observable(t)) for t in TERMS], want, atol=tol, rtol=0)


def test_input_forms_agree(circuit):
    result = run(circuit, shots=0)
    psi = result.statevector()
    want = np.vdot(psi, (0.5 * dense_pauli("IIZIX") - 2.0 * dense_pauli("YIIII")) @ psi).real
    forms = [
        [("IIZIX", 0.5), ("YIIII", -2.0)],
        [({0: "X", 2: "Z"}, 0.5), ({4: "Y"}, -2.0)],
        0.5 * Pauli("ZIX") - 2 * Pauli({4: "Y"}),
        Observable("ZIX") * 0.5 + Pauli("YIIII", -2.0),
    ]
    for form in forms:
        assert result.expectation(form) == pytest.approx(want, abs=1e-12)
    assert result.expectation("X") == pytest.approx(result.expectation({0: "X"}), abs=0)
    assert result.expectation("IIIII") == pytest.approx(1.0, abs=1e-12)
    assert result.expectations(["Z", "ZI"]).shape == (2,)


def test_bit_order_matches_count_keys():
    qc = Circuit(3)
    qc.x(0)
    qc.measure_all()
    result = run(qc, shots=10, seed=1, observables=["IIZ", "ZII"])
    assert result.counts() == {"001": 10}
    assert list(result.expectation_values) == [-1.0, 1.0]
    assert run(qc, shots=10).expectation_values is None


def test_mps_hundred_qubit_ghz_without_dense_vector():
    n = 100
    qc = Circuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    result = run(qc, shots=1, seed=3, backend="mps", max_bond_dim=4,
                 observables=[{0: "Z", 99: "Z"}, {q: "X" for q in range(n)}, {50: "Z"}, {q: ("Y" if q < 2 else "X") for q in range(n)}])
    np.testing.assert_allclose(result.expectation_values, [1.0, 1.0, 0.0, -1.0], atol=1e-12)


@pytest.mark.parametrize("spec,error,message", [
    ("ZQ", ValueError, "Pauli string 'ZQ' has letters other than I, X, Y, Z: 'Q'"),
    ("", ValueError, 'a Pauli string needs at least one letter (use "I" for the identity)'),
    ({0: "W"}, ValueError, "Pauli mapping letter for qubit 0 must be one of I, X, Y, Z, got 'W'"),
    ({-1: "Z"}, ValueError, "Pauli mapping has a negative qubit index -1"),
    ([("ZZ", 1j)], ValueError, "observable coefficients must be real, got 1j"),
    ([("ZZ", float("nan"))], ValueError, "observable coefficients must be finite, got nan"),
    ([], ValueError, "an observable needs at least one term"),
    (3, TypeError, "an observable is a Pauli string such as \"ZZI\", a mapping {qubit: letter}, a list of "
                   "(string, coefficient) pairs, a Pauli or an Observable; got int"),
    ("ZIIIII", ValueError, "observable acts on qubit 5 but the result has 5 qubits"),
])
def test_refusals(circuit, spec, error, message):
    result = run(circuit, shots=0)
    with pytest.raises(error, match=exact(message)):
        result.expectation(spec)


def test_run_refuses_a_single_observable_and_records_once(circuit):
    with pytest.raises(TypeError, match="observables= takes a list"):
        run(circuit, shots=0, observables="ZZ")
    result = run(circuit, shots=0, observables=["Z"])
    with pytest.raises(ValueError, match=exact("expectation values are already recorded on this result")):
        result._record_expectation_values(["Z"])
