"""Build a Bell pair gate by gate, run it on two backends and read the results back."""

from velmora import Circuit, run

qc = Circuit(2)
qc.h(0)
qc.cx(0, 1)
qc.measure_all()

for backend in ("statevector", "density_matrix"):
    result = run(qc, shots=1000, seed=7, backend=backend)
    print(f"{backend:>15}: counts {dict(sorted(result.counts().items()))}")

state = run(qc, shots=0, seed=7).statevector()
print("state vector:", state)
