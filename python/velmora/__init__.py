"""velmora: a quantum-circuit simulator with state-vector, density-matrix, MPS and WebGPU backends."""

from . import trevik_python
from .trevik_python import Circuit, NoiseChannel, PanicException, SimulationResult
from .observables import Observable, Pauli
from .parameters import Parameter, ParameterExpression
from .runner import run
from .noise_model import NoiseModel
from .threads import get_num_threads, set_num_threads
from .gradient import gradient, value_and_gradient
from .batch import element_seed, run_element
from .resources import estimate_memory, limits, set_limits

__all__ = ["trevik_python", "Circuit", "NoiseChannel", "NoiseModel", "PanicException", "SimulationResult", "run",
           "get_num_threads", "set_num_threads", "Pauli", "Observable", "Parameter", "ParameterExpression",
           "gradient", "value_and_gradient", "element_seed", "run_element", "estimate_memory", "limits",
           "set_limits"]
