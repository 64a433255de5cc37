"""Small pieces shared by the Python tests."""

import re

from velmora import Circuit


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
