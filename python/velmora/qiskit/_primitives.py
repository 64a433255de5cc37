"""Qiskit's V2 primitives (SamplerV2, EstimatorV2) on velmora's state-vector backend."""

from __future__ import annotations

from typing import Iterable, Optional, Union

import numpy as np
from qiskit.primitives import BaseEstimatorV2, BaseSamplerV2
from qiskit.primitives.containers import BitArray, DataBin, PrimitiveResult, PubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.containers.sampler_pub import SamplerPub
from qiskit.primitives.primitive_job import PrimitiveJob
from qiskit.quantum_info import SparsePauliOp

try:
    from qiskit.primitives.containers import SamplerPubResult
except ImportError:  # Qiskit 1.0 has the plain PubResult only
    SamplerPubResult = PubResult

from ..observables import Observable
from .._sampling import counts_to_shots, draw_seed
from ..runner import run as _run
from ._convert import from_qiskit

SeedLike = Union[int, np.random.Generator, None]

def sample_clbits(circuit, shots: int, rng: np.random.Generator) -> np.ndarray:
    """Runs the Qiskit ``circuit`` for ``shots`` shots on velmora.

    Returns a bool array of shape (shots, num_clbits), column i being clbit i, with the
    shots in a random order drawn from ``rng``.
    """
    counts = _run(from_qiskit(circuit), shots, draw_seed(rng)).counts()
    return counts_to_shots(counts, circuit.num_clbits, shots, rng)


class _SeededPrimitive:
    """What both primitives share: the seed, and running coerced pubs as one job."""

    def __init__(self, seed: SeedLike):
        self._seed = seed

    @property
    def seed(self) -> SeedLike:
        return self._seed

    def _submit(self, coerced: list) -> PrimitiveJob:
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs: list) -> PrimitiveResult:
        # One generator per run: a fixed seed reproduces the whole run.
        rng = np.random.default_rng(self._seed)
        return PrimitiveResult([self._run_pub(pub, rng) for pub in pubs], metadata={"version": 2})


class SamplerV2(_SeededPrimitive, BaseSamplerV2):
    """Qiskit's ``BaseSamplerV2`` on velmora.

    Each pub is run for its shots (the run's ``shots``, else ``default_shots``); the result
    holds one ``BitArray`` per classical register, under the register's name. ``seed`` (an
    int or a NumPy Generator) makes runs reproducible; None draws fresh entropy per run.
    Mid-circuit measurement and control flow are executed shot by shot.
    """

    def __init__(self, *, seed: SeedLike = None, default_shots: int = 1024):
        if not isinstance(default_shots, (int, np.integer)) or isinstance(default_shots, bool) or default_shots <= 0:
            raise ValueError(f"SamplerV2: default_shots must be a positive integer, got {default_shots!r}")
        super().__init__(seed)
        self._default_shots = int(default_shots)

    @property
    def default_shots(self) -> int:
        return self._default_shots

    def run(self, pubs: Iterable, *, shots: Optional[int] = None) -> PrimitiveJob:
        if shots is None:
            shots = self._default_shots
        return self._submit([SamplerPub.coerce(pub, shots) for pub in pubs])

    def _run_pub(self, pub: SamplerPub, rng: np.random.Generator) -> SamplerPubResult:
        circuit = pub.circuit
        registers = [(creg.name, [circuit.find_bit(b).index for b in creg]) for creg in circuit.cregs]
        bound = pub.parameter_values.bind_all(circuit)
        packed = {name: [] for name, _ in registers}
        for index in np.ndindex(*pub.shape):
            samples = sample_clbits(bound[index], pub.shots, rng)
            for name, bits in registers:
                # Most significant bit (the register's last) first.
                packed[name].append(BitArray.from_bool_array(samples[:, bits[::-1]], order="big").array)
        fields = {}
        for name, bits in registers:
            arrays = packed[name]
            stacked = np.stack(arrays).reshape(pub.shape + arrays[0].shape)
            fields[name] = BitArray(stacked, len(bits))
        return SamplerPubResult(DataBin(**fields, shape=pub.shape),
                                metadata={"shots": pub.shots, "circuit_metadata": circuit.metadata})


# ---------------------------------------------------------------------------
# Expectation values, through velmora's own observables.


def to_observable(observable) -> Observable:
    """One element of an ObservablesArray (or a SparsePauliOp) as a ``velmora.Observable``.

    Qiskit's Pauli labels read like velmora's (last letter: qubit 0), so labels carry over
    as they are. Coefficients must be real: an imaginary part above rounding makes the
    operator non-Hermitian, and that is refused rather than silently dropped.
    """
    if isinstance(observable, SparsePauliOp):
        items = zip(observable.paulis.to_labels(), observable.coeffs)
    elif hasattr(observable, "items"):
        items = observable.items()
    else:
        spo = SparsePauliOp.from_sparse_observable(observable)
        items = zip(spo.paulis.to_labels(), spo.coeffs)
    terms = []
    for label, coeff in items:
        coeff = complex(coeff)
        if abs(coeff.imag) > 1e-10 * max(1.0, abs(coeff.real)):
            raise ValueError(f"EstimatorV2: the coefficient {coeff!r} of {label!r} is not real, "
                             "so the observable is not Hermitian")
        terms.append((label, coeff.real))
    return Observable(terms)


def final_result(circuit, rng: np.random.Generator):
    """velmora's result for the bound Qiskit ``circuit`` (one trajectory if it is dynamic)."""
    return _run(from_qiskit(circuit), 0, draw_seed(rng))


class EstimatorV2(_SeededPrimitive, BaseEstimatorV2):
    """Qiskit's ``BaseEstimatorV2`` on velmora.

    Expectation values are computed exactly from velmora's final state vector; a pub's
    precision (the run's ``precision``, else ``default_precision``) above 0 adds Gaussian
    noise of that standard deviation, drawn from ``seed``, and is reported as ``stds``.
    Circuits with resets or measurements give the expectation over one trajectory.
    """

    def __init__(self, *, seed: SeedLike = None, default_precision: float = 0.0):
        if not default_precision >= 0:
            raise ValueError(f"EstimatorV2: default_precision must be >= 0, got {default_precision!r}")
        super().__init__(seed)
        self._default_precision = float(default_precision)

    @property
    def default_precision(self) -> float:
        return self._default_precision

    def run(self, pubs: Iterable, *, precision: Optional[float] = None) -> PrimitiveJob:
        if precision is None:
            precision = self._default_precision
        return self._submit([EstimatorPub.coerce(pub, precision) for pub in pubs])

    def _run_pub(self, pub: EstimatorPub, rng: np.random.Generator) -> PubResult:
        bound = pub.parameter_values.bind_all(pub.circuit)
        circuits, observables = np.broadcast_arrays(bound, pub.observables)
        # A bound circuit broadcast against many observables runs once; its observables
        # are evaluated together on the state the result holds.
        groups = {}
        for index in np.ndindex(*circuits.shape):
            circuit = circuits[index]
            groups.setdefault(id(circuit), (circuit, []))[1].append(index)
        evs = np.zeros(circuits.shape, dtype=np.float64)
        for circuit, indices in groups.values():
            result = final_result(circuit, rng)
            values = result.expectations([to_observable(observables[index]) for index in indices])
            for index, value in zip(indices, values):
                evs[index] = rng.normal(value, pub.precision) if pub.precision != 0 else value
        stds = np.full(circuits.shape, pub.precision, dtype=np.float64)
        return PubResult(DataBin(evs=evs, stds=stds, shape=evs.shape),
                         metadata={"target_precision": pub.precision, "circuit_metadata": pub.circuit.metadata})
