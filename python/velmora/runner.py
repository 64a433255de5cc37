"""The package-level run: the extension's run plus keyword-only options.

With no option given, ``velmora.run`` returns exactly what ``velmora.trevik_python.run``
returns for the same six arguments. Options (each added by the feature that needs it)
come after them as keyword-only arguments.
"""

from __future__ import annotations

from typing import Optional

from . import trevik_python as _core


def run(circuit, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
        backend: str = "statevector", max_bond_dim: int = 64, *, distributed: bool = False,
        distributed_options: Optional[dict] = None, executor=None):
    """Runs ``circuit`` for ``shots`` shots and returns a ``SimulationResult``.

    The six positional arguments mean what they mean for ``velmora.trevik_python.run``.
    ``distributed=True`` splits the state over the MPI ranks of an ``mpiexec`` launch (see
    ``velmora.distributed``; ``distributed_options`` are passed on to its ``run_distributed``).
    ``executor`` (a ``dask.distributed.Client`` or a ``concurrent.futures.Executor``) with a list of
    circuits runs each element as one task (see ``velmora.executor``).
    """
    if executor is not None:
        from .executor import run_on_executor

        return run_on_executor(executor, circuit, shots, seed, precision, backend, max_bond_dim)
    if distributed:
        from .distributed import run_distributed

        return run_distributed(circuit, shots, seed, precision, backend, **(distributed_options or {}))
    return _core.run(circuit, shots, seed, precision, backend, max_bond_dim)
