"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .runner import run
from .threads import get_num_threads, set_num_threads

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "PanicException", "SimulationResult", "run",
           "get_num_threads", "set_num_threads"]
