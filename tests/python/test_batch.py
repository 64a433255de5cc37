"""Parameter sweeps and circuit lists: each element equals the single run with its derived seed."""

import numpy as np
import pytest

import velmora
from velmora import Circuit, NoiseChannel, NoiseModel, Parameter, element_seed, run, run_element
from helpers import exact

t, s = Parameter("t"), Parameter("s")


def sweep_circuit(n=3):
    qc = Circuit(n)
    qc.h(0)
    qc.ry(t, 1)
    qc.crx(2 * t - s, 1, 2)
    qc.rz(s, 0)
    qc.measure_all()
    return qc


def test_element_seed_is_splitmix_of_seed_and_index():
    assert element_seed(None, 3) is None
    assert element_seed(7, 0) != element_seed(7, 1) != element_seed(8, 0)
    assert element_seed(0, 0) == 0xE220A8397B1DCDAF  # SplitMix64's first output for state 0


@pytest.mark.parametrize("backend", ["statevector", "density_matrix", "mps"])
def test_sweep_elements_equal_single_runs(backend):
    qc = sweep_circuit()
    ts = np.linspace(0, 2, 4)
    results = run(qc, 300, 11, backend=backend, parameters={"t": ts[:, None], s: [0.5, -1.0]},
                  observables=["ZZI", [("XIX", 0.5)]])
    assert len(results) == 8
    for k, r in enumerate(results):
        values = {"t": ts[k // 2], "s": [0.5, -1.0][k % 2]}
        alone = run(qc.bind(values), 300, element_seed(11, k), backend=backend, observables=["ZZI", [("XIX", 0.5)]])
        assert r.counts() == alone.counts()
        assert np.array_equal(r.expectation_values, alone.expectation_values)
        same = run_element(qc, element_seed(11, k), values, shots=300, backend=backend)
        assert same.counts() == alone.counts()


def test_list_of_circuits_and_large_states_run_in_order():
    small = [sweep_circuit().bind({"t": 0.1 * k, "s": 0.2}) for k in range(5)]
    big = Circuit(14)
    for q in range(14):
        big.h(q)
    big.measure_all()
    for batch in (small, [big, big]):
        results = run(batch, 50, 3)
        for k, (c, r) in enumerate(zip(batch, results)):
            assert r.counts() == run(c, 50, element_seed(3, k)).counts()


def without_time(result):
    d = result.to_dict()
    del d["elapsed_seconds"]
    return d


NOISE = (NoiseModel()
         .add_all_qubit_error(NoiseChannel.depolarizing(0.1), ["h", "ry"])
         .add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.2), ["crx", "cx"])
         .add_readout_error(0.05, 0.1)
         .add_readout_error(0.3, 0.0, qubits=[2]))


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
@pytest.mark.parametrize("options", [dict(memory=True), dict(noise_model=NOISE), dict(memory=True, noise_model=NOISE)])
def test_options_apply_to_each_element_as_alone(backend, options):
    qc = sweep_circuit()
    values = [{"t": 0.3 * k, "s": -0.5} for k in range(3)]
    narrow = Circuit(2)
    narrow.h(0)
    narrow.cx(0, 1)
    narrow.measure_all()
    # A sweep, and a list whose circuits differ in width (the readout error on qubit 2 reaches the wide ones only).
    sweep = run(qc, 200, 5, backend=backend, parameters={"t": [v["t"] for v in values], "s": -0.5}, **options)
    batch = run([narrow, qc.bind(values[1]), narrow], 200, 5, backend=backend, **options)
    for results, circuits in ((sweep, [qc.bind(v) for v in values]), (batch, [narrow, qc.bind(values[1]), narrow])):
        for k, (c, r) in enumerate(zip(circuits, results)):
            alone = run(c, 200, element_seed(5, k), backend=backend, **options)
            assert without_time(r) == without_time(alone)
            if "memory" in options:
                assert np.array_equal(r.memory_array(), alone.memory_array())


def test_plain_elements_record_their_run():
    qc = sweep_circuit().bind({"t": 0.4, "s": 0.1})
    for k, r in enumerate(run([qc, qc], 64, 9, backend="mps")):
        alone = run(qc, 64, element_seed(9, k), backend="mps")
        assert without_time(r) == without_time(alone)
        assert r.sample_counts(300, 2) == alone.sample_counts(300, 2)


@pytest.mark.parametrize("shots", [0, 400])
def test_batch_progress_counts_every_element_shot(shots):
    seen = []
    qc = sweep_circuit()
    qc.add_noise(NoiseChannel.bit_flip(0.1), 0)
    results = run(qc, shots, 2, parameters={"t": [0.1, 0.2, 0.3], "s": 0.0},
                  progress=lambda done, total: seen.append((done, total)))
    total = 3 * max(shots, 1)
    assert seen[0] == (0, total) and seen[-1] == (total, total)
    assert all(a[0] <= b[0] and b[1] == total for a, b in zip(seen, seen[1:]))
    assert [r.counts() for r in results] == [r.counts() for r in run(qc, shots, 2, parameters={"t": [0.1, 0.2, 0.3],
                                                                                                   "s": 0.0})]


@pytest.mark.parametrize("call,error,message", [
    (lambda qc: run(qc, parameters={"t": [0.1]}), ValueError,
     "run: the circuit has unbound parameters (s); bind them with Circuit.bind({...})"),
    (lambda qc: run(qc, parameters={"t": [0.1], "s": [1.0], "u": [2.0]}), ValueError,
     "run: the circuit has no parameter 'u'"),
    (lambda qc: run(qc, parameters={"t": [0.1, 0.2], "s": [1.0, 2.0, 3.0]}), ValueError, None),
    (lambda qc: run(qc, parameters={"t": [np.nan], "s": [1.0]}), ValueError, "run: parameter values must be finite"),
    (lambda qc: run(qc, parameters={"t": [0.1], "s": [1.0]}, observables=["ZIII"]), ValueError,
     "observable acts on qubit 3 but the circuit has 3 qubits"),
    (lambda qc: run([qc]), ValueError,
     "run: the circuit has unbound parameters (t, s); bind them with Circuit.bind({...})"),
    (lambda qc: run(qc, parameters={"t": [0.1], "s": [1.0]}, noise_model="depolarizing"), TypeError,
     "noise_model must be a velmora.NoiseModel, got str"),
    (lambda qc: run(qc, parameters={"t": [0.1], "s": [1.0]}, backend="mps", noise_model=NOISE),
     velmora.PanicException,
     "MPS backend does not support noise channels; use method='density_matrix' or 'statevector'"),
])
def test_refusals(call, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        call(sweep_circuit())
