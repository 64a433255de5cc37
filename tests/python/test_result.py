import gc

import numpy as np
import pytest

from velmora import Circuit, SimulationResult, run
from helpers import exact, bell_circuit

STATEVECTOR_OF_DENSITY = "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요"
DENSITY_OF_STATEVECTOR = (
    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 backend='density_matrix' 로 실행하세요"
)

AMP = 2**-0.5


@pytest.fixture
def bell():
    return bell_circuit()


@pytest.mark.parametrize(
    "precision,complex_dtype,real_dtype",
    [("f64", np.complex128, np.float64), ("f32", np.complex64, np.float32)],
)
def test_statevector_result(bell, precision, complex_dtype, real_dtype):
    r = run(bell, 100, seed=3, precision=precision)
    assert (r.precision, r.backend) == (precision, "statevector")
    sv = r.statevector()
    assert sv.dtype == complex_dtype and sv.shape == (4,)
    np.testing.assert_allclose(sv, [AMP, 0, 0, AMP], atol=1e-6)
    probs = r.probabilities()
    assert probs.dtype == real_dtype and probs.shape == (4,)
    # Computed in the working precision from the amplitudes.
    expected = (sv.real * sv.real + sv.imag * sv.imag).astype(real_dtype)
    assert np.array_equal(probs, expected)
    assert abs(float(probs.sum(dtype=np.float64)) - 1.0) < 1e-6
    with pytest.raises(ValueError, match=exact(DENSITY_OF_STATEVECTOR)):
        r.density_matrix()
    assert r.mps_max_bond_dim is None
    assert r.mps_final_norm_sq is None
    assert r.mps_truncation_error_sum is None


@pytest.mark.parametrize("precision,complex_dtype", [("f64", np.complex128), ("f32", np.complex64)])
def test_density_result(precision, complex_dtype):
    qc = Circuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.s(1)  # a complex off-diagonal entry
    qc.measure_all()
    r = run(qc, 50, seed=3, precision=precision, backend="density_matrix")
    assert (r.precision, r.backend) == (precision, "density_matrix")
    rho = r.density_matrix()
    assert rho.dtype == complex_dtype and rho.shape == (4, 4)
    np.testing.assert_allclose(rho, rho.conj().T, atol=1e-7)
    assert abs(np.trace(rho) - 1) < 1e-6
    # Row-major: rho[i][j] is rho_ij; with S on qubit 1 the |11><00| entry is i/2.
    np.testing.assert_allclose(rho[3, 0], 0.5j, atol=1e-6)
    np.testing.assert_allclose(rho[0, 3], -0.5j, atol=1e-6)
    probs = r.probabilities()
    assert probs.dtype == np.float64  # the diagonal is float64 at both precisions
    np.testing.assert_allclose(probs, [0.5, 0, 0, 0.5], atol=1e-6)
    with pytest.raises(ValueError, match=exact(STATEVECTOR_OF_DENSITY)):
        r.statevector()
    # A refusal leaves the result usable.
    assert sum(r.counts().values()) == 50


def test_counts_is_a_new_dict_of_str_to_int(bell):
    r = run(bell, 200, seed=11)
    counts = r.counts()
    assert type(counts) is dict
    assert set(counts) <= {"00", "11"}
    assert all(type(k) is str and type(v) is int for k, v in counts.items())
    assert sum(counts.values()) == 200
    counts.clear()
    assert sum(r.counts().values()) == 200


def test_zero_shots_keeps_the_state(bell):
    r = run(bell, 0, seed=1)
    assert r.counts() == {}
    assert r.statevector().shape == (4,)


@pytest.mark.parametrize(
    "backend,accessor",
    [
        ("statevector", "statevector"),
        ("statevector", "probabilities"),
        ("density_matrix", "density_matrix"),
        ("density_matrix", "probabilities"),
    ],
)
def test_arrays_own_their_memory(bell, backend, accessor):
    r = run(bell, 10, seed=1, backend=backend)
    first = getattr(r, accessor)()
    second = getattr(r, accessor)()
    assert not np.shares_memory(first, second)
    owner = first if first.base is None else first.base
    assert owner.flags.owndata  # a NumPy allocation, not a view into the result
    assert first.flags.writeable
    expected = first.copy()
    first[...] = 0
    assert np.array_equal(getattr(r, accessor)(), expected)
    del r, second
    gc.collect()
    first[...] = expected  # still valid memory after the result is gone
    assert np.array_equal(first, expected)


def test_density_matrix_is_a_reshaped_copy(bell):
    rho = run(bell, 0, backend="density").density_matrix()
    assert rho.base is not None and rho.base.shape == (16,)
    assert rho.flags.c_contiguous


def test_result_class_surface(bell):
    with pytest.raises(TypeError, match=exact("No constructor defined for SimulationResult")):
        SimulationResult()
    r = run(bell, 1, seed=0)
    for name in ("precision", "backend", "mps_max_bond_dim", "mps_final_norm_sq", "mps_truncation_error_sum"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    with pytest.raises(TypeError):
        SimulationResult.counts(bell)


def test_docstrings():
    assert SimulationResult.__doc__.startswith("Python에서 사용 가능한 시뮬레이션 결과 클래스.\n")
    assert SimulationResult.counts.__text_signature__ == "($self)"
    assert SimulationResult.counts.__doc__ == "측정 결과 counts를 dict로 반환한다."
    assert SimulationResult.statevector.__doc__.startswith("측정 전 상태 벡터를 numpy 배열로 반환한다.")
    assert "numpy.complex128" in SimulationResult.statevector.__doc__
    assert SimulationResult.density_matrix.__text_signature__ == "($self)"
    assert SimulationResult.precision.__doc__ == '시뮬레이션에 사용된 정밀도 ("f32" 또는 "f64").'
    assert SimulationResult.backend.__doc__ == '시뮬레이션에 사용된 백엔드 ("statevector" / "density_matrix" / "mps").'


# ---------------------------------------------------------------------------
# Matrix-product-state results.


def test_mps_result_with_dense_vector():
    qc = Circuit(3)
    qc.h(0)
    qc.cx(0, 2)
    r = run(qc, 0, backend="mps", max_bond_dim=7)
    assert (r.precision, r.backend) == ("f64", "mps")
    assert r.mps_max_bond_dim == 7
    assert type(r.mps_final_norm_sq) is float and type(r.mps_truncation_error_sum) is float
    sv = r.statevector()
    assert sv.dtype == np.complex128
    np.testing.assert_allclose(sv, [AMP, 0, 0, 0, 0, AMP, 0, 0], atol=1e-12)
    assert r.probabilities().dtype == np.float64
    with pytest.raises(ValueError, match=exact(DENSITY_OF_STATEVECTOR)):
        r.density_matrix()


def test_mps_result_without_dense_vector():
    qc = Circuit(21)
    qc.h(0)
    qc.cx(0, 20)
    qc.measure_all()
    r = run(qc, 10, seed=5, backend="mps")
    assert r.mps_max_bond_dim == 64
    assert r.mps_final_norm_sq <= 1.0 + 1e-12
    assert r.mps_truncation_error_sum >= 0.0
    assert sum(r.counts().values()) == 10
    with pytest.raises(
        ValueError,
        match=exact(
            "statevector(): MPS 결과가 N>20 이라 dense statevector 가 없습니다. "
            "counts() 를 사용하거나 N≤20 회로로 다시 실행하세요"
        ),
    ):
        r.statevector()
    with pytest.raises(
        ValueError,
        match=exact("probabilities(): MPS 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요"),
    ):
        r.probabilities()
