"""The matrix-product-state backend as seen from Python: read-out, accuracy figures, bond limit and refusals."""

import random

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel, PanicException, run
from helpers import exact

NO_DENSE_STATEVECTOR = (
    "statevector(): MPS 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 N≤20 회로로 다시 실행하세요"
)
NO_DENSE_PROBABILITIES = "probabilities(): MPS 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요"
DENSITY_OF_STATEVECTOR = (
    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 backend='density_matrix' 로 실행하세요"
)
BOND_ZERO = "max_bond_dim 은 1 이상이어야 합니다"
ONLY_F64 = "MPS backend (v0.6.0) supports only f64 precision; f32 generic refactor is deferred to v0.6.x"
THREE_QUBIT = (
    "MPS backend (v0.6.0) does not support 3-qubit gates (Toffoli/Fredkin); use method='statevector' or "
    "transpile to 1q + 2q"
)
NOISE = "MPS backend does not support noise channels; use method='density_matrix' or 'statevector'"
DYNAMIC = (
    "MPS backend does not support dynamic circuits (Reset/IfEq/IfElse/WhileLoop/ForLoop/Switch); "
    "use method='statevector'"
)
SHOTS_ZERO = (
    "MPS shots=0 requires n_qubits ≤ 20 for statevector contract; use shots > 0 for direct sampling at larger N"
)


def bell_pair(n=2, lo=0, hi=1):
    qc = Circuit(n)
    qc.h(lo)
    qc.cx(lo, hi)
    qc.measure_all()
    return qc


def ghz(n):
    qc = Circuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure_all()
    return qc


ONE_QUBIT = [
    lambda qc, q, a: qc.h(q),
    lambda qc, q, a: qc.x(q),
    lambda qc, q, a: qc.y(q),
    lambda qc, q, a: qc.z(q),
    lambda qc, q, a: qc.s(q),
    lambda qc, q, a: qc.sdg(q),
    lambda qc, q, a: qc.t(q),
    lambda qc, q, a: qc.tdg(q),
    lambda qc, q, a: qc.sx(q),
    lambda qc, q, a: qc.sxdg(q),
    lambda qc, q, a: qc.rx(a[0], q),
    lambda qc, q, a: qc.ry(a[0], q),
    lambda qc, q, a: qc.rz(a[0], q),
    lambda qc, q, a: qc.p(a[0], q),
    lambda qc, q, a: qc.u2(a[0], a[1], q),
    lambda qc, q, a: qc.u(a[0], a[1], a[2], q),
    lambda qc, q, a: qc.id(q),
]
TWO_QUBIT = [
    lambda qc, c, t, a: qc.cx(c, t),
    lambda qc, c, t, a: qc.cz(c, t),
    lambda qc, c, t, a: qc.cy(c, t),
    lambda qc, c, t, a: qc.ch(c, t),
    lambda qc, c, t, a: qc.crx(a[0], c, t),
    lambda qc, c, t, a: qc.cry(a[0], c, t),
    lambda qc, c, t, a: qc.crz(a[0], c, t),
    lambda qc, c, t, a: qc.cp(a[0], c, t),
    lambda qc, c, t, a: qc.cu3(a[0], a[1], a[2], c, t),
    lambda qc, c, t, a: qc.cu(a[0], a[1], a[2], a[3], c, t),
    lambda qc, c, t, a: qc.swap(c, t),
]


def random_circuit(n, n_gates, seed):
    """Every gate of the one- and two-qubit catalogue, operands at any distance and in either order."""
    rnd = random.Random(seed)
    qc = Circuit(n)
    builders = [(1, b) for b in ONE_QUBIT] + [(2, b) for b in TWO_QUBIT]
    rnd.shuffle(builders)
    for g in range(n_gates):
        arity, build = builders[g] if g < len(builders) else rnd.choice(builders)
        angles = [rnd.uniform(-np.pi, np.pi) for _ in range(4)]
        a, b = rnd.sample(range(n), 2)
        if arity == 1:
            build(qc, a, angles)
        else:
            build(qc, a, b, angles)
    qc.global_phase = rnd.uniform(-np.pi, np.pi)
    return qc


# ---------------------------------------------------------------------------
# Read-out.


