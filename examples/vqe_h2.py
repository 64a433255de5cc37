"""A small VQE: the ground-state energy of H2 on two qubits with adjoint gradients.

The Hamiltonian is the two-qubit (parity-mapped, two-qubit-reduced) H2 molecule in the
STO-3G basis at a bond length of 0.735 angstrom; the coefficients are fixed below.
Pauli strings are written with the rightmost letter on qubit 0.

    python examples/vqe_h2.py
"""

import numpy as np

import velmora
from velmora import Circuit, Observable, Parameter

TERMS = [
    ("II", -1.052373245772859),
    ("IZ", 0.39793742484318045),
    ("ZI", -0.39793742484318045),
    ("ZZ", -0.01128010425623538),
    ("XX", 0.18093119978423156),
]
HAMILTONIAN = Observable(TERMS)


def ansatz():
    """Two layers of RY rotations around one CNOT."""
    a, b, c, d = (Parameter(name) for name in "abcd")
    qc = Circuit(2)
    qc.ry(a, 0)
    qc.ry(b, 1)
    qc.cx(0, 1)
    qc.ry(c, 0)
    qc.ry(d, 1)
    return qc


def exact_ground_energy():
    """Smallest eigenvalue of the dense 4x4 Hamiltonian, for comparison."""
    paulis = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Z": np.diag([1, -1])}
    h = sum(coeff * np.kron(paulis[label[0]], paulis[label[1]]) for label, coeff in TERMS)
    return float(np.linalg.eigvalsh(h)[0])


def main():
    qc = ansatz()
    values = dict(zip("abcd", [0.1, -0.2, 0.3, 0.05]))
    energy = None
    for step in range(300):
        energy, grad = velmora.value_and_gradient(qc, HAMILTONIAN, values)
        if max(abs(g) for g in grad.values()) < 1e-8:
            break
        values = {name: values[name] - 0.5 * grad[name] for name in values}
    check = velmora.run(qc.bind(values), shots=0, observables=[HAMILTONIAN]).expectation_values[0]
    print(f"steps: {step + 1}")
    print(f"VQE energy:   {energy:.10f} Ha")
    print(f"check run:    {check:.10f} Ha")
    print(f"exact ground: {exact_ground_energy():.10f} Ha")


if __name__ == "__main__":
    main()
