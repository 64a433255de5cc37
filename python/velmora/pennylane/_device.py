"""The "velmora.qubit" device on PennyLane's Device API."""

from __future__ import annotations

from dataclasses import replace
from typing import Optional

import numpy as np
import pennylane as qml
from pennylane.devices import Device, ExecutionConfig
from pennylane.devices.capabilities import DeviceCapabilities, ExecutionCondition, OperatorProperties
from pennylane.devices.modifiers import simulator_tracking, single_tape_support
from pennylane.devices.qubit import measure
from pennylane.devices.qubit.sampling import measure_with_samples
from pennylane.exceptions import DeviceError
from pennylane.measurements import ExpectationMP
from pennylane.tape import QuantumScript
from pennylane.wires import Wires

from .. import trevik_python as _core
from .._sampling import counts_to_shots, draw_seed
from ..gradient import value_and_gradient
from ..observables import Observable
from ..parameters import Parameter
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
    PennyLane's parameter shift; ``diff_method="adjoint"`` (or ``"device"``) computes them
    with velmora's adjoint method instead (``velmora.gradient``) for exact expectation values
    of Pauli words and sums of them whose trainable parameters sit on velmora's rotation
    and phase gates, and with parameter shift on the device for every other circuit.
    Mid-circuit measurements go through PennyLane's deferred measurements, which need one
    spare wire each.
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

    # ---- Derivatives ----

    def supports_derivatives(self, execution_config: Optional[ExecutionConfig] = None, circuit=None) -> bool:
        if execution_config is None:
            return True
        # "best" keeps resolving to PennyLane's parameter shift; the device's own
        # derivatives are taken when asked for by name.
        return execution_config.gradient_method in ("adjoint", "device") and execution_config.derivative_order == 1

    def setup_execution_config(self, config: Optional[ExecutionConfig] = None, circuit=None) -> ExecutionConfig:
        config = super().setup_execution_config(config, circuit)
        if config.gradient_method in ("adjoint", "device") and config.use_device_gradient is None:
            config = replace(config, use_device_gradient=True)
        return config

    def compute_derivatives(self, circuits, execution_config: Optional[ExecutionConfig] = None):
        return tuple(self._jacobian(c) for c in circuits)

    def _jacobian(self, circuit: QuantumScript):
        circuit = circuit.map_to_standard_wires()
        adjoint = _adjoint_problem(circuit)
        if adjoint is None:
            tapes, postprocess = qml.gradients.param_shift(circuit)
            return postprocess(self.execute(tapes))
        vc, names, values, observables = adjoint
        jac = np.zeros((len(observables), len(names)))
        for row, observable in enumerate(observables):
            grads = value_and_gradient(vc, observable, values)[1]
            jac[row] = [grads.get(name, 0.0) for name in names]
        # PennyLane's shapes: a scalar for one measurement and one parameter, a tuple over
        # the single axis of length > 1, else a tuple (measurements) of tuples (parameters).
        jac = np.squeeze(jac)
        if jac.ndim == 0:
            return np.array(jac)
        if jac.ndim == 1:
            return tuple(np.array(j) for j in jac)
        return tuple(tuple(np.array(j) for j in row) for row in jac)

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
    def _apply(cls, vc, op, angles=None) -> None:
        name = op.name
        qubits = [int(w) for w in op.wires]
        if name in _GATES:
            method = _GATES[name]
            if method == "id":
                for q in qubits:
                    vc.id(q)
                return
            params = [float(p) for p in op.parameters] if angles is None else angles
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


# Gates whose trainable angles velmora's adjoint gradient differentiates.
_ADJOINT_GATES = frozenset({"RX", "RY", "RZ", "PhaseShift", "U1", "U2", "U3", "CRX", "CRY", "CRZ",
                            "ControlledPhaseShift"})


def _pauli_observable(mp) -> Optional[Observable]:
    """The expectation ``mp`` as a velmora Observable, or None when it is no real Pauli sum."""
    if not isinstance(mp, ExpectationMP) or mp.obs is None:
        return None
    sentence = mp.obs.pauli_rep
    if sentence is None:
        return None
    terms = []
    for word, coeff in sentence.items():
        coeff = complex(coeff)
        if coeff.imag != 0:
            return None
        terms.append(({int(w): letter for w, letter in word.items()}, coeff.real))
    return Observable(terms) if terms else Observable([({}, 0.0)])


def _adjoint_problem(circuit: QuantumScript):
    """(velmora circuit with a Parameter per trainable angle, their names, values, observables)
    for a circuit on standard wires, or None when the adjoint method does not cover it."""
    if circuit.shots or not circuit.trainable_params:
        return None
    observables = [_pauli_observable(mp) for mp in circuit.measurements]
    if not observables or any(o is None for o in observables):
        return None
    trainable = set(circuit.trainable_params)
    vc = _core.Circuit(len(circuit.wires))
    names, values = [], {}
    index = 0
    try:
        for op in circuit.operations:
            slots = range(index, index + op.num_params)
            index += op.num_params
            if not trainable.intersection(slots):
                VelmoraQubit._apply(vc, op)
                continue
            if op.name not in _ADJOINT_GATES:
                return None
            angles = []
            for slot, value in zip(slots, op.parameters):
                if slot in trainable:
                    name = f"t{slot}"
                    names.append(name)
                    values[name] = float(value)
                    angles.append(Parameter(name))
                else:
                    angles.append(float(value))
            VelmoraQubit._apply(vc, op, angles)
    except _NotNative:
        return None
    if len(names) != len(trainable):  # a trainable observable coefficient, say
        return None
    return vc, names, values, observables
