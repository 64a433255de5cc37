"""Small pieces shared by the Python tests."""

import re

import functools

from velmora import Circuit, run


def exact(message):
    """A pytest.raises(match=...) pattern that matches exactly this text."""
    return "^" + re.escape(message) + "$"


def bell_circuit():
    """H(0), CX(0, 1), measure_all on two qubits."""
    qc = Circuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure_all()
    return qc


@functools.lru_cache(maxsize=None)
def gpu_available():
    """True when a WebGPU adapter runs a circuit on this machine."""
    try:
        run(bell_circuit(), shots=1, seed=0, backend="wgpu")
    except ValueError:
        return False
    return True
