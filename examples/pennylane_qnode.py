"""A PennyLane QNode on the "velmora.qubit" device: exact values, a gradient, and samples."""

import pennylane as qml
from pennylane import numpy as np

dev = qml.device("velmora.qubit", wires=3, seed=7)


@qml.qnode(dev)  # parameter shift gives the gradient
def circuit(weights):
    qml.BasisState(np.array([1, 0, 0]), wires=[0, 1, 2])
    qml.RX(weights[0], wires=0)
    qml.CNOT(wires=[0, 1])
    qml.Rot(weights[1], weights[2], 0.1, wires=2)  # decomposed into velmora's gates
    qml.CZ(wires=[1, 2])
    return qml.expval(qml.PauliZ(0) @ qml.PauliX(2))


weights = np.array([0.4, -0.2, 1.1], requires_grad=True)
print("expectation:", circuit(weights))
print("gradient:   ", qml.grad(circuit)(weights))


@qml.set_shots(shots=1000)
@qml.qnode(dev)
def sampled():
    qml.Hadamard(wires=0)
    qml.CNOT(wires=[0, 1])
    return qml.counts(wires=[0, 1]), qml.expval(qml.PauliX(0) @ qml.PauliX(1))


counts, xx = sampled()
print("counts:", {str(k): int(v) for k, v in sorted(counts.items())}, " <XX> from 1000 shots:", float(xx))
