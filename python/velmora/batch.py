"""Batches of runs: parameter sweeps of one circuit and lists of circuits.

``velmora.run(circuit, parameters={"theta": array, ...})`` runs the circuit once per
point of the broadcast arrays (flattened in C order) and ``velmora.run([c1, c2, ...])``
once per circuit; both return a list of ``SimulationResult``.

Seeds: element k of a batch run with ``seed=s`` uses ``element_seed(s, k)`` (SplitMix64 of
``s + (k + 1) * 0x9E3779B97F4A7C15`` modulo 2**64), so each element reproduces alone:
``run(circuit.bind(values_k), seed=element_seed(s, k))`` gives the same result bit for bit.
With ``seed=None`` every element draws fresh operating-system entropy.

Scheduling is automatic: while a state is smaller than the size from which the kernels
split work over cores (2**13 amplitudes; density matrices count 4**n), elements run side
by side on one thread each; larger states run one after another with every core inside
each run. Binding happens in C++ on one working copy per thread.

``memory=True`` and ``noise_model=`` apply per element: each element's result equals the
run of that element alone with its seed and the same options. ``progress`` shows one bar
over the shots of all elements (a callable receives (shots done, total shots)).

``run_element`` runs one element given its seed, for executors that spread a batch over
processes or machines.
"""

from __future__ import annotations

from typing import Mapping, Optional, Sequence

import numpy as np

from . import trevik_python as _core

__all__ = ["element_seed", "run_element", "run_batch"]

_MASK = (1 << 64) - 1


def element_seed(seed: Optional[int], k: int) -> Optional[int]:
    """The seed of element ``k`` of a batch run with ``seed`` (None stays None)."""
    if seed is None:
        return None
    z = (int(seed) + (int(k) + 1) * 0x9E3779B97F4A7C15) & _MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return z ^ (z >> 31)


def _names_and_grid(circuit, parameters: Mapping):
    if not isinstance(parameters, Mapping):
        raise TypeError("parameters= takes a mapping {name: values}")
    used = [p.name for p in circuit.parameters]
    names = [getattr(key, "name", key) for key in parameters]
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"parameters= keys are parameter names or Parameter objects, got {type(name).__name__}")
        if name not in used:
            raise ValueError(f"run: the circuit has no parameter {name!r}")
    try:
        arrays = np.broadcast_arrays(*[np.asarray(v, dtype=np.float64) for v in parameters.values()])
    except ValueError as err:
        raise ValueError(f"run: parameter arrays do not broadcast together ({err})") from None
    grid = np.stack([a.reshape(-1) for a in arrays], axis=1) if arrays else np.zeros((1, 0))
    if not np.all(np.isfinite(grid)):
        raise ValueError("run: parameter values must be finite")
    return names, np.ascontiguousarray(grid)


def _element_options(width: int, memory: bool, noise_model, progress) -> tuple:
    """The engine's (memory, noise rules, readout, progress) for elements up to ``width`` qubits."""
    from .noise_model import run_arguments
    from .progress import make_reporter

    rules, readout = run_arguments(noise_model, width)
    return bool(memory), rules, readout, make_reporter(progress)


def run_batch(circuits, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
              backend: str = "statevector", max_bond_dim: int = 64, parameters: Optional[Mapping] = None,
              observables: Optional[Sequence] = None, *, memory: bool = False, noise_model=None,
              progress=None) -> list:
    """The batch behind ``velmora.run``: a sweep of one circuit or a list of circuits.

    ``memory`` and ``noise_model`` apply to every element exactly as to a run of that element
    alone with its seed; ``progress`` hears (shots done, shots of all elements)."""
    from .observables import _iter_observables

    obs = None if observables is None else _iter_observables(observables)
    if isinstance(circuits, (list, tuple)):
        if parameters is not None:
            raise ValueError("run: parameters= applies to one circuit, not to a list of circuits")
        seeds = [element_seed(seed, k) for k in range(len(circuits))]
        # Readout errors go by qubit; narrower circuits ignore the entries past their width.
        width = max((c.num_qubits() for c in circuits if isinstance(c, _core.Circuit)), default=0)
        options = _element_options(width, memory, noise_model, progress)
        return _core.Circuit._run_batch(list(circuits), seeds, shots, precision, backend, max_bond_dim, obs,
                                        *options)
    names, grid = _names_and_grid(circuits, parameters)
    seeds = [element_seed(seed, k) for k in range(grid.shape[0])]
    options = _element_options(circuits.num_qubits(), memory, noise_model, progress)
    return circuits._run_sweep(names, grid, seeds, shots, precision, backend, max_bond_dim, obs, *options)


def run_element(circuit, seed: Optional[int], values: Optional[Mapping] = None, *, shots: int = 1024,
                precision: str = "f64", backend: str = "statevector", max_bond_dim: int = 64,
                observables: Optional[Sequence] = None, memory: bool = False, noise_model=None):
    """Element ``k`` of a batch, given ``seed = element_seed(batch_seed, k)`` and its parameter values."""
    from .runner import run

    bound = circuit.bind(dict(values)) if values else circuit
    return run(bound, shots, seed, precision, backend, max_bond_dim, observables=observables, memory=memory,
               noise_model=noise_model)
