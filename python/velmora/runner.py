"""The package-level run: the extension's run plus keyword-only options.

With no option given, ``velmora.run`` returns exactly what ``velmora.trevik_python.run``
returns for the same six arguments. Options (each added by the feature that needs it)
come after them as keyword-only arguments.
"""

from __future__ import annotations

from typing import Optional

from . import trevik_python as _core


def run(circuit, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
        backend: str = "statevector", max_bond_dim: int = 64, *, observables=None, parameters=None):
    """Runs ``circuit`` for ``shots`` shots and returns a ``SimulationResult``.

    The six positional arguments mean what they mean for ``velmora.trevik_python.run``.

    ``observables``: a list of observables (see ``velmora.Observable``); their expectation
    values on the final state are computed in C++ from the state the result holds (nothing
    is copied out) and returned as ``result.expectation_values``, a float64 array in the
    order given.

    ``parameters`` ({name: values}) or a list of circuits in place of ``circuit`` makes a
    batch: the return value is then a list of results (see ``velmora.batch``).
    """
    if parameters is not None or isinstance(circuit, (list, tuple)):
        from .batch import run_batch

        return run_batch(circuit, shots, seed, precision, backend, max_bond_dim, parameters, observables)
    result = _core.run(circuit, shots, seed, precision, backend, max_bond_dim)
    if observables is not None:
        from .observables import _iter_observables

        result._record_expectation_values(_iter_observables(observables))
    return result
