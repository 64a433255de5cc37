"""Kraus-form channels, NoiseModel at run time, readout error and progress reports."""

import math
import sys

import numpy as np
import pytest

import velmora
from velmora import Circuit, NoiseChannel, NoiseModel, trevik_python

from helpers import bell_circuit, exact

CHANNELS = [
    NoiseChannel.bit_flip(0.3),
    NoiseChannel.amplitude_damping(0.4),
    NoiseChannel.pauli(0.1, 0.2, 0.3),
    NoiseChannel.two_qubit_depolarizing(0.35),
    NoiseChannel.thermal_relaxation(50.0, 80.0, 7.0),
    NoiseChannel.thermal_relaxation(math.inf, 30.0, 2.0),
    NoiseChannel.kraus([np.diag([1, np.sqrt(0.5)]), [[0, np.sqrt(0.5)], [0, 0]]]),
]


@pytest.mark.parametrize("channel", CHANNELS, ids=repr)
def test_kraus_operators_are_complete(channel):
    ops = channel.kraus_operators()
    dim = 2 ** channel.num_qubits
    total = sum(k.conj().T @ k for k in ops)
    assert np.allclose(total, np.eye(dim), atol=1e-12)


def exact_density(channel, prepare, qubits):
    """rho after `prepare` and the channel on `qubits`, from the exact density backend."""
    qc = Circuit(max(qubits) + 1)
    prepare(qc)
    qc.add_channel(channel, qubits)
    return velmora.run(qc, 0, backend="density_matrix").density_matrix()


def reference_density(channel, psi, qubits, n):
    """sum K rho K^dagger with dense matrices (qubit 0 = least significant bit)."""
    rho = np.outer(psi, psi.conj())
    out = np.zeros_like(rho)
    for k in channel.kraus_operators():
        full = np.zeros((2 ** n, 2 ** n), dtype=complex)
        for i in range(2 ** n):
            for j in range(2 ** n):
                if all(((i >> q) & 1) == ((j >> q) & 1) for q in range(n) if q not in qubits):
                    r = sum(((i >> q) & 1) << pos for pos, q in enumerate(qubits))
                    c = sum(((j >> q) & 1) << pos for pos, q in enumerate(qubits))
                    full[i, j] = k[r, c]
        out += full @ rho @ full.conj().T
    return out


def test_closed_forms_on_small_states():
    # Pauli channel on |0>: X and Y flip the bit.
    rho = exact_density(NoiseChannel.pauli(0.1, 0.2, 0.3), lambda qc: None, [0])
    assert rho[1, 1].real == pytest.approx(0.3) and rho[0, 0].real == pytest.approx(0.7)
    # Thermal relaxation: |1> decays with exp(-t/T1); |+> keeps coherence exp(-t/T2) / 2.
    t1, t2, t = 50.0, 80.0, 7.0
    rho = exact_density(NoiseChannel.thermal_relaxation(t1, t2, t), lambda qc: qc.x(0), [0])
    assert rho[1, 1].real == pytest.approx(math.exp(-t / t1))
    rho = exact_density(NoiseChannel.thermal_relaxation(t1, t2, t), lambda qc: qc.h(0), [0])
    assert rho[0, 1].real == pytest.approx(0.5 * math.exp(-t / t2))
    assert rho[1, 1].real == pytest.approx(0.5 * math.exp(-t / t1))
    # Two-qubit depolarizing on |00>: (1 - p) |00><00| + p I/4.
    p = 0.35
    rho = exact_density(NoiseChannel.two_qubit_depolarizing(p), lambda qc: None, [0, 1])
    assert np.allclose(np.diag(rho).real, [1 - p + p / 4, p / 4, p / 4, p / 4])


@pytest.mark.parametrize("channel, qubits", [(NoiseChannel.two_qubit_depolarizing(0.3), [2, 0]),
                                             (CHANNELS[-1], [1]),
                                             (NoiseChannel.kraus([np.kron(np.eye(2), [[0, 1], [1, 0]])]), [0, 2])])
def test_exact_density_matches_dense_reference(channel, qubits):
    def prepare(qc):
        qc.h(0)
        qc.ry(0.7, 1)
        qc.cx(0, 2)
        qc.rz(0.3, 2)
    qc = Circuit(3)
    prepare(qc)
    psi = velmora.run(qc, 0).statevector()
    qc.add_channel(channel, qubits)
    got = velmora.run(qc, 0, backend="density_matrix").density_matrix()
    assert np.allclose(got, reference_density(channel, psi, qubits, 3), atol=1e-12)


