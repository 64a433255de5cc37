"""Thread count of the kernels: set/get at package level, per run through velmora.run(threads=...)."""

import numpy as np
import pytest

import velmora
from velmora import Circuit, trevik_python


@pytest.fixture
def restore_threads():
    before = velmora.get_num_threads()
    yield
    velmora.set_num_threads(before)


def wide_circuit(n=14):
    """Enough qubits for the kernels to fork onto the pool."""
    qc = Circuit(n)
    for q in range(n):
        qc.h(q)
        qc.rx(0.1 * q + 0.3, q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
        qc.cp(0.7, q + 1, q)
    qc.swap(0, n - 1)
    qc.measure_all()
    return qc


def test_set_and_get_num_threads(restore_threads):
    assert velmora.get_num_threads() >= 1
    velmora.set_num_threads(1)
    assert velmora.get_num_threads() == 1
    velmora.set_num_threads(3)
    assert velmora.get_num_threads() == 3


@pytest.mark.parametrize("bad", [0, -2, True, 1.5, "2", None])
def test_set_num_threads_refuses_non_positive_integers(bad, restore_threads):
    before = velmora.get_num_threads()
    with pytest.raises(ValueError, match=r"^n must be a positive integer \(got "):
        velmora.set_num_threads(bad)
    assert velmora.get_num_threads() == before


@pytest.mark.parametrize("precision", ["f32", "f64"])
def test_thread_counts_give_identical_results(precision, restore_threads):
    qc = wide_circuit()
    base = trevik_python.run(qc, shots=2000, seed=5, precision=precision)
    for threads in (1, 2, 3):
        got = velmora.run(qc, 2000, 5, precision, threads=threads)
        assert got.counts() == base.counts()
        assert np.array_equal(got.statevector(), base.statevector())
    velmora.set_num_threads(1)
    got = velmora.run(qc, 2000, 5, precision)
    assert got.counts() == base.counts()
    assert np.array_equal(got.statevector(), base.statevector())


def test_run_threads_is_keyword_only_and_checked():
    qc = wide_circuit(3)
    before = velmora.get_num_threads()
    with pytest.raises(TypeError):
        velmora.run(qc, 10, 1, "f64", "statevector", 64, 2)
    with pytest.raises(ValueError, match=r"^threads must be a positive integer \(got 0\)$"):
        velmora.run(qc, threads=0)
    # A per-run count leaves the pool size alone, also when the run fails.
    velmora.run(qc, 10, 1, threads=1)
    with pytest.raises(ValueError):
        velmora.run(qc, precision="F64", threads=1)
    assert velmora.get_num_threads() == before