@pytest.mark.parametrize("name", ["mps", "mps_statevector"])
def test_bell_counts_and_result_facts(name):
    r = run(bell_pair(), 1000, seed=7, backend=name)
    counts = r.counts()
    assert set(counts) == {"00", "11"}
    assert sum(counts.values()) == 1000
    assert 350 < counts["00"] < 650
    assert (r.precision, r.backend) == ("f64", "mps")
    assert r.mps_max_bond_dim == 64
    assert r.mps_final_norm_sq == pytest.approx(1.0, abs=1e-12)
    assert r.mps_truncation_error_sum == 0.0
    assert run(bell_pair(), 1000, seed=7, backend="mps").counts() == counts


@pytest.mark.parametrize("n", [3, 8, 12])
def test_dense_vector_matches_the_statevector_backend(n):
    qc = random_circuit(n, 6 * n + 28, seed=n)
    mps = run(qc, 0, backend="mps")
    reference = run(qc, 0, backend="statevector").statevector()
    sv = mps.statevector()
    assert sv.dtype == np.complex128 and sv.shape == (2**n,)
    np.testing.assert_allclose(sv, reference, rtol=0, atol=1e-10)
    probs = mps.probabilities()
    assert probs.dtype == np.float64
    np.testing.assert_allclose(probs, np.abs(reference) ** 2, rtol=0, atol=1e-10)
    assert mps.counts() == {}
    with pytest.raises(ValueError, match=exact(DENSITY_OF_STATEVECTOR)):
        mps.density_matrix()


def test_read_out_either_side_of_twenty_qubits():
    at_limit = run(bell_pair(20, 0, 19), 200, seed=1, backend="mps")
    sv = at_limit.statevector()
    assert sv.shape == (2**20,)
    assert np.abs(sv[0]) ** 2 == pytest.approx(0.5) and np.abs(sv[2**19 + 1]) ** 2 == pytest.approx(0.5)
    assert set(at_limit.counts()) == {"0" * 20, "1" + "0" * 18 + "1"}

    above = run(bell_pair(21, 0, 20), 200, seed=1, backend="mps")
    counts = above.counts()
    assert set(counts) == {"0" * 21, "1" + "0" * 19 + "1"}
    assert sum(counts.values()) == 200
    assert above.mps_final_norm_sq == pytest.approx(1.0, abs=1e-12)
    with pytest.raises(ValueError, match=exact(NO_DENSE_STATEVECTOR)):
        above.statevector()
    with pytest.raises(ValueError, match=exact(NO_DENSE_PROBABILITIES)):
        above.probabilities()
    with pytest.raises(ValueError, match=exact(DENSITY_OF_STATEVECTOR)):
        above.density_matrix()
    # The refusals leave the result usable.
    assert above.counts() == counts


def test_mapped_measurements_above_the_dense_limit():
    qc = Circuit(30)
    qc.x(29)
    qc.h(3)
    qc.cx(3, 17)
    qc.measure(29, 0)
    qc.measure(17, 2)
    qc.measure(3, 1)
    counts = run(qc, 300, seed=4, backend="mps").counts()
    assert set(counts) == {"001", "111"}
    assert sum(counts.values()) == 300


def test_sixty_qubit_ghz_with_bond_two():
    r = run(ghz(60), 500, seed=2, backend="mps", max_bond_dim=2)
    counts = r.counts()
    assert set(counts) == {"0" * 60, "1" * 60}
    assert min(counts.values()) > 150
    assert r.mps_max_bond_dim == 2
    assert r.mps_final_norm_sq == pytest.approx(1.0, abs=1e-12)
    assert r.mps_truncation_error_sum == 0.0


def test_measure_before_later_gates_reads_the_final_state():
    qc = Circuit(2)
    qc.measure(0, 0)
    qc.x(0)
    assert run(qc, 50, seed=1, backend="mps").counts() == {"1": 50}


# ---------------------------------------------------------------------------
# Bond limit.


