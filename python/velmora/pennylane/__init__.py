"""PennyLane device "velmora.qubit": velmora's state-vector simulator behind PennyLane's Device API.

    import pennylane as qml
    dev = qml.device("velmora.qubit", wires=2, shots=None, seed=7)

Needs PennyLane (``pip install velmora[pennylane]``); the device is found through the
``pennylane.plugins`` entry point. The core package never imports this module.
"""

try:
    import pennylane as _pennylane  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "velmora.pennylane needs PennyLane; install it with: pip install velmora[pennylane]"
    ) from exc

from ._device import VelmoraQubit

__all__ = ["VelmoraQubit"]
