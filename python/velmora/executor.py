"""Batches over an executor: ``velmora.run(circuits, ..., executor=client)``.

Each element of the list runs as one task on the executor (a ``dask.distributed.Client``, or any
``concurrent.futures.Executor``) with its own seed, and the results come back in the order of the list:
the same results, bit for bit, as running the elements one after the other in this process
(``run_local_batch``).

Element seeds. Element i of a batch run with seed s gets ``derive_seed(s, i)``: SplitMix64 of
``s + (i + 1) * 0x9E3779B97F4A7C15`` (mod 2^64), the usual way of splitting one 64-bit seed into
independent streams. Without a seed every element draws its own from the operating system.

Shipping circuits and results. Thread pools get the objects themselves. Other executors (processes,
Dask workers) need them pickled: a circuit or result that pickles is sent as it is; otherwise a circuit
made of gates, measurements and resets is sent as its instruction list and rebuilt on the worker, after
checking here that the rebuilt circuit exports the same OpenQASM 3 text (so nothing, such as noise or a
control-flow block, was lost), and the worker sends back a ``PortableResult``: a copy of everything the
result's methods return.
"""

from __future__ import annotations

import concurrent.futures
import pickle
from typing import List, Optional, Sequence

from . import trevik_python as _core

_GOLDEN_GAMMA = 0x9E3779B97F4A7C15
_MASK64 = (1 << 64) - 1
_RESULT_METHODS = ("counts", "statevector", "probabilities", "density_matrix", "precision", "backend",
                   "mps_max_bond_dim", "mps_final_norm_sq", "mps_truncation_error_sum")


def derive_seed(seed: Optional[int], index: int) -> Optional[int]:
    """The seed of element ``index`` of a batch run with ``seed`` (see the module text)."""
    if seed is None:
        return None
    z = (seed + (index + 1) * _GOLDEN_GAMMA) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return z ^ (z >> 31)


class PortableResult:
    """A picklable copy of a SimulationResult: each method returns (or raises) what the original did."""

    def __init__(self, result):
        self._values = {}
        for name in _RESULT_METHODS:
            attr = getattr(result, name)
            try:
                self._values[name] = ("value", attr() if callable(attr) else attr)
            except (ValueError, _core.PanicException) as err:
                self._values[name] = ("error", type(err), str(err))

    def _get(self, name):
        entry = self._values[name]
        if entry[0] == "error":
            raise entry[1](entry[2])
        value = entry[1]
        return value.copy() if hasattr(value, "copy") else value

    def __repr__(self) -> str:
        return f"PortableResult(backend={self._values['backend'][1]!r}, precision={self._values['precision'][1]!r})"


# The copy answers through the same names as the original: methods, then properties.
for _name in _RESULT_METHODS[:4]:
    setattr(PortableResult, _name, lambda self, _n=_name: self._get(_n))
for _name in _RESULT_METHODS[4:]:
    setattr(PortableResult, _name, property(lambda self, _n=_name: self._get(_n)))


def _picklable(obj) -> bool:
    try:
        pickle.dumps(obj)
    except (TypeError, pickle.PicklingError, AttributeError):
        return False
    return True


def _rebuild(n_qubits: int, instructions, global_phase: float):
    circuit = _core.Circuit(n_qubits)
    for name, qubits, params in instructions:
        if name == "measure":
            circuit.measure(qubits[0], int(params[0]))
        elif name == "measure_all":
            circuit.measure_all()
        elif name == "reset":
            circuit.reset(qubits[0])
        else:
            getattr(circuit, name)(*params, *qubits)
    circuit.global_phase = global_phase
    return circuit


def _qasm3(circuit) -> Optional[str]:
    try:
        return circuit.to_qasm("3.0")
    except (ValueError, _core.PanicException):
        return None


def _payload(circuit, index: int):
    """What a worker process gets for one element (see the module text)."""
    if _picklable(circuit):
        return circuit
    flat = (circuit.num_qubits(), circuit.instructions(), circuit.global_phase)
    text = _qasm3(circuit)
    if text is None or _qasm3(_rebuild(*flat)) != text:
        raise ValueError(
            f"element {index} of the batch cannot be sent to the executor's workers: this velmora cannot pickle "
            "a Circuit and the circuit holds more than gates, measurements and resets (noise or control flow); "
            "use a concurrent.futures.ThreadPoolExecutor, or run it without an executor")
    return flat


def _run_element(payload, shots, seed, precision, backend, max_bond_dim, portable):
    circuit = _rebuild(*payload) if isinstance(payload, tuple) else payload
    result = _core.run(circuit, shots, seed, precision, backend, max_bond_dim)
    if portable and not _picklable(result):
        return PortableResult(result)
    return result


def run_local_batch(circuits: Sequence, shots: int = 1024, seed: Optional[int] = None, precision: str = "f64",
                    backend: str = "statevector", max_bond_dim: int = 64) -> List:
    """The elements one after the other in this process, each with its derived seed."""
    return [_core.run(c, shots, derive_seed(seed, i), precision, backend, max_bond_dim)
            for i, c in enumerate(circuits)]


def run_on_executor(executor, circuits: Sequence, shots: int = 1024, seed: Optional[int] = None,
                    precision: str = "f64", backend: str = "statevector", max_bond_dim: int = 64) -> List:
    """One task per element on ``executor``; the results in list order (see the module text)."""
    if isinstance(circuits, _core.Circuit) or not hasattr(circuits, "__iter__"):
        raise TypeError("executor= runs a batch: pass a list of circuits")
    if not hasattr(executor, "submit"):
        raise TypeError(f"executor must be a dask.distributed.Client or a concurrent.futures.Executor, "
                        f"got {type(executor).__name__}")
    circuits = list(circuits)
    in_process = isinstance(executor, concurrent.futures.ThreadPoolExecutor)
    payloads = circuits if in_process else [_payload(c, i) for i, c in enumerate(circuits)]
    futures = [executor.submit(_run_element, p, shots, derive_seed(seed, i), precision, backend, max_bond_dim,
                               not in_process)
               for i, p in enumerate(payloads)]
    # Dask futures and concurrent.futures futures both hand their value to result().
    return [f.result() for f in futures]
