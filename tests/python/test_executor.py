"""Batches over executors: one task per element, results in order, equal to the local batch."""

import concurrent.futures
import math

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel, run
from velmora.executor import PortableResult, _picklable, derive_seed, run_local_batch

from helpers import exact


def sweep(n_elements):
    """A parameter sweep: the same 5-qubit ansatz at n_elements angles, measured."""
    circuits = []
    for k in range(n_elements):
        theta = 2 * math.pi * k / n_elements
        qc = Circuit(5)
        for q in range(5):
            qc.ry(theta * (q + 1) / 5, q)
        for q in range(4):
            qc.cx(q, q + 1)
        qc.rz(theta, 4)
        qc.measure_all()
        circuits.append(qc)
    return circuits


def assert_same_results(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.counts() == e.counts()
        assert g.statevector().tobytes() == e.statevector().tobytes()
        assert g.probabilities().tobytes() == e.probabilities().tobytes()
        assert (g.precision, g.backend) == (e.precision, e.backend)


def test_thread_pool_batch_equals_local_batch_and_uses_derived_seeds():
    circuits = sweep(8)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = run(circuits, 300, 11, "f32", executor=pool)
    expected = run_local_batch(circuits, 300, 11, "f32")
    assert_same_results(got, expected)
    assert got[3].counts() == run(circuits[3], 300, derive_seed(11, 3), "f32").counts()
    assert len({derive_seed(11, i) for i in range(1000)}) == 1000


def test_portable_result_replays_every_method_including_refusals():
    qc = sweep(1)[0]
    for backend in ["statevector", "density_matrix"]:
        original = run(qc, 100, 2, backend=backend)
        copy = PortableResult(original)
        for name in ["counts", "statevector", "probabilities", "density_matrix"]:
            try:
                value = getattr(original, name)()
            except ValueError as err:
                with pytest.raises(ValueError, match=exact(str(err))):
                    getattr(copy, name)()
            else:
                np.testing.assert_array_equal(getattr(copy, name)(), value)


def test_bad_arguments():
    with pytest.raises(TypeError, match="pass a list of circuits"):
        run(sweep(1)[0], executor=concurrent.futures.ThreadPoolExecutor(1))
    with pytest.raises(TypeError, match="got int"):
        run(sweep(2), executor=3)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("dask.distributed", reason="dask is not installed (pip install 'velmora[dask]')")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def test_dask_cluster_runs_a_sweep_identical_to_the_local_batch(dask_client):
    circuits = sweep(50)
    got = run(circuits, 500, 2024, executor=dask_client)
    assert_same_results(got, run_local_batch(circuits, 500, 2024))


def test_circuit_that_cannot_travel_is_refused_before_any_task(dask_client):
    noisy = sweep(2)
    noisy[1].add_noise(NoiseChannel.bit_flip(0.1), 0)
    if _picklable(noisy[1]):  # circuits pickle in this build: every circuit travels
        assert_same_results(run(noisy, 50, 1, executor=dask_client), run_local_batch(noisy, 50, 1))
        return
    message = ("element 1 of the batch cannot be sent to the executor's workers: this velmora cannot pickle a "
               "Circuit and the circuit holds more than gates, measurements and resets (noise or control flow); "
               "use a concurrent.futures.ThreadPoolExecutor, or run it without an executor")
    with pytest.raises(ValueError, match=exact(message)):
        run(noisy, executor=dask_client)
