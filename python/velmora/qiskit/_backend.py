"""A Qiskit BackendV2 whose run returns a Qiskit Result with counts (and, on request, memory)."""

from __future__ import annotations

import uuid
from typing import List

import numpy as np
from qiskit import QuantumCircuit
from qiskit.circuit import Measure, Parameter, Reset
from qiskit.circuit import library as _lib
from qiskit.circuit.controlflow import ForLoopOp, IfElseOp, SwitchCaseOp, WhileLoopOp
from qiskit.providers import BackendV2, JobStatus, JobV1, Options
from qiskit.result import Result
from qiskit.result.models import ExperimentResult, ExperimentResultData
from qiskit.transpiler import Target

from ._primitives import sample_clbits

# The qubit count the target announces unless told otherwise (16 bytes per amplitude:
# 30 qubits are 16 GiB of state).
DEFAULT_NUM_QUBITS = 30

_VERSION = "0.1.0"


def _target(num_qubits: int) -> Target:
    target = Target(description="velmora state-vector simulator", num_qubits=num_qubits)
    theta, phi, lam, gamma = Parameter("theta"), Parameter("phi"), Parameter("lambda"), Parameter("gamma")
    gates = [
        _lib.HGate(), _lib.XGate(), _lib.YGate(), _lib.ZGate(), _lib.SGate(), _lib.SdgGate(), _lib.TGate(),
        _lib.TdgGate(), _lib.SXGate(), _lib.SXdgGate(), _lib.IGate(), _lib.RXGate(theta), _lib.RYGate(theta),
        _lib.RZGate(theta), _lib.PhaseGate(lam), _lib.U2Gate(phi, lam), _lib.UGate(theta, phi, lam),
        _lib.CXGate(), _lib.CYGate(), _lib.CZGate(), _lib.CHGate(), _lib.CRXGate(theta), _lib.CRYGate(theta),
        _lib.CRZGate(theta), _lib.CPhaseGate(lam), _lib.CU3Gate(theta, phi, lam), _lib.CUGate(theta, phi, lam, gamma),
        _lib.SwapGate(), _lib.CCXGate(), _lib.CSwapGate(), Measure(), Reset(),
    ]
    for gate in gates:
        target.add_instruction(gate)
    for op, name in ((IfElseOp, "if_else"), (WhileLoopOp, "while_loop"), (ForLoopOp, "for_loop"),
                     (SwitchCaseOp, "switch_case")):
        target.add_instruction(op, name=name)
    return target


class VelmoraJob(JobV1):
    """A job that has already run: velmora runs circuits as they are submitted."""

    def __init__(self, backend, job_id: str, result: Result):
        super().__init__(backend, job_id)
        self._result = result

    def submit(self):
        return None

    def result(self, timeout=None) -> Result:
        return self._result

    def status(self) -> JobStatus:
        return JobStatus.DONE


class VelmoraBackend(BackendV2):
    """velmora's state-vector simulator as a Qiskit ``BackendV2``.

    ``run(circuits, shots=1024, seed_simulator=None, memory=False)`` returns a job whose
    ``result().get_counts()`` is keyed as Qiskit keys counts: one group of bits per
    classical register, the last register first, separated by spaces. Circuits are
    converted with ``velmora.qiskit.from_qiskit``, so gates outside the target are
    decomposed on the way and ``transpile`` is optional.
    """

    def __init__(self, *, num_qubits: int = DEFAULT_NUM_QUBITS):
        super().__init__(name="velmora_simulator", description="velmora state-vector simulator",
                         backend_version=_VERSION)
        self._target = _target(num_qubits)

    @property
    def target(self) -> Target:
        return self._target

    @property
    def max_circuits(self):
        return None

    @classmethod
    def _default_options(cls) -> Options:
        return Options(shots=1024, seed_simulator=None, memory=False)

    def run(self, run_input, **options) -> VelmoraJob:
        circuits: List[QuantumCircuit] = [run_input] if isinstance(run_input, QuantumCircuit) else list(run_input)
        unknown = set(options) - set(self.options.__dict__)
        if unknown:
            raise ValueError(f"VelmoraBackend.run: unknown options {sorted(unknown)}")
        shots = options.get("shots", self.options.shots)
        if not isinstance(shots, (int, np.integer)) or isinstance(shots, bool) or shots <= 0:
            raise ValueError(f"VelmoraBackend.run: shots must be a positive integer, got {shots!r}")
        seed = options.get("seed_simulator", self.options.seed_simulator)
        memory = options.get("memory", self.options.memory)
        rng = np.random.default_rng(seed)
        job_id = str(uuid.uuid4())
        results = [self._experiment(qc, int(shots), rng, memory) for qc in circuits]
        result = Result(backend_name=self.name, backend_version=self.backend_version, job_id=job_id,
                        success=True, results=results)
        return VelmoraJob(self, job_id, result)

    @staticmethod
    def _experiment(qc: QuantumCircuit, shots: int, rng: np.random.Generator, memory: bool) -> ExperimentResult:
        if not isinstance(qc, QuantumCircuit):
            raise TypeError(f"VelmoraBackend.run: expected QuantumCircuit objects, got {type(qc).__name__}")
        samples = sample_clbits(qc, shots, rng)
        # Hexadecimal outcome of every shot, clbit i being bit i; Result formats them.
        weights = 1 << np.arange(qc.num_clbits, dtype=object)
        values = [int(v) for v in (samples.astype(object) * weights).sum(axis=1)] if qc.num_clbits else [0] * shots
        hex_shots = [hex(v) for v in values]
        counts = {}
        for h in hex_shots:
            counts[h] = counts.get(h, 0) + 1
        data = ExperimentResultData(counts=counts, memory=hex_shots if memory else None)
        header = {
            "name": qc.name,
            "creg_sizes": [[creg.name, creg.size] for creg in qc.cregs],
            "memory_slots": qc.num_clbits,
            "metadata": qc.metadata,
        }
        return ExperimentResult(shots=shots, success=True, data=data, header=header)