@pytest.mark.parametrize("make, message", [
    (lambda: NoiseChannel.pauli(0.5, 0.4, 0.3), "pauli: px + py + pz must be at most 1, got 1.2"),
    (lambda: NoiseChannel.pauli(0.1, -0.1, 0), "pauli: py must be in [0, 1], got -0.1"),
    (lambda: NoiseChannel.two_qubit_depolarizing(1.5), "two_qubit_depolarizing: p must be in [0, 1], got 1.5"),
    (lambda: NoiseChannel.thermal_relaxation(10, 25, 1), "thermal_relaxation: t2 must be at most 2*t1, got t1=10, t2=25"),
    (lambda: NoiseChannel.thermal_relaxation(10, 5, -1),
     "thermal_relaxation: t1 and t2 must be positive and time non-negative, got t1=10, t2=5, time=-1"),
    (lambda: NoiseChannel.kraus([]), "kraus: the operator list is empty"),
    (lambda: NoiseChannel.kraus([np.eye(3)]), "kraus: operator 0 has shape (3, 3), expected (2, 2) or (4, 4)"),
    (lambda: NoiseChannel.kraus([np.eye(2), np.eye(4)]), "kraus: every operator must have the shape of the first, (2, 2)"),
    (lambda: NoiseChannel.kraus([[[1, 0], [0, 0.5]]]),
     "kraus: the operators are not complete: sum K^dagger K differs from the identity by 0.75 (tolerance 1e-10)"),
    (lambda: NoiseChannel.kraus([[[1, 0], [0, np.nan]]]), "kraus: operator 0 has a non-finite entry"),
])
def test_channel_refusals(make, message):
    with pytest.raises(ValueError, match=exact(message)):
        make()


def test_channel_reprs():
    assert [repr(c) for c in CHANNELS[2:]] == [
        "NoiseChannel.pauli(px=0.1, py=0.2, pz=0.3)",
        "NoiseChannel.two_qubit_depolarizing(p=0.35)",
        "NoiseChannel.thermal_relaxation(t1=50, t2=80, time=7)",
        "NoiseChannel.thermal_relaxation(t1=inf, t2=30, time=2)",
        "NoiseChannel.kraus(<2 operators on 1 qubit>)",
    ]


def ghz3():
    qc = Circuit(3)
    qc.h(0)
    qc.cx(0, 1)
    qc.cx(1, 2)
    qc.measure_all()
    return qc


def model():
    return (NoiseModel()
            .add_all_qubit_error(NoiseChannel.depolarizing(0.05), ["h"])
            .add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.08), "cx")
            .add_error(NoiseChannel.amplitude_damping(0.3), ["cx"], [1, 2]))


def hand_placed():
    """ghz3 with the noise of model() placed by hand."""
    qc = Circuit(3)
    qc.h(0)
    qc.add_noise(NoiseChannel.depolarizing(0.05), 0)
    qc.cx(0, 1)
    qc.add_channel(NoiseChannel.two_qubit_depolarizing(0.08), [0, 1])
    qc.cx(1, 2)
    # The local error on (1, 2) replaces the all-qubit one there, on each operand.
    qc.add_noise(NoiseChannel.amplitude_damping(0.3), 1)
    qc.add_noise(NoiseChannel.amplitude_damping(0.3), 2)
    qc.measure_all()
    return qc


@pytest.mark.parametrize("backend, precision", [("statevector", "f64"), ("statevector", "f32"),
                                                ("density_matrix", "f64")])
def test_noise_model_equals_hand_placed_noise(backend, precision):
    qc = ghz3()
    before = qc.to_bytes()
    by_model = velmora.run(qc, 400, 21, precision, backend, noise_model=model())
    by_hand = velmora.run(hand_placed(), 400, 21, precision, backend)
    assert by_model.counts() == by_hand.counts()
    assert qc.to_bytes() == before  # the caller's circuit is untouched
    assert model().apply_to(qc) == hand_placed()
    if backend == "density_matrix":
        assert np.array_equal(by_model.density_matrix(), by_hand.density_matrix())


def test_noise_model_reaches_control_flow_bodies():
    body = Circuit(2)
    body.x(1)
    qc = Circuit(2)
    qc.x(0)
    qc.measure(0, 0)
    qc.add_if_else([0], 1, body, None)
    qc.measure(1, 1)
    nm = NoiseModel().add_error(NoiseChannel.bit_flip(1.0), "x", [1])
    # x(1) inside the block is followed by a certain flip, so qubit 1 ends in 0.
    assert velmora.run(qc, 50, 1, noise_model=nm).counts() == {"01": 50}


def test_trajectories_agree_with_exact_density():
    shots = 20000
    exact_p = velmora.run(ghz3(), 0, backend="density_matrix", noise_model=model()).probabilities()
    counts = velmora.run(ghz3(), shots, 5, noise_model=model()).counts()
    for index, p in enumerate(exact_p):
        observed = counts.get(format(index, "03b"), 0) / shots
        sigma = math.sqrt(max(p * (1 - p), 1e-12) / shots)
        assert abs(observed - p) <= 5 * sigma + 1e-9, (index, observed, p)


