"""Property tests: generated circuits on every CPU backend against a small NumPy
reference written here, and generated OpenQASM mutations through the reader."""

import math

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velmora import Circuit, NoiseChannel, PanicException, run  # noqa: E402

# Few examples, no deadline: the whole file stays within seconds.
BOUNDED = settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# ---------------------------------------------------------------------------
# The reference: plain matrices, qubit q is bit q of the basis index.

I2 = np.eye(2, dtype=complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)


def u3(theta, phi, lam):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


def rx(t):
    return np.array([[math.cos(t / 2), -1j * math.sin(t / 2)], [-1j * math.sin(t / 2), math.cos(t / 2)]])


def ry(t):
    return np.array([[math.cos(t / 2), -math.sin(t / 2)], [math.sin(t / 2), math.cos(t / 2)]], dtype=complex)


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def phase(t):
    return np.diag([1, np.exp(1j * t)])


SX = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2
# name -> (number of angles, number of qubits, matrix of the target part from the angles)
ONE_QUBIT = {
    "h": (0, lambda: H), "x": (0, lambda: X), "y": (0, lambda: Y), "z": (0, lambda: Z),
    "s": (0, lambda: phase(math.pi / 2)), "sdg": (0, lambda: phase(-math.pi / 2)),
    "t": (0, lambda: phase(math.pi / 4)), "tdg": (0, lambda: phase(-math.pi / 4)),
    "sx": (0, lambda: SX), "sxdg": (0, lambda: SX.conj().T), "id": (0, lambda: I2),
    "rx": (1, rx), "ry": (1, ry), "rz": (1, rz), "p": (1, phase),
    "u2": (2, lambda phi, lam: u3(math.pi / 2, phi, lam)), "u": (3, u3),
}
CONTROLLED = {
    "cx": (0, lambda: X), "cy": (0, lambda: Y), "cz": (0, lambda: Z), "ch": (0, lambda: H),
    "crx": (1, rx), "cry": (1, ry), "crz": (1, rz), "cp": (1, phase), "cu3": (3, u3),
    "cu": (4, lambda th, ph, la, ga: np.exp(1j * ga) * u3(th, ph, la)),
}


def gate_operator(name, angles, qubits, n):
    """The full 2^n x 2^n matrix of one gate, built column by column."""
    dim = 1 << n
    out = np.zeros((dim, dim), dtype=complex)
    for col in range(dim):
        bits = [(col >> q) & 1 for q in range(n)]
        amps = {}
        if name in ONE_QUBIT:
            m = ONE_QUBIT[name][1](*angles)
            (t,) = qubits
            for b in (0, 1):
                amps[col & ~(1 << t) | (b << t)] = m[b, bits[t]]
        elif name in CONTROLLED:
            c, t = qubits
            if bits[c]:
                m = CONTROLLED[name][1](*angles)
                for b in (0, 1):
                    amps[col & ~(1 << t) | (b << t)] = m[b, bits[t]]
            else:
                amps[col] = 1
        elif name == "swap":
            a, b = qubits
            amps[col & ~(1 << a) & ~(1 << b) | (bits[a] << b) | (bits[b] << a)] = 1
        elif name == "ccx":
            c1, c2, t = qubits
            amps[col ^ (1 << t) if bits[c1] and bits[c2] else col] = 1
        else:  # cswap
            c, a, b = qubits
            target = col & ~(1 << a) & ~(1 << b) | (bits[a] << b) | (bits[b] << a) if bits[c] else col
            amps[target] = 1
        for row, v in amps.items():
            out[row, col] += v
    return out


def local(m, q, n):
    """A 2x2 operator on qubit q of n."""
    full = np.array([[1]], dtype=complex)
    for k in reversed(range(n)):
        full = np.kron(full, m if k == q else I2)
    return full


def kraus(kind, p):
    if kind == "bit_flip":
        return [math.sqrt(1 - p) * I2, math.sqrt(p) * X]
    if kind == "phase_flip":
        return [math.sqrt(1 - p) * I2, math.sqrt(p) * Z]
    if kind == "depolarizing":  # rho -> (1 - p) rho + p I/2
        return [math.sqrt(1 - 3 * p / 4) * I2, math.sqrt(p / 4) * X, math.sqrt(p / 4) * Y, math.sqrt(p / 4) * Z]
    return [np.array([[1, 0], [0, math.sqrt(1 - p)]]), np.array([[0, math.sqrt(p)], [0, 0]])]


# ---------------------------------------------------------------------------
# Generated operations.

ALL_GATES = sorted(ONE_QUBIT) + sorted(CONTROLLED) + ["swap", "ccx", "cswap"]
angles = st.floats(-2 * math.pi, 2 * math.pi, allow_nan=False)


