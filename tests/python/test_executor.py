"""Batches over executors: one task per element, results in order, equal to the local batch."""

import concurrent.futures
import math

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel, Parameter, run

theta = Parameter("theta")


def sweep(n_elements):
    """A parameter sweep as a list: the same 5-qubit ansatz at n_elements angles, measured."""
    circuits = []
    for k in range(n_elements):
        angle = 2 * math.pi * k / n_elements
        qc = Circuit(5)
        for q in range(5):
            qc.ry(angle * (q + 1) / 5, q)
        for q in range(4):
            qc.cx(q, q + 1)
        qc.rz(angle, 4)
        qc.measure_all()
        circuits.append(qc)
    return circuits


def parametrised():
    qc = Circuit(3)
    qc.h(0)
    qc.ry(theta, 1)
    qc.crx(2 * theta, 1, 2)
    qc.measure_all()
    return qc


def assert_same_results(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.counts() == e.counts()
        assert g.statevector().tobytes() == e.statevector().tobytes()
        assert (g.precision, g.backend) == (e.precision, e.backend)
        assert np.array_equal(g.expectation_values, e.expectation_values) or (
            g.expectation_values is None and e.expectation_values is None)


def test_thread_pool_batch_and_sweep_equal_the_local_batch():
    circuits = sweep(8)
    angles = {"theta": np.linspace(0, 3, 6)}
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert_same_results(run(circuits, 300, 11, "f32", executor=pool), run(circuits, 300, 11, "f32"))
        assert_same_results(run(parametrised(), 200, 5, parameters=angles, executor=pool),
                            run(parametrised(), 200, 5, parameters=angles))


def test_observables_reach_every_task():
    on_three = ["ZZI", {2: "X"}]
    on_five = ["ZZIII", [("XXIII", 0.5), ({4: "Y"}, -1.0)]]
    angles = {"theta": np.linspace(0, 2, 5)}
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = run(parametrised(), 100, 3, parameters=angles, observables=on_three, executor=pool)
        assert_same_results(got, run(parametrised(), 100, 3, parameters=angles, observables=on_three))
        assert_same_results(run(sweep(4), 100, 3, observables=on_five, executor=pool),
                            run(sweep(4), 100, 3, observables=on_five))
        assert len(got[0].expectation_values) == 2


def test_bad_arguments():
    with pytest.raises(TypeError, match="pass a list of circuits"):
        run(sweep(1)[0], executor=concurrent.futures.ThreadPoolExecutor(1))
    with pytest.raises(TypeError, match="got int"):
        run(sweep(2), executor=3)
    with pytest.raises(ValueError, match="not available with distributed or executor runs"):
        run(sweep(2), memory=True, executor=concurrent.futures.ThreadPoolExecutor(1))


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
    assert_same_results(run(circuits, 500, 2024, executor=dask_client), run(circuits, 500, 2024))


def test_noisy_and_control_flow_circuits_travel_to_workers(dask_client):
    circuits = sweep(3)
    circuits[1].add_noise(NoiseChannel.bit_flip(0.1), 0)
    flow = Circuit(2)
    flow.h(0)
    flow.measure(0, 0)
    flow.x(1)
    flow.c_if_last([0], 1)
    flow.measure(1, 1)
    circuits.append(flow)
    assert_same_results(run(circuits, 50, 1, executor=dask_client), run(circuits, 50, 1))
