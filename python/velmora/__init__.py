"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import PanicException

__all__ = ["trevik_python", "PanicException"]
