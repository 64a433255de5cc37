"""Qiskit bridge: circuit conversion both ways, the V2 primitives and a BackendV2.

    from velmora.qiskit import from_qiskit, to_qiskit, SamplerV2, EstimatorV2, VelmoraBackend

Needs Qiskit 1.0 or later (``pip install velmora[qiskit]``). The core package never imports
this module; ``Circuit.from_qiskit`` and ``Circuit.to_qiskit`` load it on first use.
"""

try:
    import qiskit as _qiskit  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "velmora.qiskit needs Qiskit (1.0 or later); install it with: pip install velmora[qiskit]"
    ) from exc

from ._convert import from_qiskit, to_qiskit
from ._primitives import EstimatorV2, SamplerV2
from ._backend import VelmoraBackend

__all__ = ["from_qiskit", "to_qiskit", "SamplerV2", "EstimatorV2", "VelmoraBackend"]
