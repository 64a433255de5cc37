"""The "velmora.qubit" device on PennyLane's Device API."""

from __future__ import annotations

from typing import Optional

import numpy as np
from pennylane.devices import Device, ExecutionConfig
from pennylane.devices.capabilities import DeviceCapabilities, ExecutionCondition, OperatorProperties
from pennylane.devices.modifiers import simulator_tracking, single_tape_support
from pennylane.devices.qubit import measure
from pennylane.devices.qubit.sampling import measure_with_samples
from pennylane.exceptions import DeviceError
from pennylane.tape import QuantumScript
from pennylane.wires import Wires

from .. import trevik_python as _core
from .._sampling import counts_to_shots, draw_seed
from ..runner import run as _run

# PennyLane operation name -> the velmora circuit method with the same matrix (same
# parameter order, same wire roles). Everything else is decomposed by PennyLane first.
_GATES = {
    "Identity": "id", "Hadamard": "h", "PauliX": "x", "PauliY": "y", "PauliZ": "z", "S": "s", "T": "t",
    "SX": "sx", "RX": "rx", "RY": "ry", "RZ": "rz", "PhaseShift": "p", "U1": "p", "U2": "u2", "U3": "u",
    "CNOT": "cx", "CZ": "cz", "CY": "cy", "CH": "ch", "CRX": "crx", "CRY": "cry", "CRZ": "crz",
    "ControlledPhaseShift": "cp", "SWAP": "swap", "Toffoli": "ccx", "CSWAP": "cswap",
}
_ADJOINTS = {"Adjoint(S)": "sdg", "Adjoint(T)": "tdg", "Adjoint(SX)": "sxdg"}
_INVERTIBLE = {"S", "T", "SX"}

_ANALYTIC = [ExecutionCondition.ANALYTIC_MODE_ONLY]
_SHOTS = [ExecutionCondition.FINITE_SHOTS_ONLY]


def _capabilities() -> DeviceCapabilities:
    operations = {name: OperatorProperties(invertible=name in _INVERTIBLE, differentiable=True) for name in _GATES}
    operations["GlobalPhase"] = OperatorProperties(differentiable=True)
    observables = {
        name: OperatorProperties()
        for name in ("PauliX", "PauliY", "PauliZ", "Hadamard", "Identity", "Hermitian", "Projector", "Prod",
                     "SProd", "Sum", "LinearCombination")
    }
    measurements = {
        "ExpectationMP": [], "VarianceMP": [], "ProbabilityMP": [], "SampleMP": _SHOTS, "CountsMP": _SHOTS,
        "StateMP": _ANALYTIC, "DensityMatrixMP": _ANALYTIC,
    }
    return DeviceCapabilities(operations=operations, observables=observables, measurement_processes=measurements,
                              overlapping_observables=True, non_commuting_observables=False,
                              supported_mcm_methods=["deferred"])


class _NotNative(Exception):
    """An operation velmora has no gate for."""


@simulator_tracking
@single_tape_support
class VelmoraQubit(Device):
    """velmora's state-vector simulator as the PennyLane device "velmora.qubit".

    Args:
        wires: number of wires or their labels; None lets each circuit bring its own.
        shots: None for exact results, or a number of shots (shot vectors included).
        seed: int, NumPy Generator or None; seeds velmora's runs and the shot order.

    Gates of velmora's catalogue run directly; PennyLane decomposes other operations,
    state preparation included. Exact mode computes expectation values, variances,
    probabilities and the state from velmora's final state vector; with shots, the
    measurement bases are rotated into Z and velmora samples the circuit. Gradients use
    PennyLane's parameter shift. Mid-circuit measurements go through PennyLane's deferred
    measurements, which need one spare wire each.
    """

    capabilities = _capabilities()

    def __init__(self, wires=None, shots=None, seed=None):
        super().__init__(wires=wires, shots=shots)
        self._rng = np.random.default_rng(seed)

    @property
    def name(self) -> str:
        return "velmora.qubit"

    def execute(self, circuits, execution_config: Optional[ExecutionConfig] = None):
        return tuple(self._simulate(c) for c in circuits)

    # ---- One circuit ----

    def _simulate(self, circuit: QuantumScript):
        circuit = circuit.map_to_standard_wires()
        n = len(circuit.wires)
        vc = _core.Circuit(n)
        for op in circuit.operations:
            try:
                self._apply(vc, op)
            except _NotNative as exc:
                raise DeviceError(f"velmora.qubit: operation {exc} is not supported") from exc
        if circuit.shots:
            return self._sampled(circuit, vc, n)
        state = self._state_tensor(vc, n)
        results = tuple(measure(mp, state) for mp in circuit.measurements)
        return results[0] if len(results) == 1 else results

    def _state_tensor(self, vc, n: int) -> np.ndarray:
        """The final state with wire i on axis i (velmora keeps qubit i at bit i of the index)."""
        state = _run(vc, 0, draw_seed(self._rng)).statevector()
        return state.reshape([2] * n).transpose(list(reversed(range(n)))) if n else state

    def _sampled(self, circuit: QuantumScript, vc, n: int):
        try:
            for gate in circuit.diagonalizing_gates:
                self._apply(vc, gate)
        except _NotNative:
            # A basis change velmora has no gates for (that of a Hermitian, say):
            # sample the exact final state instead.
            bare = _core.Circuit(n)
            for op in circuit.operations:
                self._apply(bare, op)
            results = measure_with_samples(circuit.measurements, self._state_tensor(bare, n), circuit.shots,
                                           rng=self._rng)
            if len(circuit.measurements) == 1:
                return tuple(r[0] for r in results) if circuit.shots.has_partitioned_shots else results[0]
            return results
        vc.measure_all()
        total = circuit.shots.total_shots
        samples = counts_to_shots(_run(vc, total, draw_seed(self._rng)).counts(), n, total, self._rng).astype(np.int64)
        wire_order = Wires(range(n))
        per_partition = []
        start = 0
        for count in circuit.shots:
            chunk = samples[start:start + count]
            start += count
            values = tuple(mp.process_samples(chunk, wire_order) for mp in circuit.measurements)
            per_partition.append(values[0] if len(values) == 1 else values)
        return tuple(per_partition) if circuit.shots.has_partitioned_shots else per_partition[0]

    @classmethod
    def _apply(cls, vc, op) -> None:
        name = op.name
        qubits = [int(w) for w in op.wires]
        if name in _GATES:
            method = _GATES[name]
            if method == "id":
                for q in qubits:
                    vc.id(q)
                return
            params = [float(p) for p in op.parameters]
            getattr(vc, method)(*params, *qubits)
        elif name in _ADJOINTS:
            getattr(vc, _ADJOINTS[name])(*qubits)
        elif name == "GlobalPhase":
            # GlobalPhase(phi) is e^{-i phi} on every wire.
            vc.global_phase = vc.global_phase - float(op.parameters[0])
        elif op.has_decomposition:
            # What preprocessing leaves in place: a state preparation at the start of
            # the circuit, or a basis change for a sampled observable.
            for part in op.decomposition():
                cls._apply(vc, part)
        else:
            raise _NotNative(name)
