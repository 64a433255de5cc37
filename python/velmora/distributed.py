"""Running one state-vector circuit over MPI ranks (``velmora.run(..., distributed=True)``).

Launch the program under ``mpiexec -n R`` with R a power of two; every rank makes the same call. The
2^n amplitudes are split evenly over the ranks (the top log2(R) qubits select the rank) and the result is
the single-process result bit for bit: the same amplitudes, the same counts for the same seed and the
same expectation values. It comes back on rank 0 (the other ranks get None), or on every rank with
``every_rank=True``.

MPI is optional: the extra ``velmora[mpi]`` installs the ``mpich`` wheel, against which the package builds
the plugin ``libvelmora_mpi.so``. Nothing else loads MPI, so ``import velmora`` never needs it.
"""

from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence

from . import trevik_python as _core

_PLUGIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvelmora_mpi.so")
_STATEVECTOR_NAMES = ("statevector", "cpu")
# Amplitudes one exchange message carries; two such buffers are a rank's only memory beyond its part.
DEFAULT_CHUNK_AMPLITUDES = 1 << 16


def plugin_path() -> str:
    """The MPI plugin of this installation; ImportError naming the extra when it was not built."""
    if not os.path.exists(_PLUGIN):
        raise ImportError(
            "velmora was built without MPI; install the extra with pip install 'velmora[mpi]' "
            "(it brings the mpich wheel) and reinstall velmora")
    return _PLUGIN


# Where MPI launchers tell a process its rank: MPICH and Intel MPI, Open MPI, PMIx.
_RANK_VARIABLES = ("PMI_RANK", "OMPI_COMM_WORLD_RANK", "PMIX_RANK")


def launcher_rank() -> int:
    """This process's rank as the launcher set it (0 outside mpiexec); known before MPI starts."""
    for name in _RANK_VARIABLES:
        value = os.environ.get(name)
        if value is not None and value.isdigit():
            return int(value)
    return 0


class DistributedResult:
    """What a run with ``gather_state=False`` returns: counts, chosen-qubit probabilities and the
    expectation values of the observables asked for (``expectation_values``, None without them)."""

    def __init__(self, counts: Dict[str, int], marginal: List[float], qubits: Sequence[int], stats: dict,
                 expectation_values: Optional[List[float]] = None):
        import numpy as np

        self._counts = counts
        self._marginal = marginal
        self._qubits = list(qubits)
        self.stats = stats
        self.expectation_values = (None if expectation_values is None
                                   else np.array(expectation_values, dtype=np.float64))

    def counts(self) -> Dict[str, int]:
        return dict(self._counts)

    def probabilities(self):
        """Probabilities of the outcomes of the chosen qubits; entry j has bit i set when qubits[i] is 1."""
        import numpy as np

        if not self._qubits:
            raise ValueError("no qubits were chosen: pass probability_qubits=[...] to run")
        return np.array(self._marginal, dtype=np.float64)

    def __repr__(self) -> str:
        return f"DistributedResult(qubits={self._qubits}, shots={sum(self._counts.values())})"


def run_distributed(circuit, shots: int, seed: Optional[int], precision: str, backend: str, *,
                    gather_state: bool = True, gather_limit_bytes: int = 0,
                    probability_qubits: Sequence[int] = (),
                    chunk_amplitudes: int = DEFAULT_CHUNK_AMPLITUDES, with_stats: bool = False,
                    every_rank: bool = False, observables=None):
    """One run over the MPI ranks; see the module text. Rank 0 gets the result, the others None.

    ``gather_state`` collects the state on rank 0 and returns a ``SimulationResult`` equal to the
    single-process one; it is refused (PanicException) when the state exceeds ``gather_limit_bytes``
    (default: the memory rank 0 has available). Without it rank 0 gets a ``DistributedResult`` with the
    counts and the probabilities of ``probability_qubits``.
    ``every_rank`` returns the result on every rank instead of rank 0 only; with ``gather_state`` each
    rank then holds the whole state (the limit applies to each rank's available memory).
    ``observables`` (as for ``velmora.run``) are evaluated on the split state, bit for bit the
    single-process values, and returned as the result's ``expectation_values``.
    ``with_stats`` returns (result, stats) on every rank, stats holding the bytes this rank sent,
    the qubit swaps and the seconds spent exchanging.
    """
    if backend not in _STATEVECTOR_NAMES:
        raise ValueError(f"distributed=True runs the statevector backend only (got backend={backend!r})")
    if chunk_amplitudes < 1:
        raise ValueError("chunk_amplitudes must be >= 1")
    if observables is not None:
        observables = list(observables)
    rank, _size, result, counts, marginal, stats, *values = _core._run_distributed(
        circuit, shots, seed, precision, plugin_path(), gather_state, gather_limit_bytes,
        list(probability_qubits), chunk_amplitudes, observables, every_rank)
    if rank != 0 and not every_rank:
        result = None
    elif not gather_state:
        result = DistributedResult(counts, marginal, probability_qubits, stats, values[0] if values else None)
    return (result, stats) if with_stats else result
