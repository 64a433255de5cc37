"""A noisy GHZ state: a noise model, counts with readout error, and the fidelity of the density matrix.

    python3 examples/noisy_ghz.py
"""

import numpy as np

import velmora
from velmora import Circuit, NoiseChannel, NoiseModel

N = 4

ghz = Circuit(N)
ghz.h(0)
for q in range(N - 1):
    ghz.cx(q, q + 1)
ghz.measure_all()

# Built once, used for every run: depolarizing after single-qubit gates, two-qubit
# depolarizing after every cx, thermal relaxation on qubit 0, and readout error everywhere.
noise = (NoiseModel()
         .add_all_qubit_error(NoiseChannel.depolarizing(0.01), ["h"])
         .add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.03), ["cx"])
         .add_error(NoiseChannel.thermal_relaxation(t1=50.0, t2=70.0, time=0.5), ["h"], [0])
         .add_readout_error(p0_given_1=0.03, p1_given_0=0.01))

ideal = velmora.run(ghz, shots=4000, seed=7)
noisy = velmora.run(ghz, shots=4000, seed=7, noise_model=noise)
exact = velmora.run(ghz, shots=4000, seed=7, backend="density_matrix", noise_model=noise)

print("ideal counts:      ", dict(sorted(ideal.counts().items())))
print("trajectory counts: ", dict(sorted(noisy.counts().items(), key=lambda kv: -kv[1])[:6]), "...")
print("density counts:    ", dict(sorted(exact.counts().items(), key=lambda kv: -kv[1])[:6]), "...")

# Fidelity <GHZ| rho |GHZ> of the exact noisy state (readout error acts on the counts only).
psi = ideal.statevector()
rho = exact.density_matrix()
print(f"fidelity with the ideal GHZ state: {np.real(psi.conj() @ rho @ psi):.4f}")
print("ideal share of 0000/1111 in the noisy counts:",
      (exact.counts().get("0" * N, 0) + exact.counts().get("1" * N, 0)) / 4000)
