"""The package-level run: the extension's run plus keyword-only options.

With no option given, ``velmora.run`` returns exactly what ``velmora.trevik_python.run``
returns for the same six arguments. Options (each added by the feature that needs it)
come after them as keyword-only arguments.
"""

from __future__ import annotations

from typing import Optional

from . import trevik_python as _core
from .threads import run_threads


def run(circuit, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
        backend: str = "statevector", max_bond_dim: int = 64, *, threads: Optional[int] = None):
    """Runs ``circuit`` for ``shots`` shots and returns a ``SimulationResult``.

    The six positional arguments mean what they mean for ``velmora.trevik_python.run``.
    ``threads`` sets the kernel threads of this run only (default: ``velmora.get_num_threads()``);
    it never changes a result.
    """
    with run_threads(threads):
        return _core.run(circuit, shots, seed, precision, backend, max_bond_dim)