def test_readout_error_matches_closed_form():
    # |0> on qubit 0 and |1> on qubit 1, read with different errors per qubit.
    qc = Circuit(2)
    qc.x(1)
    qc.measure_all()
    nm = NoiseModel().add_readout_error(0.1, 0.2, [0]).add_readout_error(0.3, 0.05, [1])
    shots = 20000
    result = velmora.run(qc, shots, 8, backend="density_matrix", noise_model=nm, memory=True)
    p = {"10": 0.8 * 0.7, "11": 0.2 * 0.7, "00": 0.8 * 0.3, "01": 0.2 * 0.3}
    counts = result.counts()
    for key, expected in p.items():
        assert abs(counts.get(key, 0) / shots - expected) <= 5 * math.sqrt(expected * (1 - expected) / shots)
    # Seeded: the same run gives the same flips; memory carries the flipped keys.
    again = velmora.run(qc, shots, 8, backend="density_matrix", noise_model=nm, memory=True)
    assert again.memory() == result.memory() and again.counts() == counts
    assert velmora.run(qc, shots, 9, backend="density_matrix", noise_model=nm).counts() != counts


def test_backend_refusals():
    nm = NoiseModel().add_all_qubit_error(NoiseChannel.depolarizing(0.1), "h")
    with pytest.raises(trevik_python.PanicException, match="MPS"):
        velmora.run(bell_circuit(), 10, 1, backend="mps", noise_model=nm)


@pytest.mark.parametrize("build, message", [
    (lambda m: m.add_all_qubit_error(NoiseChannel.two_qubit_depolarizing(0.1), ["h"]),
     "NoiseModel: a two-qubit channel cannot follow 'h', which acts on 1 qubit(s)"),
    (lambda m: m.add_all_qubit_error(NoiseChannel.depolarizing(0.1), ["hadamard"]),
     "NoiseModel: unknown gate 'hadamard'; known: h, x, y, z, s, sdg, t, tdg, sx, sxdg, id, rx, ry, rz, p, u2, u, "
     "cx, cz, cy, ch, crx, cry, crz, cp, cu3, cu, swap, ccx, cswap, measure, reset"),
    (lambda m: m.add_error(NoiseChannel.depolarizing(0.1), ["cx"], [0]),
     "NoiseModel: 'cx' acts on 2 qubit(s), got qubits [0]"),
    (lambda m: m.add_readout_error(1.5, 0), "add_readout_error: p0_given_1 must be in [0, 1], got 1.5"),
])
def test_noise_model_refusals(build, message):
    with pytest.raises(ValueError, match=exact(message)):
        build(NoiseModel())


def test_noise_model_json_round_trip():
    nm = model().add_readout_error(0.02, 0.01).add_all_qubit_error(CHANNELS[-1], ["measure"])
    again = NoiseModel.from_json(nm.to_json())
    assert repr(again) == repr(nm)
    assert velmora.run(ghz3(), 200, 3, noise_model=again).counts() == \
        velmora.run(ghz3(), 200, 3, noise_model=nm).counts()
    with pytest.raises(ValueError, match="^noise model: unknown channel 'flip'"):
        NoiseModel.from_dict({"errors": [{"channel": "flip", "params": {}, "gates": ["h"]}]})


def test_progress_callback_reports_shots():
    seen = []
    qc = bell_circuit()
    qc.add_noise(NoiseChannel.bit_flip(0.1), 0)
    velmora.run(qc, 3000, 1, progress=lambda done, total: seen.append((done, total)))
    assert seen[0] == (0, 3000) and seen[-1] == (3000, 3000)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


def test_progress_callback_error_is_raised_after_the_run():
    def broken(done, total):
        raise RuntimeError("stop")
    with pytest.raises(RuntimeError, match="stop"):
        velmora.run(bell_circuit(), 10, 1, progress=broken)


def test_progress_true_reports_through_a_bar(monkeypatch, capsys):
    from velmora import progress
    # Without the delay every run shows its bar; tqdm and the plain fallback both end on the total.
    monkeypatch.setattr(progress, "DELAY_SECONDS", 0.0)
    qc = bell_circuit()
    qc.add_noise(NoiseChannel.bit_flip(0.1), 0)
    velmora.run(qc, 500, 1, progress=True)
    assert "500/500" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    velmora.run(qc, 500, 1, progress=True)
    assert "velmora: 500/500 shots (" in capsys.readouterr().err
    with pytest.raises(TypeError, match="^progress must be a bool or a callable"):
        velmora.run(qc, 5, 1, progress="yes")


def test_noisy_ghz_example(capsys):
    import ast
    import runpy
    from pathlib import Path

    example = Path(__file__).resolve().parents[2] / "examples" / "noisy_ghz.py"
    runpy.run_path(str(example), run_name="__main__")
    lines = dict(line.split(":", 1) for line in capsys.readouterr().out.splitlines())
    assert set(ast.literal_eval(lines["ideal counts"].strip())) == {"0000", "1111"}
    # The exact density matrix's fidelity is deterministic; readout error does not enter it.
    assert lines["fidelity with the ideal GHZ state"].strip() == "0.9238"
    assert 0.8 < float(lines["ideal share of 0000/1111 in the noisy counts"]) < 0.9238
