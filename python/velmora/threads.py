"""The size of the kernel thread pool: ``velmora.set_num_threads`` / ``velmora.get_num_threads``.

The state-vector kernels fork each gate onto a pool of threads from 13 qubits up. The pool
starts with the OpenMP default: ``OMP_NUM_THREADS`` when it is set in the environment before
the first run, else one thread per available processor. Results never depend on the number
of threads: every thread count gives the same amplitudes and, for a seed, the same counts.
"""

from __future__ import annotations

import contextlib
from typing import Iterator, Optional

from . import trevik_python as _core


def _checked_count(name: str, n) -> int:
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ValueError(f"{name} must be a positive integer (got {n!r})")
    return n


def get_num_threads() -> int:
    """Returns the number of threads the kernels of later runs use."""
    return _core._get_num_threads()


def set_num_threads(n: int) -> None:
    """Sets the number of threads the kernels use in every later run, on any Python thread."""
    _core._set_num_threads(_checked_count("n", n))


@contextlib.contextmanager
def run_threads(threads: Optional[int]) -> Iterator[None]:
    """Within the block, runs started on this Python thread use ``threads`` threads (None: the pool size)."""
    if threads is None:
        yield
        return
    _core._set_thread_local_num_threads(_checked_count("threads", threads))
    try:
        yield
    finally:
        _core._set_thread_local_num_threads(0)
