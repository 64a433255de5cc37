"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .runner import run
from .resources import estimate_memory, limits, set_limits

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "PanicException", "SimulationResult", "run",
           "estimate_memory", "limits", "set_limits"]
