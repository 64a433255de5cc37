"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .observables import Observable, Pauli
from .parameters import Parameter, ParameterExpression
from .runner import run

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "PanicException", "SimulationResult", "run", "Pauli",
           "Observable", "Parameter", "ParameterExpression"]