def test_bond_limit_one_keeps_one_branch_at_half_weight():
    for n in (2, 21):
        r = run(bell_pair(n), 400, seed=9, backend="mps", max_bond_dim=1)
        assert r.mps_max_bond_dim == 1
        assert r.mps_truncation_error_sum == pytest.approx(0.5, abs=1e-14)
        assert r.mps_final_norm_sq == pytest.approx(0.5, abs=1e-14)
        counts = r.counts()
        assert len(counts) == 1 and sum(counts.values()) == 400
        assert next(iter(counts)) in ("0" * n, "0" * (n - 2) + "11")
    # The dense vector is the truncated state itself, not renormalised.
    sv = run(bell_pair(), 0, backend="mps", max_bond_dim=1).statevector()
    assert np.sum(np.abs(sv) ** 2) == pytest.approx(0.5, abs=1e-14)


def test_reported_bond_is_the_configured_limit():
    # A product state never needs more than bond 1, yet the limit given is what comes back.
    qc = Circuit(3)
    qc.h(1)
    qc.measure_all()
    assert run(qc, 10, seed=1, backend="mps", max_bond_dim=5).mps_max_bond_dim == 5
    assert run(qc, 10, seed=1, backend="mps", max_bond_dim=2**40).mps_max_bond_dim == 2**40


def test_bond_limit_zero_is_a_value_error():
    with pytest.raises(ValueError, match=exact(BOND_ZERO)):
        run(bell_pair(), backend="mps", max_bond_dim=0)
    with pytest.raises(ValueError, match=exact(BOND_ZERO)):
        run(bell_pair(), backend="mps_statevector", max_bond_dim=0)
    with pytest.raises(OverflowError):
        run(bell_pair(), backend="mps", max_bond_dim=-1)


# ---------------------------------------------------------------------------
# Refusals: fatal internal errors that leave the module usable.


def with_noise():
    qc = Circuit(2)
    qc.h(0)
    qc.add_noise(NoiseChannel.bit_flip(0.1), 1)
    qc.measure_all()
    return qc


def with_toffoli():
    qc = Circuit(3)
    qc.ccx(0, 1, 2)
    return qc


def with_fredkin():
    qc = Circuit(3)
    qc.cswap(0, 1, 2)
    return qc


def with_reset():
    qc = Circuit(2)
    qc.reset(1)
    return qc


def with_condition():
    qc = Circuit(2)
    qc.measure(0, 0)
    qc.x(1)
    qc.c_if_last([0], 1)
    return qc


def noise_after_toffoli():
    qc = with_toffoli()
    qc.add_noise(NoiseChannel.depolarizing(0.2), 0)
    return qc


@pytest.mark.parametrize(
    "build,kwargs,message",
    [
        (with_noise, {}, NOISE),
        (with_toffoli, {}, THREE_QUBIT),
        (with_fredkin, {}, THREE_QUBIT),
        (with_reset, {}, DYNAMIC),
        (with_condition, {}, DYNAMIC),
        (noise_after_toffoli, {}, THREE_QUBIT),
        (with_noise, {"precision": "f32"}, ONLY_F64),
        (lambda: ghz(21), {"shots": 0}, SHOTS_ZERO),
    ],
)
def test_refusals_are_panics_and_a_following_run_works(build, kwargs, message):
    kwargs = {"shots": 10, **kwargs}
    caught_by_exception = False
    with pytest.raises(PanicException) as info:
        try:
            run(build(), seed=1, backend="mps", **kwargs)
        except Exception:
            caught_by_exception = True
    assert not caught_by_exception
    assert info.value.args == (message,)
    assert sum(run(bell_pair(), 10, seed=1, backend="mps").counts().values()) == 10


# ---------------------------------------------------------------------------
# Seeds.


@pytest.mark.parametrize("n", [4, 25])
def test_seed_reproduces_counts_on_both_read_outs(n):
    qc = Circuit(n)
    for q in range(n):
        qc.ry(0.3 + 0.1 * q, q)
    for q in range(0, n - 1, 2):
        qc.cx(q, q + 1)
    qc.measure_all()
    first = run(qc, 500, seed=123, backend="mps").counts()
    assert run(qc, 500, seed=123, backend="mps").counts() == first
    assert len(first) > 1
    others = [run(qc, 500, seed=s, backend="mps").counts() for s in (124, 125)]
    assert any(o != first for o in others)
    assert sum(run(qc, 500, backend="mps").counts().values()) == 500
