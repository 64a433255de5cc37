"""Hostile and careless input: loop ranges, wrapped indices, non-finite states,
interrupts, deep nesting, bounded expansion and memory refusals."""

import numpy as np
import pytest

from velmora import Circuit, run

from helpers import exact, gpu_available

needs_gpu = pytest.mark.skipif(not gpu_available(), reason="no WebGPU adapter on this machine")


# ---------------------------------------------------------------------------
# Loop ranges with a step.


@pytest.mark.parametrize("header, expected_turns", [
    ("for int i in [0:2:6]", 4),
    ("for int i in [6:-2:0]", 4),
    ("for int i in [0:6]", 7),
    ("for int i in [0:-1:6]", 0),
])
def test_for_loop_step_is_honoured(header, expected_turns):
    # Each turn adds 0.25 to the angle; the state tells how many turns ran.
    src = f"OPENQASM 3.0;\nqubit[1] q;\n{header} {{ rx(0.25) q[0]; }}\n"
    state = run(Circuit.from_qasm(src), shots=0).statevector()
    expected = np.array([np.cos(expected_turns * 0.125), -1j * np.sin(expected_turns * 0.125)])
    np.testing.assert_allclose(state, expected, atol=1e-12)


def test_for_loop_zero_step_is_refused():
    with pytest.raises(ValueError, match=exact(
            "qasm lower error: for loop at line 3:1: range step must not be 0")):
        Circuit.from_qasm("OPENQASM 3.0;\nqubit[1] q;\nfor int i in [0:0:6] { x q[0]; }\n")


# ---------------------------------------------------------------------------
# Classical indices that would wrap the register width.


def _gate_then(method, *args):
    qc = Circuit(1)
    qc.x(0)
    getattr(qc, method)(*args)
    return qc


LIMIT = 1 << 24


@pytest.mark.parametrize("build, where, index", [
    (lambda: Circuit(1).measure(0, 2**64 - 1), "measure", 2**64 - 1),
    (lambda: Circuit(1).measure(0, 2**63), "measure", 2**63),
    (lambda: _gate_then("c_if_last", [2**63], 1), "c_if_last", 2**63),
    (lambda: Circuit(1).add_if_else([0, LIMIT], 0, Circuit(1)), "add_if_else", LIMIT),
    (lambda: Circuit(1).add_while_loop([2**64 - 1], 0, Circuit(1), 1), "add_while_loop", 2**64 - 1),
    (lambda: Circuit(1).add_switch([2**40], [(0, Circuit(1))]), "add_switch", 2**40),
])
def test_classical_index_past_the_limit_is_refused(build, where, index):
    with pytest.raises(OverflowError, match=exact(
            f"{where}: classical bit index {index} is past the limit of {LIMIT} classical bits")):
        build()


def test_body_measuring_past_the_limit_is_refused_and_nothing_changes():
    body = Circuit(1)
    body.measure(0, LIMIT - 1)  # fits
    outer = Circuit(1)
    outer.add_for_loop(2, body)
    assert outer.to_qasm("3.0").count(f"bit[{LIMIT}] c;") == 1
    before = outer.to_qasm("3.0")
    with pytest.raises(OverflowError):
        outer.measure(0, LIMIT)
    assert outer.to_qasm("3.0") == before


def test_oversized_classical_register_in_openqasm_is_refused():
    with pytest.raises(ValueError, match="larger than the register size limit"):
        Circuit.from_qasm("OPENQASM 2.0;\nqreg q[1];\ncreg c[9223372036854775807];\n")


# ---------------------------------------------------------------------------
# Non-finite states are never sampled.

NON_FINITE = ("cannot sample or measure: the state's probabilities sum to NaN; a gate parameter is probably NaN "
              "or infinite (for example 0/0, ln(0) or 1e999)")


def _nan_static():
    qc = Circuit(2)
    qc.rx(float("nan"), 0)
    qc.measure_all()
    return qc