@st.composite
def gate_ops(draw, n):
    name = draw(st.sampled_from([g for g in ALL_GATES if n >= (3 if g in ("ccx", "cswap") else
                                                                2 if g in CONTROLLED or g == "swap" else 1)]))
    n_angles = ONE_QUBIT[name][0] if name in ONE_QUBIT else CONTROLLED[name][0] if name in CONTROLLED else 0
    arity = 1 if name in ONE_QUBIT else 3 if name in ("ccx", "cswap") else 2
    qubits = draw(st.permutations(range(n)))[:arity]
    return ("gate", name, [draw(angles) for _ in range(n_angles)], list(qubits))


@st.composite
def noisy_circuits(draw):
    n = draw(st.integers(1, 3))
    ops = draw(st.lists(st.one_of(gate_ops(n), st.tuples(
        st.just("noise"), st.sampled_from(["bit_flip", "phase_flip", "depolarizing", "amplitude_damping"]),
        st.floats(0, 1), st.integers(0, n - 1))), max_size=12))
    return n, ops


def build(n, ops):
    qc = Circuit(n)
    for op in ops:
        if op[0] == "gate":
            getattr(qc, op[1])(*op[2], *op[3])
        else:
            qc.add_noise(getattr(NoiseChannel, op[1])(op[2]), op[3])
    return qc


def reference_density(n, ops):
    rho = np.zeros((1 << n, 1 << n), dtype=complex)
    rho[0, 0] = 1
    for op in ops:
        if op[0] == "gate":
            u = gate_operator(op[1], op[2], op[3], n)
            rho = u @ rho @ u.conj().T
        else:
            rho = sum(local(k, op[3], n) @ rho @ local(k, op[3], n).conj().T for k in kraus(op[1], op[2]))
    return rho


@BOUNDED
@given(noisy_circuits())
def test_generated_circuits_match_the_reference(case):
    n, ops = case
    qc = build(n, ops)
    rho = reference_density(n, ops)
    for precision, tol in (("f64", 1e-10), ("f32", 2e-5)):
        got = run(qc, shots=0, backend="density_matrix", precision=precision).density_matrix()
        np.testing.assert_allclose(got, rho, atol=tol)
    if any(op[0] == "noise" for op in ops):
        return
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1
    for op in ops:
        psi = gate_operator(op[1], op[2], op[3], n) @ psi
    # The MPS backend refuses three-qubit gates, which the generator may draw for n = 3.
    with_mps = all(len(op[3]) < 3 for op in ops)
    for backend, precision, tol in (("statevector", "f64", 1e-10), ("statevector", "f32", 2e-5),
                                    ("mps", "f64", 1e-9)):
        if backend == "mps" and not with_mps:
            continue
        got = run(qc, shots=0, backend=backend, precision=precision).statevector()
        np.testing.assert_allclose(got, psi, atol=tol)


# ---------------------------------------------------------------------------
# Dynamic circuits: mid-circuit measurement, reset, conditions and loops. The
# reference follows every measurement branch exactly; sampled counts must stay
# inside its support and close to its distribution.


@st.composite
def dynamic_ops(draw, n, depth=0):
    ops = []
    for _ in range(draw(st.integers(1, 6))):
        kind = draw(st.sampled_from(["gate", "gate", "measure", "reset", "c_if", "for", "if_else"]
                                    if depth < 2 else ["gate", "measure", "reset"]))
        if kind == "gate":
            ops.append(draw(gate_ops(n)))
        elif kind in ("measure", "reset"):
            ops.append((kind, draw(st.integers(0, n - 1)), draw(st.integers(0, n - 1))))
        elif kind == "c_if":
            ops.append(("c_if", draw(gate_ops(n)), draw(st.integers(0, n - 1)), draw(st.integers(0, 1))))
        elif kind == "for":
            ops.append(("for", draw(st.integers(0, 3)), draw(dynamic_ops(n, depth + 1))))
        else:
            ops.append(("if_else", draw(st.integers(0, n - 1)), draw(st.integers(0, 1)),
                        draw(dynamic_ops(n, depth + 1)), draw(dynamic_ops(n, depth + 1))))
    return ops


def build_dynamic(n, ops):
    qc = Circuit(n)
    for op in ops:
        if op[0] == "gate":
            getattr(qc, op[1])(*op[2], *op[3])
        elif op[0] == "measure":
            qc.measure(op[1], op[2])
        elif op[0] == "reset":
            qc.reset(op[1])
        elif op[0] == "c_if":
            g = op[1]
            getattr(qc, g[1])(*g[2], *g[3])
            qc.c_if_last([op[2]], op[3])
        elif op[0] == "for":
            qc.add_for_loop(op[1], build_dynamic(n, op[2]))
        else:
            qc.add_if_else([op[1]], op[2], build_dynamic(n, op[3]), build_dynamic(n, op[4]))
    return qc


