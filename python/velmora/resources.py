"""Limits on what one request may grow into, and the memory a run needs.

``set_limits`` changes, for the whole process, how many instructions an OpenQASM
program may lower to (default 10 million) and how large one register may be
(default 2**24 qubits or bits; also the largest classical index + 1 a circuit
may name). Control-flow bodies nest at most ``limits()["max_body_depth"]``
levels (1000). ``estimate_memory`` tells how many bytes a run of a given width
needs before anything is allocated.
"""

from __future__ import annotations

from typing import Dict, Optional

from . import trevik_python as _core

DEFAULT_MAX_INSTRUCTIONS = 10_000_000
DEFAULT_MAX_REGISTER_SIZE = 1 << 24


def limits() -> Dict[str, int]:
    """The limits in force: max_instructions, max_register_size, max_body_depth."""
    return dict(_core._limits())


def _checked(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 1 <= value < 2**64:
        raise ValueError(f"{name} must be between 1 and 2**64 - 1, got {value}")
    return value


def set_limits(*, max_instructions: Optional[int] = None, max_register_size: Optional[int] = None) -> Dict[str, int]:
    """Changes the process-wide limits; an omitted one keeps its value.

    Returns the limits that were in force before, so a caller can restore them::

        previous = velmora.set_limits(max_instructions=50_000_000)
        ...
        velmora.set_limits(**{k: previous[k] for k in ("max_instructions", "max_register_size")})
    """
    previous = limits()
    new_instructions = previous["max_instructions"] if max_instructions is None else _checked(
        "max_instructions", max_instructions)
    new_register = previous["max_register_size"] if max_register_size is None else _checked(
        "max_register_size", max_register_size)
    _core._set_limits(new_instructions, new_register)
    return previous


def memory_breakdown(n_qubits: int, backend: str = "statevector", precision: str = "f64", *,
                     max_bond_dim: int = 64) -> Dict[str, int]:
    """Bytes by part: state, sampling (tables drawn from when shots are taken),
    readout (one dense NumPy read-out of the result), total, and the machine's
    physical memory."""
    return dict(_core._estimate_memory(n_qubits, backend, precision, max_bond_dim))


def estimate_memory(n_qubits: int, backend: str = "statevector", precision: str = "f64", *,
                    max_bond_dim: int = 64) -> int:
    """Bytes a run of ``n_qubits`` qubits needs on ``backend`` at ``precision``:
    the state, the sampling tables and one dense read-out (state vector or
    density matrix). A run whose state and sampling tables exceed the
    machine's physical memory is refused with MemoryError before it starts."""
    return memory_breakdown(n_qubits, backend, precision, max_bond_dim=max_bond_dim)["total"]
