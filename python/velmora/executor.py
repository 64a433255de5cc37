"""Batches over an executor: ``velmora.run(circuits, ..., executor=client)``.

Each element of a batch (a list of circuits, or one circuit with ``parameters={name: values}``) runs
as one task on the executor (a ``dask.distributed.Client``, or any ``concurrent.futures.Executor``)
through ``velmora.batch.run_element`` with the element's seed ``velmora.batch.element_seed(seed, k)``;
the results come back in the order of the batch and equal, bit for bit, those of the same batch run
in this process. Circuits and results pickle, so process pools and Dask workers get them as they are.
"""

from __future__ import annotations

from typing import List, Mapping, Optional, Sequence

from . import trevik_python as _core
from .batch import _names_and_grid, element_seed, run_element


def _elements(circuits, parameters: Optional[Mapping]):
    """(circuit, values or None) per batch element, in batch order."""
    if parameters is not None:
        if isinstance(circuits, (list, tuple)):
            raise ValueError("run: parameters= applies to one circuit, not to a list of circuits")
        names, grid = _names_and_grid(circuits, parameters)
        return [(circuits, {name: float(v) for name, v in zip(names, row)}) for row in grid]
    if isinstance(circuits, _core.Circuit) or not hasattr(circuits, "__iter__"):
        raise TypeError("executor= runs a batch: pass a list of circuits or parameters=")
    return [(c, None) for c in circuits]


def run_on_executor(executor, circuits, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
                    backend: str = "statevector", max_bond_dim: int = 64,
                    parameters: Optional[Mapping] = None, observables: Optional[Sequence] = None) -> List:
    """One task per batch element on ``executor``; the results in batch order (see the module text)."""
    if not hasattr(executor, "submit"):
        raise TypeError(f"executor must be a dask.distributed.Client or a concurrent.futures.Executor, "
                        f"got {type(executor).__name__}")
    if observables is not None:
        observables = list(observables)
    futures = [executor.submit(run_element, circuit, element_seed(seed, k), values, shots=shots,
                               precision=precision, backend=backend, max_bond_dim=max_bond_dim,
                               observables=observables)
               for k, (circuit, values) in enumerate(_elements(circuits, parameters))]
    # Dask futures and concurrent.futures futures both hand their value to result().
    return [f.result() for f in futures]


__all__: Sequence[str] = ["run_on_executor"]
