"""SamplerV2, EstimatorV2 and VelmoraBackend against Qiskit's reference primitives and documented behaviour."""

import math

import numpy as np
import pytest

pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.primitives import StatevectorEstimator, StatevectorSampler  # noqa: E402
from qiskit.primitives.containers import BitArray  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

import velmora  # noqa: E402
from velmora.qiskit import EstimatorV2, SamplerV2, VelmoraBackend, from_qiskit  # noqa: E402
from velmora.qiskit._primitives import to_observable  # noqa: E402


def parametric_circuit():
    """Two registers over three qubits, two parameters, a register the circuit only partly writes."""
    a, b = Parameter("a"), Parameter("b")
    alpha, beta = ClassicalRegister(2, "alpha"), ClassicalRegister(3, "beta")
    qc = QuantumCircuit(QuantumRegister(3, "q"), alpha, beta)
    qc.ry(a, 0)
    qc.cx(0, 1)
    qc.rx(b, 2)
    qc.cp(a - b, 2, 1)
    qc.h(1)
    qc.measure([0, 1], alpha)
    qc.measure(2, beta[1])
    return qc


def exact_register_distributions(qc, values):
    """Exact outcome probabilities per register, from Qiskit's Statevector."""
    bound = qc.assign_parameters(values).remove_final_measurements(inplace=False)
    probs = Statevector(bound).probabilities_dict()
    alpha, beta = {}, {}
    for key, p in probs.items():  # key: q2 q1 q0
        q = [int(key[-1 - i]) for i in range(3)]
        ka = f"{q[1]}{q[0]}"
        kb = f"0{q[2]}0"
        alpha[ka] = alpha.get(ka, 0) + p
        beta[kb] = beta.get(kb, 0) + p
    return alpha, beta


def assert_within_sampling_error(counts, probs, shots):
    for key in set(counts) | set(probs):
        p = probs.get(key, 0.0)
        sigma = math.sqrt(max(p * (1 - p), 1e-12) / shots)
        assert abs(counts.get(key, 0) / shots - p) <= 5 * sigma + 1e-12, (key, counts, probs)


def test_sampler_matches_exact_distributions_over_a_parameter_sweep():
    qc = parametric_circuit()
    values = np.array([[[0.3, 1.1], [2.0, -0.4], [0.0, 0.0]], [[1.2, 0.2], [math.pi, math.pi], [-1.0, 2.5]]])
    shots = 4000
    result = SamplerV2(seed=11).run([(qc, values)], shots=shots).result()
    data = result[0].data
    assert data.shape == (2, 3)
    assert data.alpha.num_bits == 2 and data.beta.num_bits == 3
    assert data.alpha.num_shots == shots and data.alpha.shape == (2, 3)
    assert result[0].metadata["shots"] == shots
    for index in np.ndindex(2, 3):
        alpha, beta = exact_register_distributions(qc, values[index])
        assert_within_sampling_error(data.alpha[index].get_counts(), alpha, shots)
        assert_within_sampling_error(data.beta[index].get_counts(), beta, shots)


def test_sampler_agrees_with_the_reference_sampler_on_correlations():
    # Registers stay aligned shot by shot: alpha's bit 0 always equals beta's bit 1.
    qc = parametric_circuit()
    qc.measure(0, qc.cregs[1][1])
    pub = (qc, [0.9, 0.4])
    ours = SamplerV2(seed=3).run([pub], shots=3000).result()[0].data
    ref = StatevectorSampler(seed=3).run([pub], shots=3000).result()[0].data
    for data in (ours, ref):
        a0 = data.alpha.slice_bits(0).array[:, 0]
        b1 = data.beta.slice_bits(1).array[:, 0]
        np.testing.assert_array_equal(a0, b1)
    joined_ours = BitArray.concatenate_bits([ours.alpha, ours.beta]).get_counts()
    joined_ref = BitArray.concatenate_bits([ref.alpha, ref.beta]).get_counts()
    total = 3000
    for key in set(joined_ours) | set(joined_ref):
        # Two independent samples: their frequencies differ by sqrt(2 p (1 - p) / N) typically.
        p = (joined_ref.get(key, 0) + joined_ours.get(key, 0)) / (2 * total)
        diff = abs(joined_ours.get(key, 0) - joined_ref.get(key, 0)) / total
        assert diff <= 5 * math.sqrt(2 * p * (1 - p) / total) + 1e-12, (key, joined_ours, joined_ref)


def test_sampler_shots_precedence_and_seeds():
    qc = QuantumCircuit(1, 1)
    qc.h(0)
    qc.measure(0, 0)
    sampler = SamplerV2(seed=7, default_shots=33)
    r = sampler.run([qc, (qc, None, 5)], shots=None).result()
    assert [p.data.c.num_shots for p in r] == [33, 5]
    assert sampler.run([qc], shots=12).result()[0].data.c.num_shots == 12
    one = sampler.run([qc], shots=500).result()[0].data.c.array
    two = SamplerV2(seed=7).run([qc], shots=500).result()[0].data.c.array
    other = SamplerV2(seed=8).run([qc], shots=500).result()[0].data.c.array
    np.testing.assert_array_equal(one, two)
    assert not np.array_equal(one, other)
    with pytest.raises(ValueError):
        sampler.run([qc], shots=0)
    with pytest.raises(ValueError, match="default_shots must be a positive integer"):
        SamplerV2(default_shots=0)