def _nan_mid_circuit():
    qc = Circuit(2)
    qc.rx(float("nan"), 0)
    qc.measure(0, 0)
    qc.x(1)
    qc.measure(1, 1)
    return qc


@pytest.mark.parametrize("backend, precision", [
    ("statevector", "f64"), ("statevector", "f32"), ("density_matrix", "f64"), ("density_matrix", "f32"),
    ("mps", "f64"), pytest.param("wgpu", "f32", marks=needs_gpu),
    pytest.param("wgpu_density_matrix", "f32", marks=needs_gpu)])
@pytest.mark.parametrize("circuit", [_nan_static, _nan_mid_circuit], ids=["static", "per_shot"])
def test_nan_state_is_not_sampled(backend, precision, circuit):
    if backend in ("mps", "wgpu_density_matrix") and circuit is _nan_mid_circuit:
        pytest.skip("this backend runs no mid-circuit measurement")
    with pytest.raises(ValueError, match=exact(NON_FINITE)):
        run(circuit(), shots=100, seed=1, backend=backend, precision=precision)


@pytest.mark.parametrize("expr", ["0/0", "ln(0)", "1e999", "-1e999*0"])
def test_non_finite_openqasm_parameters_are_not_sampled(expr):
    qc = Circuit.from_qasm(f"OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\n"
                           f"rx({expr}) q[0];\nmeasure q -> c;\n")
    with pytest.raises(ValueError, match="probabilities sum to (NaN|inf)"):
        run(qc, shots=10, seed=1)


def test_shots_zero_still_returns_the_amplitudes():
    state = run(_nan_static(), shots=0).statevector()
    assert np.isnan(state).all()


# ---------------------------------------------------------------------------
# Ctrl-C reaches Python during long calls.

INTERRUPT_CHILD = r'''
import sys
import velmora
from velmora import Circuit, run

def endless_loop():
    body = Circuit(2)
    body.h(0)
    qc = Circuit(2)
    qc.add_for_loop(2**63, body)
    return qc

def endless_while():
    body = Circuit(1)
    body.x(0)
    qc = Circuit(1)
    qc.add_while_loop([0], 0, body, 2**63)
    return qc

def many_shots(n):
    qc = Circuit(n)
    qc.h(0)
    qc.measure_all()
    return qc

CASES = {
    "statevector_for": lambda: run(endless_loop(), shots=1),
    "statevector_while": lambda: run(endless_while(), shots=1),
    "statevector_shots": lambda: run(many_shots(2), shots=2**62),
    "density_for": lambda: run(endless_loop(), shots=1, backend="density_matrix"),
    "mps_shots": lambda: run(many_shots(24), shots=2**62, backend="mps"),
    "qasm_for": lambda: run(Circuit.from_qasm(
        "OPENQASM 3.0;\nqubit[1] q;\nfor int i in [0:9223372036854775806] { rx(0.5) q[0]; }\n"), shots=1),
    # 40 million gates: seconds of lowering, interrupted long before the end.
    "qasm_reader": lambda: (velmora.set_limits(max_instructions=40_000_000),
                            Circuit.from_qasm("OPENQASM 2.0;\nqreg q[10000000];\nh q;\nx q;\nh q;\nx q;\n")),
    "wgpu_shots": lambda: run(endless_loop(), shots=1, backend="wgpu"),
}

for name in sys.argv[1:]:
    print("ready", name, flush=True)
    try:
        CASES[name]()
        print("finished", name, flush=True)
    except KeyboardInterrupt:
        print("interrupted", name, flush=True)
# The process is still sound: a fresh run gives the usual answer.
qc = Circuit(2)
qc.x(1)
qc.measure_all()
print("after", run(qc, shots=5, seed=1).counts(), flush=True)
'''


