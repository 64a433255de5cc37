"""Per-shot memory, marginal counts, drawing more shots from a result, to_dict and result pickling."""

import collections
import pickle

import numpy as np
import pytest

import velmora
from velmora import Circuit, NoiseChannel, trevik_python

from helpers import bell_circuit, exact


def ghz_with_map():
    """GHZ on 3 qubits, measured into a wider register through a map (cbit 2 stays 0)."""
    qc = Circuit(3)
    qc.h(0)
    qc.cx(0, 1)
    qc.cx(1, 2)
    qc.measure(0, 0)
    qc.measure(2, 1)
    qc.measure(1, 3)
    return qc


def noisy_bell():
    qc = Circuit(2)
    qc.h(0)
    qc.add_noise(NoiseChannel.bit_flip(0.2), 1)
    qc.cx(0, 1)
    qc.measure_all()
    return qc


def dynamic_circuit():
    qc = Circuit(2)
    qc.h(0)
    qc.measure(0, 0)
    fix = Circuit(2)
    fix.x(1)
    qc.add_if_else([0], 1, fix, None)
    qc.measure(1, 1)
    return qc


CASES = [
    (bell_circuit, "statevector", "f64"),
    (bell_circuit, "statevector", "f32"),
    (ghz_with_map, "statevector", "f64"),
    (ghz_with_map, "density_matrix", "f64"),
    (bell_circuit, "mps", "f64"),
    (noisy_bell, "statevector", "f64"),
    (noisy_bell, "density_matrix", "f32"),
    (dynamic_circuit, "statevector", "f64"),
    (dynamic_circuit, "density_matrix", "f64"),
]


@pytest.mark.parametrize("make, backend, precision", CASES)
def test_memory_matches_counts_and_leaves_them_unchanged(make, backend, precision):
    qc = make()
    plain = trevik_python.run(qc, 300, 5, precision, backend)
    kept = velmora.run(qc, 300, 5, precision, backend, memory=True)
    assert kept.counts() == plain.counts()
    memory = kept.memory()
    assert len(memory) == 300 and collections.Counter(memory) == kept.counts()
    array = kept.memory_array()
    assert array.dtype == np.uint8 and array.shape == (300, len(memory[0]))
    assert ["".join(map(str, row)) for row in array] == memory


def test_memory_needs_the_option():
    with pytest.raises(ValueError, match=exact(
            "memory(): the run kept no per-shot memory; run it with memory=True")):
        velmora.run(bell_circuit(), 10, 1).memory()


def test_marginal_counts():
    result = velmora.run(ghz_with_map(), 400, 9, memory=True)
    for bits in ([0], [1, 0], [3], [0, 1, 3]):
        expected = collections.Counter(
            "".join(key[len(key) - 1 - b] for b in sorted(bits, reverse=True)) for key in result.memory())
        assert result.marginal_counts(bits) == expected
    assert result.marginal_counts([2]) == {"0": 400}
    with pytest.raises(ValueError, match=exact("marginal_counts(): bit 4 is outside the 4-bit keys")):
        result.marginal_counts([4])
    with pytest.raises(ValueError, match=exact("marginal_counts(): bit 1 is listed twice")):
        result.marginal_counts([1, 1])


@pytest.mark.parametrize("make, backend, precision", CASES[:5] + [(noisy_bell, "density_matrix", "f32")])
def test_sample_counts_equals_a_fresh_run(make, backend, precision):
    qc = make()
    result = velmora.run(qc, 10, 1, precision, backend)
    assert result.sample_counts(500, seed=77) == velmora.run(qc, 500, 77, precision, backend).counts()
    assert sum(result.sample_counts(50).values()) == 50


def wide_mps_circuit(mapped):
    """24 qubits (past the MPS dense limit): a GHZ chain with a few rotations, entangled enough to truncate at
    bond 4; read out in full or through a map into a wider register (cbit 5 stays 0)."""
    qc = Circuit(24)
    qc.h(0)
    for q in range(23):
        qc.cx(q, q + 1)
    for q, theta in ((2, 0.7), (9, 1.3), (17, 2.1)):
        qc.ry(theta, q)
    qc.cx(2, 9)
    qc.rx(0.4, 23)
    if not mapped:
        qc.measure_all()
        return qc
    for q, c in ((2, 0), (9, 1), (17, 2), (23, 3), (0, 4), (5, 6)):
        qc.measure(q, c)
    return qc


@pytest.mark.parametrize("mapped", [False, True])
def test_mps_past_the_dense_limit_samples_its_chain_again(mapped):
    qc = wide_mps_circuit(mapped)
    fresh = velmora.run(qc, 500, 9, backend="mps", max_bond_dim=4)
    assert fresh.mps_truncation_error_sum > 0
    result = velmora.run(qc, 10, 1, backend="mps", max_bond_dim=4)
    assert result.sample_counts(500, seed=9) == fresh.counts()
    assert result.sample_counts(0) == {}
    # Per-shot memory replays the run's own draws in shot order.
    kept = velmora.run(qc, 500, 9, backend="mps", max_bond_dim=4, memory=True)
    assert kept.counts() == fresh.counts()
    assert len(kept.memory()) == 500 and collections.Counter(kept.memory()) == fresh.counts()
    # The bytes carry the chain: a restored wide result draws the same shots again.
    restored = pickle.loads(pickle.dumps(result))
    assert restored.sample_counts(500, seed=9) == fresh.counts()


@pytest.mark.parametrize("make", [noisy_bell, dynamic_circuit])
def test_sample_counts_refuses_per_shot_runs(make):
    with pytest.raises(ValueError, match="^sample_counts\\(\\): the run took the per-shot path"):
        velmora.run(make(), 10, 1).sample_counts(10)


def test_to_dict():
    d = velmora.run(bell_circuit(), 64, 3, memory=True).to_dict()
    assert set(d) == {"counts", "shots", "seed", "backend", "precision", "elapsed_seconds", "mps", "memory"}
    assert (d["shots"], d["seed"], d["backend"], d["precision"], d["mps"]) == (64, 3, "statevector", "f64", None)
    assert d["elapsed_seconds"] >= 0 and len(d["memory"]) == 64
    mps = velmora.run(bell_circuit(), 8, 3, backend="mps", max_bond_dim=4).to_dict()
    assert mps["mps"] == {"max_bond_dim": 4, "final_norm_sq": pytest.approx(1.0), "truncation_error_sum": 0.0}
    assert "memory" not in mps
    # Options without a seed record the one drawn from the operating system.
    unseeded = velmora.run(bell_circuit(), 8, memory=True)
    assert isinstance(unseeded.to_dict()["seed"], int)


@pytest.mark.parametrize("backend, precision", [("statevector", "f32"), ("density_matrix", "f64"), ("mps", "f64")])
def test_result_pickling(backend, precision):
    result = velmora.run(ghz_with_map(), 100, 4, precision, backend, memory=True)
    restored = pickle.loads(pickle.dumps(result))
    assert restored.counts() == result.counts() and restored.memory() == result.memory()
    assert restored.to_dict() == result.to_dict()
    assert np.array_equal(restored.probabilities(), result.probabilities())
    assert restored.sample_counts(50, 2) == result.sample_counts(50, 2)
    with pytest.raises(ValueError, match="^SimulationResult.from_bytes: "):
        trevik_python.SimulationResult.from_bytes(result.to_bytes()[:-3])