def branches_after(n, ops, branches):
    """branches: list of (weight, state, register tuple)."""
    for op in ops:
        out = []
        for w, psi, reg in branches:
            if op[0] == "gate":
                out.append((w, gate_operator(op[1], op[2], op[3], n) @ psi, reg))
            elif op[0] in ("measure", "reset"):
                q = op[1]
                for bit in (0, 1):
                    proj = np.array([((i >> q) & 1) == bit for i in range(1 << n)])
                    p = float(np.sum(np.abs(psi[proj]) ** 2))
                    if p < 1e-12:
                        continue
                    kept = np.where(proj, psi, 0) / math.sqrt(p)
                    if op[0] == "measure":
                        new_reg = reg[:op[2]] + (bit,) + reg[op[2] + 1:]
                        out.append((w * p, kept, new_reg))
                    else:
                        out.append((w * p, local(X, q, n) @ kept if bit else kept, reg))
            elif op[0] == "c_if":
                g = op[1]
                taken = reg[op[2]] == op[3]
                out.append((w, gate_operator(g[1], g[2], g[3], n) @ psi if taken else psi, reg))
            elif op[0] == "for":
                sub = [(w, psi, reg)]
                for _ in range(op[1]):
                    sub = branches_after(n, op[2], sub)
                out.extend(sub)
            else:
                body = op[3] if reg[op[1]] == op[2] else op[4]
                out.extend(branches_after(n, body, [(w, psi, reg)]))
        branches = out
    return branches


@BOUNDED
@given(st.integers(1, 3).flatmap(lambda n: st.tuples(st.just(n), dynamic_ops(n))))
def test_generated_dynamic_circuits_follow_the_reference(case):
    n, ops = case
    qc = build_dynamic(n, ops)
    start = np.zeros(1 << n, dtype=complex)
    start[0] = 1
    reference = {}
    for w, _, reg in branches_after(n, ops, [(1.0, start, (0,) * n)]):
        reference[reg] = reference.get(reg, 0.0) + w
    shots = 2000
    for backend in ("statevector", "density_matrix"):
        counts = run(qc, shots=shots, seed=5, backend=backend).counts()
        if not counts:
            continue  # the circuit measures nothing
        width = len(next(iter(counts)))
        expected = {}
        for reg, w in reference.items():
            key = "".join(str(b) for b in reversed(reg[:width]))
            expected[key] = expected.get(key, 0.0) + w
        assert set(counts) <= {k for k, w in expected.items() if w > 1e-9}, (counts, expected)
        distance = 0.5 * sum(abs(counts.get(k, 0) / shots - expected.get(k, 0.0)) for k in set(counts) | set(expected))
        assert distance < 0.12, (backend, counts, expected)


# ---------------------------------------------------------------------------
# OpenQASM mutations: any edit of a valid program is read or refused with
# ValueError (or, for the documented builder refusals, PanicException); never a
# crash, never another exception.

SEED_PROGRAM = """OPENQASM 3.0;
include "stdgates.inc";
qubit[3] q;
bit[3] c;
gate g(a) x, y { rz(a/2) x; cx x, y; }
h q[0];
g(pi) q[0], q[1];
for int i in [0:2:4] { rx(0.25) q[2]; }
c[0] = measure q[0];
if (c == 1) { x q[1]; } else { y q[1]; }
while (c == 0) { c[0] = measure q[0]; }
switch (c) { case 0 { z q[2]; } default { h q[2]; } }
"""


@st.composite
def mutations(draw):
    text = SEED_PROGRAM
    for _ in range(draw(st.integers(1, 4))):
        i = draw(st.integers(0, len(text)))
        action = draw(st.sampled_from(["delete", "insert", "duplicate"]))
        if action == "delete":
            text = text[:i] + text[i + draw(st.integers(1, 8)):]
        elif action == "insert":
            text = text[:i] + draw(st.sampled_from(
                ["{", "}", ";", "[", "]", "-", "0", "999999999999", "1e999", "0/0", "q", "for", "if", "[0:0:1]",
                 "\x00", "é", "gate", "measure", ",", "(", ")"])) + text[i:]
        else:
            j = draw(st.integers(i, min(len(text), i + 40)))
            text = text[:j] + text[i:j] + text[j:]
    return text


@settings(max_examples=150, deadline=None)
@given(mutations())
def test_mutated_openqasm_is_read_or_refused_cleanly(text):
    try:
        qc = Circuit.from_qasm(text)
    except (ValueError, PanicException):
        return
    try:
        run(qc, shots=3, seed=1)
    except (ValueError, PanicException, MemoryError, OverflowError):
        pass
