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
        backend: str = "statevector", max_bond_dim: int = 64, *, observables=None, parameters=None,
        memory: bool = False, noise_model=None, progress=None, threads: Optional[int] = None,
        distributed: bool = False, distributed_options: Optional[dict] = None, executor=None,
        fusion: bool = False):
    """Runs ``circuit`` for ``shots`` shots and returns a ``SimulationResult``.

    The six positional arguments mean what they mean for ``velmora.trevik_python.run``.

    Keyword-only options:

    - ``observables``: a list of observables (see ``velmora.Observable``); their expectation
      values on the final state are computed in C++ from the state the result holds (nothing
      is copied out) and returned as ``result.expectation_values``, a float64 array in the
      order given.
    - ``parameters`` ({name: values}) or a list of circuits in place of ``circuit`` makes a
      batch: the return value is then a list of results (see ``velmora.batch``). ``memory`` and
      ``noise_model`` apply to each element as to a run of it alone; ``progress`` counts the
      shots of all elements.
    - ``memory``: keep each shot's key in shot order (``result.memory()``,
      ``result.memory_array()``). The counts of a seeded run do not change.
    - ``noise_model``: a ``velmora.NoiseModel`` applied at run time to a copy of the circuit
      (trajectories on "statevector" and "wgpu", exact Kraus maps on "density_matrix";
      "wgpu_density_matrix" takes one-qubit channels only; "mps" refuses noise).
    - ``progress``: ``True`` for a progress bar on runs longer than about a second (tqdm when
      installed, else a plain stderr line), or a callable receiving ``(done, total)``.
    - ``threads``: the kernel threads of this run only (default: ``velmora.get_num_threads()``);
      it never changes a result.
    - ``distributed=True`` splits the state over the MPI ranks of an ``mpiexec`` launch (see
      ``velmora.distributed``; ``distributed_options`` are passed on to its ``run_distributed``);
      ``observables`` are then evaluated on the split state, with the single-process values.
    - ``executor`` (a ``dask.distributed.Client`` or a ``concurrent.futures.Executor``) with a list
      of circuits or ``parameters`` runs each batch element as one task, with the element's seed
      (see ``velmora.executor``); the results equal the local batch's.

    - ``fusion=True`` applies runs of gates as dense matrices of up to five qubits on the
      "statevector" backend (the gates before the first measurement, reset, noise or control-flow
      instruction). Faster on wide circuits, but amplitudes then differ from the unfused run by
      rounding (about 1e-13 in 64-bit, 1e-6 in 32-bit), so counts for a seed may differ too.
      Other backends ignore it (see docs/performance.md).

    With ``memory``, ``noise_model`` or ``progress`` given and no seed, the run draws a seed from
    the operating system and records it (``result.to_dict()["seed"]``).
    """
    with_options = memory or noise_model is not None or progress is not None
    if fusion and (executor is not None or distributed or parameters is not None
                   or isinstance(circuit, (list, tuple))):
        raise ValueError("fusion is available for single local runs only")
    if executor is not None or distributed:
        if with_options:
            raise ValueError("memory, noise_model and progress are not available with "
                             "distributed or executor runs")
        if executor is not None:
            from .executor import run_on_executor

            return run_on_executor(executor, circuit, shots, seed, precision, backend, max_bond_dim, parameters,
                                   observables)
        if parameters is not None or isinstance(circuit, (list, tuple)):
            raise ValueError("distributed runs take one circuit; use executor= for batches")
        from .distributed import run_distributed

        with run_threads(threads):
            return run_distributed(circuit, shots, seed, precision, backend, observables=observables,
                                   **(distributed_options or {}))
    with run_threads(threads):
        if parameters is not None or isinstance(circuit, (list, tuple)):
            from .batch import run_batch

            return run_batch(circuit, shots, seed, precision, backend, max_bond_dim, parameters, observables,
                             memory=memory, noise_model=noise_model, progress=progress)
        if with_options or fusion:
            result = _run_with_options(circuit, shots, seed, precision, backend, max_bond_dim, memory,
                                       noise_model, progress, fusion)
        else:
            result = _core.run(circuit, shots, seed, precision, backend, max_bond_dim)
        if observables is not None:
            from .observables import _iter_observables

            result._record_expectation_values(_iter_observables(observables))
        return result


def _run_with_options(circuit, shots, seed, precision, backend, max_bond_dim, memory, noise_model, progress,
                      fusion=False):
    from .noise_model import run_arguments
    from .progress import make_reporter

    width = circuit.num_qubits() if isinstance(circuit, _core.Circuit) else 0
    rules, readout = run_arguments(noise_model, width)
    return _core.SimulationResult._run(circuit, shots, seed, precision, backend, max_bond_dim, bool(memory),
                                       rules, readout, make_reporter(progress), bool(fusion))