def _interrupt_each(names):
    """Runs the named long calls in one child, sends SIGINT into each; returns its lines."""
    import queue
    import signal
    import subprocess
    import sys
    import threading
    import time

    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD, *names], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    received = queue.Queue()
    threading.Thread(target=lambda: [received.put(line) for line in child.stdout] + [received.put(None)],
                     daemon=True).start()
    lines = []
    deadline = time.monotonic() + 60 + 10 * len(names)  # generous: a shared, loaded machine
    try:
        while time.monotonic() < deadline:
            try:
                line = received.get(timeout=1.0)
            except queue.Empty:
                continue
            if line is None:
                break
            lines.append(line.strip())
            if line.startswith("ready"):
                time.sleep(0.3)
                child.send_signal(signal.SIGINT)
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    return lines, child.stderr.read()


def test_ctrl_c_interrupts_long_calls():
    names = ["statevector_for", "statevector_while", "statevector_shots", "density_for", "mps_shots",
             "qasm_for", "qasm_reader"]
    if gpu_available():
        names.append("wgpu_shots")
    lines, err = _interrupt_each(names)
    expected = [line for n in names for line in (f"ready {n}", f"interrupted {n}")]
    assert lines == expected + ["after {'10': 5}"], err


def test_cli_exits_130_on_ctrl_c(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    path = tmp_path / "endless.qasm"
    path.write_text("OPENQASM 3.0;\nqubit[1] q;\nbit[1] c;\nfor int i in [0:9223372036854775806] { h q[0]; }\n"
                    "c[0] = measure q[0];\n")
    # What `python -m velmora` runs, with a line on stderr once the imports are done, so a loaded
    # machine's slow start does not turn the test into a Ctrl-C during interpreter start-up.
    script = ("import sys; from velmora.cli import main; sys.stderr.write('imported\\n'); sys.stderr.flush(); "
              f"sys.exit(main(['run', {str(path)!r}, '--shots', '1']))")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    assert child.stderr.readline() == "imported\n"
    time.sleep(0.5)  # argument parsing and reading the file take milliseconds; then the run
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert (child.returncode, out, err) == (130, "", "velmora: interrupted\n")


# ---------------------------------------------------------------------------
# Deep nesting.

MAX_DEPTH = 1000


def _in_small_stack(fn):
    """Runs fn() on a thread with a 1 MiB stack; returns its result or raises its error."""
    import threading

    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as err:  # noqa: BLE001 - handed back to the caller
            box["error"] = err

    previous = threading.stack_size(1 << 20)
    try:
        worker = threading.Thread(target=target)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    if "error" in box:
        raise box["error"]
    return box["value"]


NESTERS = {
    "add_if_else": lambda outer, inner: outer.add_if_else([0], 0, inner),
    "add_while_loop": lambda outer, inner: outer.add_while_loop([0], 1, inner, 3),
    "add_for_loop": lambda outer, inner: outer.add_for_loop(1, inner),
    "add_switch": lambda outer, inner: outer.add_switch([0], [(1, Circuit(1)), (None, inner)]),
}


@pytest.mark.parametrize("builder", list(NESTERS))
def test_hundred_thousand_levels_stop_at_the_limit_with_a_small_stack(builder):
    nest = NESTERS[builder]

    def build_and_use():
        inner = Circuit(1)
        inner.x(0)
        inner.measure(0, 0)
        refused = None
        for level in range(1, 100_001):
            outer = Circuit(1)
            try:
                nest(outer, inner)
            except ValueError as err:
                refused = (level, str(err))
                break
            inner = outer
        # Everything that walks bodies copes with the deepest circuit allowed.
        counts = run(inner, shots=4, seed=3).counts()
        density = run(inner, shots=4, seed=3, backend="density_matrix").counts()
        text = inner.to_qasm("3.0")
        inner.transpile()
        listed = inner.instructions()
        del inner
        return refused, counts, density, text.count("{"), listed

    refused, counts, density, braces, listed = _in_small_stack(build_and_use)
    assert refused == (MAX_DEPTH + 1, f"{builder}: control-flow bodies would nest {MAX_DEPTH + 1} levels deep; "
                                      f"the limit is {MAX_DEPTH}")
    assert sum(counts.values()) == 4 and sum(density.values()) == 4
    assert braces >= MAX_DEPTH
    assert listed == []  # control flow is not listed


def test_nested_copies_never_see_later_changes():
    inner = Circuit(1)
    inner.x(0)
    middle = Circuit(1)
    middle.add_for_loop(2, inner)
    outer = Circuit(1)
    outer.add_if_else([0], 0, middle)
    before = outer.to_qasm("3.0")
    inner.h(0)
    middle.add_for_loop(3, inner)
    middle.transpile()
    assert outer.to_qasm("3.0") == before
    assert "h q[0];" not in before


# ---------------------------------------------------------------------------
# Bounded expansion, echoed names, memory.

INSTRUCTION_LIMIT = ("qasm lower error: the program expands to more than {} instructions (the instruction limit; "
                     "velmora.set_limits(max_instructions=...) raises it)")


def _nested_gates(levels=13, fanout=4):
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', "qreg q[1];", "gate g0 a { x a; }"]
    for i in range(1, levels + 1):
        lines.append(f"gate g{i} a {{ " + " ".join([f"g{i - 1} a;"] * fanout) + " }")
    lines.append(f"g{levels} q[0];")
    return "\n".join(lines) + "\n"


@pytest.fixture
def restore_limits():
    import velmora

    saved = velmora.limits()
    yield velmora
    velmora.set_limits(max_instructions=saved["max_instructions"], max_register_size=saved["max_register_size"])


def test_small_file_huge_expansion_is_refused_up_front():
    src = _nested_gates()
    assert len(src) < 700
    with pytest.raises(ValueError, match=exact(INSTRUCTION_LIMIT.format(10_000_000))):
        Circuit.from_qasm(src)


def test_limits_are_adjustable(restore_limits):
    velmora = restore_limits
    src = _nested_gates(levels=3)  # 64 gates
    assert len(Circuit.from_qasm(src).instructions()) == 64
    previous = velmora.set_limits(max_instructions=63)
    assert previous == {"max_instructions": 10_000_000, "max_register_size": 1 << 24, "max_body_depth": 1000}
    with pytest.raises(ValueError, match=exact(INSTRUCTION_LIMIT.format(63))):
        Circuit.from_qasm(src)
    velmora.set_limits(max_register_size=2)
    assert velmora.limits()["max_register_size"] == 2
    with pytest.raises(OverflowError, match="past the limit of 2 classical bits"):
        Circuit(1).measure(0, 2)
    with pytest.raises(ValueError, match="must be between 1 and 2[*][*]64 - 1"):
        velmora.set_limits(max_instructions=0)


def test_huge_register_is_refused():
    with pytest.raises(ValueError, match=exact(
            'qasm lower error: qreg/qubit declaration "q" of 1000000000 qubits is larger than the register size '
            'limit (16777216; velmora.set_limits(max_register_size=...) raises it)')):
        Circuit.from_qasm("OPENQASM 2.0;\nqreg q[1000000000];\nh q;\n")


def test_echoed_identifiers_are_cut_after_256_characters():
    name = "g" * 10_000_000
    with pytest.raises(ValueError) as info:
        Circuit.from_qasm(f"OPENQASM 2.0;\nqreg q[1];\n{name} q[0];\n")
    assert str(info.value) == f"qasm unknown gate '{'g' * 256}…' at line 3:1"
    # The cut counts characters, never splitting a UTF-8 sequence.
    with pytest.raises(ValueError) as info:
        Circuit.from_qasm(f'OPENQASM 2.0;\ninclude "{"é" * 300}";\n')
    assert str(info.value) == (f'qasm unsupported feature: include of "{"é" * 256}…" at line 2:1 not supported '
                               "(only qelib1.inc / stdgates.inc) (planned for v0.4+)")


def test_run_past_physical_memory_explains_itself():
    from velmora.resources import memory_breakdown

    physical = memory_breakdown(1)["physical"]
    with pytest.raises(MemoryError) as info:
        run(Circuit(40), shots=1)
    text = str(info.value)
    assert text.startswith("not enough memory: the statevector backend at f64 precision for 40 qubits needs "
                           "26388279066624 bytes (24.0 TiB); this machine has ")
    assert f"has {physical} bytes" in text
    with pytest.raises(MemoryError, match="the density_matrix backend at f32 precision for 30 qubits needs"):
        run(Circuit(30), shots=0, backend="density_matrix", precision="f32")
    with pytest.raises(MemoryError, match=r"for 70 qubits needs more than 2\^64 bytes"):
        run(Circuit(70), shots=1)


def test_estimate_memory():
    import velmora

    # state 2^n * 16 + cumulative table 2^n * 8 + one read-out 2^n * 16
    assert velmora.estimate_memory(10) == 1024 * 40
    assert velmora.estimate_memory(10, precision="f32") == 1024 * 24
    # density: 4^n entries (state and read-out) + diagonal and cumulative table
    assert velmora.estimate_memory(3, backend="density_matrix") == 64 * 16 * 2 + 8 * 16
    assert velmora.estimate_memory(100, backend="mps") == 100 * 32 * 64 * 64
    assert velmora.estimate_memory(200) == 2**64 - 1
    with pytest.raises(ValueError, match="backend"):
        velmora.estimate_memory(3, backend="abacus")


# ---------------------------------------------------------------------------
# The command line refuses with one message and status 2.


def _cli(*argv, stdin_text=""):
    import io

    from velmora.cli import main

    out, err = io.StringIO(), io.StringIO()
    status = main(list(argv), stdin=io.StringIO(stdin_text), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def test_cli_reads_a_bounded_input():
    status, out, err = _cli("run", "/dev/zero")
    assert (status, out) == (2, "")
    assert err == "velmora: /dev/zero: input is larger than 33554432 bytes (--max-input-bytes raises the limit)\n"
    bell = "OPENQASM 2.0;\nqreg q[1];\ncreg c[1];\nx q[0];\nmeasure q[0] -> c[0];\n"
    status, _, err = _cli("run", "-", "--max-input-bytes", "20", stdin_text=bell)
    assert (status, err) == (2, "velmora: -: input is larger than 20 bytes (--max-input-bytes raises the limit)\n")
    status, out, err = _cli("run", "-", "--max-input-bytes", str(len(bell)), "--json", stdin_text=bell)
    assert (status, out, err) == (0, '{"1": 1024}\n', "")


@pytest.mark.parametrize("source, message", [
    ("OPENQASM 2.0;\nqreg q[40];\nh q[0];\n", "velmora: not enough memory: the statevector backend at f64 precision "
                                              "for 40 qubits needs 26388279066624 bytes (24.0 TiB); this machine has "),
    (_nested_gates(), "velmora: " + INSTRUCTION_LIMIT.format(10_000_000)),
])
def test_cli_refusals_are_one_line(source, message):
    status, out, err = _cli("run", "-", stdin_text=source)
    assert (status, out) == (2, "")
    assert err.startswith(message) and err.count("\n") == 1


def test_cli_dry_run_prints_the_memory_a_run_needs():
    status, out, err = _cli("run", "-", "--dry-run", "--backend", "density_matrix",
                            stdin_text="OPENQASM 2.0;\nqreg q[40];\nh q[0];\n")
    lines = out.splitlines()
    assert (status, err) == (0, "")
    assert lines[:5] == ["density_matrix f64, 40 qubits:", "  state     18446744073709551615 bytes",
                         "  sampling  17592186044416 bytes", "  readout   18446744073709551615 bytes",
                         "  total     18446744073709551615 bytes"]
    assert lines[5].startswith("  physical  ") and lines[6] == "  the run does NOT fit in physical memory"
