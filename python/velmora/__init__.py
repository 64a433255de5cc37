"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .runner import run
from .noise_model import NoiseModel
from .threads import get_num_threads, set_num_threads

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "NoiseModel", "PanicException", "SimulationResult", "run",
           "get_num_threads", "set_num_threads"]