def test_sampler_runs_dynamic_circuits_shot_by_shot():
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    qc.measure(1, 1)
    counts = SamplerV2(seed=1).run([qc], shots=2000).result()[0].data.c.get_counts()
    assert set(counts) == {"00", "11"}
    assert abs(counts["11"] / 2000 - 0.5) < 5 * math.sqrt(0.25 / 2000)


def estimator_pubs():
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.ry(a, 1)
    qc.cx(0, 2)
    qc.crx(b, 1, 2)
    qc.rzz(a * b, 0, 1)
    qc.sdg(2)
    observables = [
        [SparsePauliOp("ZZI")], [SparsePauliOp(["XYZ", "IIX", "YYI"], [0.5, -1.0, 0.25])], [{"ZIZ": 2.0, "III": 1.0}],
    ]
    values = np.array([[0.1, 0.2], [1.5, -0.7], [3.0, 2.2], [-2.0, 0.4]])
    return [(qc, observables, values), (qc, SparsePauliOp("XXY"), [0.3, 0.9])]


def test_estimator_matches_the_reference_estimator_exactly():
    ours = EstimatorV2().run(estimator_pubs()).result()
    ref = StatevectorEstimator().run(estimator_pubs()).result()
    for mine, theirs in zip(ours, ref):
        assert mine.data.evs.shape == theirs.data.evs.shape
        np.testing.assert_allclose(mine.data.evs, theirs.data.evs, rtol=0, atol=1e-10)
        np.testing.assert_array_equal(mine.data.stds, np.zeros_like(mine.data.stds))
    assert ours[0].data.evs.shape == (3, 4)


def test_estimator_precision_adds_seeded_noise():
    qc = QuantumCircuit(1)
    qc.ry(0.8, 0)
    pub = (qc, SparsePauliOp("Z"))
    values = np.array([p.data.evs for p in EstimatorV2(seed=5, default_precision=0.05).run([pub] * 400).result()])
    assert abs(values.mean() - math.cos(0.8)) < 5 * 0.05 / math.sqrt(400)
    assert 0.04 < values.std() < 0.06
    again = np.array([p.data.evs for p in EstimatorV2(seed=5).run([pub] * 400, precision=0.05).result()])
    np.testing.assert_array_equal(values, again)
    result = EstimatorV2(seed=5).run([(qc, SparsePauliOp("Z"), None, 0.02)], precision=0.05).result()[0]
    assert result.data.stds == 0.02 and result.metadata["target_precision"] == 0.02


def test_sparse_pauli_ops_become_velmora_observables_in_the_same_qubit_order():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.s(0)  # qubit 0 in |+i>, qubit 1 in |0>
    result = velmora.run(from_qiskit(qc), 0)
    cases = [(SparsePauliOp("IY"), 1.0), (SparsePauliOp(["ZX", "ZI"], [2.0, 0.5]), 0.5),
             (SparsePauliOp(["YI", "II"], [1.0 + 1e-14j, -0.25]), -0.25)]
    for op, expected in cases:
        assert result.expectation(to_observable(op)) == pytest.approx(expected, abs=1e-12)
    with pytest.raises(ValueError, match="not Hermitian"):
        to_observable(SparsePauliOp("ZX", 0.5j))


def two_register_circuit():
    qc = QuantumCircuit(QuantumRegister(3, "q"), ClassicalRegister(2, "lo"), ClassicalRegister(1, "hi"))
    qc.x(0)
    qc.h(2)
    qc.measure(0, 0)
    qc.measure(2, 2)
    return qc


def test_backend_counts_are_keyed_with_spaces_between_registers():
    backend = VelmoraBackend()
    result = backend.run(two_register_circuit(), shots=400, seed_simulator=4, memory=True).result()
    counts = result.get_counts()
    assert set(counts) <= {"0 01", "1 01"} and sum(counts.values()) == 400
    assert abs(counts.get("1 01", 0) / 400 - 0.5) < 5 * math.sqrt(0.25 / 400)
    memory = result.get_memory()
    assert len(memory) == 400 and {m: memory.count(m) for m in set(memory)} == counts
    again = backend.run(two_register_circuit(), shots=400, seed_simulator=4).result().get_counts()
    assert again == counts


def test_backend_runs_several_circuits_and_serves_as_a_transpile_target():
    backend = VelmoraBackend(num_qubits=5)
    bell = QuantumCircuit(2)
    bell.h(0)
    bell.cx(0, 1)
    bell.measure_all()
    exotic = QuantumCircuit(3)
    exotic.x(0)
    exotic.ecr(0, 1)
    exotic.rccx(0, 1, 2)
    exotic.measure_all()
    lowered = transpile(exotic, backend, optimization_level=1)
    assert set(op.name for op in (i.operation for i in lowered.data)) <= set(backend.operation_names) | {"barrier"}
    result = backend.run([bell, exotic, lowered], shots=300, seed_simulator=2).result()
    assert set(result.get_counts(0)) <= {"00", "11"}
    ref = Statevector(exotic.remove_final_measurements(inplace=False)).probabilities_dict()
    expected = {k for k, p in ref.items() if p > 1e-12}
    assert set(result.get_counts(1)) == expected == set(result.get_counts(2))
    with pytest.raises(ValueError, match="unknown options"):
        backend.run(bell, shot=3)
