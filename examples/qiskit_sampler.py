"""Run Qiskit circuits on velmora: the V2 Sampler and Estimator, the backend, and circuit conversion."""

import numpy as np
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister
from qiskit.circuit import Parameter
from qiskit.quantum_info import SparsePauliOp

from velmora import Circuit, run
from velmora.qiskit import EstimatorV2, SamplerV2, VelmoraBackend

# A parameterised Bell pair with a mid-circuit measurement and a classically controlled flip.
theta = Parameter("theta")
q, meas, flag = QuantumRegister(3, "q"), ClassicalRegister(2, "meas"), ClassicalRegister(1, "flag")
qc = QuantumCircuit(q, meas, flag)
qc.ry(theta, 0)
qc.cx(0, 1)
qc.measure(0, flag[0])
with qc.if_test((flag[0], 1)):
    qc.x(2)
qc.measure([1, 2], meas)

# Sampler: one BitArray per classical register, for each parameter value.
sampler = SamplerV2(seed=7)
result = sampler.run([(qc, [[0.0], [np.pi / 2], [np.pi]])], shots=1000).result()
for value, counts in zip(("0", "pi/2", "pi"), (result[0].data.meas[i].get_counts() for i in range(3))):
    print(f"theta={value:>4}: meas {dict(sorted(counts.items()))}")

# Estimator: exact expectation values from velmora's state vector.
bell = QuantumCircuit(2)
bell.ry(theta, 0)
bell.cx(0, 1)
estimator = EstimatorV2()
evs = estimator.run([(bell, [SparsePauliOp("ZZ"), SparsePauliOp("XX")], [[0.3], [1.2]])]).result()[0].data.evs
print("<ZZ>, <XX> at theta = 0.3, 1.2:", evs)

# Backend: counts keyed as Qiskit keys them, one group per register.
job = VelmoraBackend().run(qc.assign_parameters([np.pi / 2]), shots=1000, seed_simulator=7)
print("backend counts:", dict(sorted(job.result().get_counts().items())))

# Conversion both ways; the state, global phase included, is kept.
converted = Circuit.from_qiskit(bell.assign_parameters([0.3]))
print("velmora state:", np.round(run(converted, shots=0, seed=1).statevector(), 4))
print(converted.to_qiskit())
