"""Small pieces shared by the Python tests."""

import re
import subprocess
import sys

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


def import_without(library, statement):
    """Runs `statement` in a fresh interpreter where importing `library` fails; returns the
    ImportError's text. Also checks that importing velmora alone does not load `library`."""
    code = (
        "import sys\n"
        "import velmora\n"
        f"assert {library!r} not in sys.modules, '{library} imported by the core package'\n"
        f"sys.modules[{library!r}] = None\n"
        "try:\n"
        f"    {statement}\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


@functools.lru_cache(maxsize=None)
def gpu_available():
    """True when a WebGPU adapter runs a circuit on this machine."""
    try:
        run(bell_circuit(), shots=1, seed=0, backend="wgpu")
    except ValueError:
        return False
    return True
