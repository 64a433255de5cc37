"""The two WebGPU backends from Python (lavapipe in CI); skipped where no adapter exists."""

import re

import numpy as np
import pytest

from velmora import Circuit, NoiseChannel, run
from helpers import bell_circuit, gpu_available


def test_static_toffoli_is_refused_even_without_adapter():
    qc = Circuit(3)
    qc.ccx(0, 1, 2)
    with pytest.raises(ValueError, match=re.escape(
            "지원되지 않음: wgpu statevector: 3-qubit gate Toffoli 는 v0.5.x patch — qc.transpile() 으로 분해 후 "
            "backend='wgpu' 사용 또는 backend='cpu' 사용")):
        run(qc, backend="wgpu")


needs_gpu = pytest.mark.skipif(not gpu_available(), reason="no WebGPU adapter on this machine")


@needs_gpu
@pytest.mark.parametrize("backend", ["wgpu", "wgpu_statevector"])
def test_bell_on_gpu_matches_cpu(backend):
    first = run(bell_circuit(), shots=500, seed=11, backend=backend, precision="f64")
    again = run(bell_circuit(), shots=500, seed=11, backend=backend)
    assert first.counts() == again.counts()
    assert set(first.counts()) <= {"00", "11"} and sum(first.counts().values()) == 500
    sv = first.statevector()
    assert sv.dtype == np.complex64  # the GPU path is 32-bit whatever the precision asked
    cpu = run(bell_circuit(), shots=0, precision="f32").statevector()
    np.testing.assert_allclose(sv, cpu, atol=1e-6)


@needs_gpu
def test_noisy_circuit_per_shot_on_gpu():
    qc = Circuit(1)
    qc.x(0)
    qc.add_noise(NoiseChannel.bit_flip(1.0), 0)
    qc.reset(0)
    qc.x(0)
    qc.measure(0, 0)
    assert run(qc, shots=50, seed=3, backend="wgpu").counts() == {"1": 50}


@needs_gpu
@pytest.mark.parametrize("backend", ["wgpu_density_matrix", "wgpu_density"])
def test_density_on_gpu_matches_cpu(backend):
    qc = Circuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.add_noise(NoiseChannel.depolarizing(0.3), 1)
    qc.measure_all()
    gpu = run(qc, shots=200, seed=5, backend=backend)
    rho = gpu.density_matrix()
    assert rho.dtype == np.complex64 and rho.shape == (4, 4)
    cpu = run(qc, shots=0, backend="density_matrix", precision="f32").density_matrix()
    np.testing.assert_allclose(rho, cpu, atol=1e-6)
    assert sum(gpu.counts().values()) == 200


# ---------------------------------------------------------------------------
# Noise models, memory and resampling on the GPU paths.


@needs_gpu
def test_noise_model_memory_and_resampling_on_wgpu():
    import velmora
    from velmora import NoiseModel

    nm = NoiseModel().add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.2), "cx")
    by_hand = Circuit(2)
    by_hand.h(0)
    by_hand.cx(0, 1)
    by_hand.add_channel(NoiseChannel.two_qubit_depolarizing(0.2), [0, 1])
    by_hand.measure_all()
    noisy = velmora.run(bell_circuit(), 200, 1, backend="wgpu", noise_model=nm, memory=True)
    assert noisy.counts() == run(by_hand, 200, 1, backend="wgpu").counts()
    assert sorted(noisy.memory()) == sorted(k for k, n in noisy.counts().items() for _ in range(n))
    static = velmora.run(bell_circuit(), 10, 1, backend="wgpu", memory=True)
    assert static.sample_counts(300, 4) == run(bell_circuit(), 300, 4, backend="wgpu").counts()


@needs_gpu
def test_wgpu_density_refuses_two_qubit_noise():
    import velmora
    from velmora import NoiseModel

    nm = NoiseModel().add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.2), "cx")
    with pytest.raises(ValueError, match="^지원되지 않음: wgpu density: two-qubit noise channels are not supported"):
        velmora.run(bell_circuit(), 10, 1, backend="wgpu_density_matrix", noise_model=nm)
