"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .runner import run
from .noise_model import NoiseModel

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "NoiseModel", "PanicException", "SimulationResult", "run"]
