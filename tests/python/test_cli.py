import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.cli import format_table, main, sorted_counts

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

BAD_GATE = "OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n"


def cli(*argv, stdin_text=""):
    """Runs the command line in process: (status, stdout text, stderr text)."""
    out, err = io.StringIO(), io.StringIO()
    status = main(list(argv), stdin=io.StringIO(stdin_text), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def json_counts(*argv, stdin_text=""):
    status, out, err = cli(*argv, "--json", stdin_text=stdin_text)
    assert (status, err) == (0, "")
    return json.loads(out)


# ---------------------------------------------------------------------------
# The example circuits and their known outcomes.


def test_bell_gives_only_correlated_pairs():
    counts = json_counts("run", str(EXAMPLES / "bell.qasm"), "--shots", "600", "--seed", "4")
    assert set(counts) == {"00", "11"}
    assert sum(counts.values()) == 600
    assert 220 < counts["00"] < 380


def test_ghz_gives_all_zeros_or_all_ones():
    counts = json_counts("run", str(EXAMPLES / "ghz.qasm"), "--shots", "500", "--seed", "9")
    assert set(counts) == {"00000", "11111"}
    assert sum(counts.values()) == 500


@pytest.mark.parametrize("backend", ["statevector", "density_matrix", "mps"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_qft_and_its_inverse_return_the_input(backend, precision):
    if backend == "mps" and precision == "f32":
        # The MPS backend is 64-bit only: its refusal is reported, not raised.
        status, out, err = cli("run", str(EXAMPLES / "qft3.qasm"), "--backend", backend, "--precision", precision)
        assert (status, out) == (2, "")
        assert err == "velmora: MPS backend (v0.6.0) supports only f64 precision; f32 generic refactor is deferred to v0.6.x\n"
        return
    counts = json_counts(
        "run", str(EXAMPLES / "qft3.qasm"), "--shots", "200", "--backend", backend, "--precision", precision
    )
    assert counts == {"101": 200}


def test_teleport_always_restores_the_state():
    # The key is r m1 m0: the teleported and un-rotated qubit r is always 0,
    # the two Bell-measurement bits are uniform.
    counts = json_counts("run", str(EXAMPLES / "teleport.qasm"), "--shots", "2000", "--seed", "12")
    assert set(counts) == {"000", "001", "010", "011"}
    assert all(350 < n < 650 for n in counts.values())


# ---------------------------------------------------------------------------
# Output forms.


def test_table_is_sorted_by_frequency_with_proportional_bars():
    text = format_table({"01": 5, "10": 5, "11": 10})
    assert text == (
        "outcome  count    share\n"
        "11          10   50.00%  ########################################\n"
        "01           5   25.00%  ####################\n"
        "10           5   25.00%  ####################\n"
        "total       20\n"
    )
    assert sorted_counts({"b": 1, "a": 1, "c": 3}) == [("c", 3), ("a", 1), ("b", 1)]


def test_tiny_share_still_gets_one_bar_mark():
    lines = format_table({"0": 1000, "1": 1}).splitlines()
    assert lines[2].endswith("  #")


def test_table_of_a_deterministic_run():
    status, out, err = cli("run", str(EXAMPLES / "qft3.qasm"), "--shots", "1000")
    assert (status, err) == (0, "")
    assert out == (
        "outcome  count    share\n"
        "101       1000  100.00%  ########################################\n"
        "total     1000\n"
    )


def test_json_keeps_the_frequency_order():
    status, out, _ = cli("run", str(EXAMPLES / "teleport.qasm"), "--shots", "300", "--seed", "1", "--json")
    assert status == 0 and out.endswith("\n")
    counts = json.loads(out)
    assert list(counts.items()) == sorted_counts(counts)


def test_a_seed_reproduces_the_output():
    args = ("run", str(EXAMPLES / "bell.qasm"), "--shots", "300", "--seed", "77")
    assert cli(*args) == cli(*args)


def test_standard_input_and_a_circuit_without_measurements():
    status, out, err = cli("run", "-", stdin_text=(EXAMPLES / "bell.qasm").read_text())
    assert status == 0 and err == ""
    assert out.splitlines()[-1] == "total     1024"
    status, out, err = cli("run", "-", stdin_text="OPENQASM 2.0;\nqreg q[2];\nh q[0];\n")
    assert (status, out, err) == (0, "(no measurement counts: the circuit measures nothing)\n", "")
    assert cli("run", "-", "--json", stdin_text="OPENQASM 3.0;\nqubit[1] q;\n")[1] == "{}\n"


# ---------------------------------------------------------------------------
# Bad input: one message, status 2, nothing on stdout.


@pytest.mark.parametrize(
    "argv,stdin_text,message",
    [
        (["run", "-"], BAD_GATE, "velmora: qasm unknown gate 'foo' at line 3:1\n"),
        (["run", "-"], "qreg q[1];", "velmora: qasm parse error at line 1:1: expected 'OPENQASM', got Qreg\n"),
        (["run", "-", "--shots", "-1"], BAD_GATE, "velmora: --shots must be >= 0\n"),
        (["run", "-", "--seed", "-3"], BAD_GATE, "velmora: --seed must be >= 0\n"),
        (
            ["run", "-", "--backend", "nope"],
            "OPENQASM 2.0;\nqreg q[1];\n",
            "velmora: backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' / 'mps' "
            '여야 합니다 (입력: "nope")\n',
        ),
        # Refusals of the engine (fatal internal errors) end the same way.
        (["run", "-"], "OPENQASM 2.0;\n", "velmora: qubit 수는 1 이상이어야 합니다\n"),
        (
            ["run", "-", "--backend", "mps"],
            "OPENQASM 2.0;\nqreg q[1];\nreset q[0];\n",
            "velmora: MPS backend does not support dynamic circuits (Reset/IfEq/IfElse/WhileLoop/ForLoop/Switch); "
            "use method='statevector'\n",
        ),
    ],
)
def test_refusals(argv, stdin_text, message):
    assert cli(*argv, stdin_text=stdin_text) == (2, "", message)


def test_unreadable_files(tmp_path):
    status, out, err = cli("run", str(tmp_path / "missing.qasm"))
    assert (status, out) == (2, "")
    assert err.startswith(f"velmora: cannot read {tmp_path / 'missing.qasm'}: ")
    latin = tmp_path / "latin.qasm"
    latin.write_bytes(b"// \xe9\nOPENQASM 2.0;\n")
    status, _, err = cli("run", str(latin))
    assert status == 2 and err.startswith("velmora: cannot read ")


def test_command_line_errors_stay_on_the_given_streams(capsys):
    status, out, err = cli("run", "x.qasm", "--precision", "f16")
    assert status == 2 and out == ""
    assert "invalid choice: 'f16'" in err
    assert cli()[0] == 2
    status, out, _ = cli("run", "--help")
    assert status == 0 and "--shots" in out
    assert capsys.readouterr() == ("", "")


def test_distributed_ranks_other_than_0_stay_silent_and_close_what_they_open(monkeypatch, recwarn):
    # A rank other than 0 writes nowhere, even its refusals; the sink it writes to is closed again.
    import gc
    import warnings

    monkeypatch.setenv("PMI_RANK", "1")
    warnings.simplefilter("always", ResourceWarning)
    assert cli("run", "-", "--distributed", stdin_text=BAD_GATE) == (2, "", "")
    gc.collect()
    assert not [w for w in recwarn if issubclass(w.category, ResourceWarning)]


# ---------------------------------------------------------------------------
# As a program.


def python_m(*args, stdin_text=None):
    return subprocess.run(
        [sys.executable, "-m", "velmora", *args],
        input=stdin_text,
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )


def test_as_a_program():
    ok = python_m("run", str(EXAMPLES / "ghz.qasm"), "--seed", "3", "--shots", "100", "--json")
    assert ok.returncode == 0, ok.stderr
    assert set(json.loads(ok.stdout)) <= {"00000", "11111"}

    bad = python_m("run", "-", stdin_text=BAD_GATE)
    assert bad.returncode == 2
    assert bad.stdout == ""
    assert bad.stderr == "velmora: qasm unknown gate 'foo' at line 3:1\n"
    assert "Traceback" not in bad.stderr


# ---------------------------------------------------------------------------
# Run options: memory, output formats, bond limit, noise model, version and help.


def test_memory_and_out_formats_agree():
    bell = str(EXAMPLES / "bell.qasm")
    status, shots_01, err = cli("run", bell, "--shots", "40", "--seed", "6", "--out-format", "01")
    assert (status, err) == (0, "")
    lines = shots_01.splitlines()
    assert len(lines) == 40 and set(lines) <= {"00", "11"}
    data = json.loads(cli("run", bell, "--shots", "40", "--seed", "6", "--memory", "--out-format", "json")[1])
    assert data["memory"] == lines
    assert data["counts"] == {k: lines.count(k) for k in set(lines)}
    assert data["counts"] == json_counts("run", bell, "--shots", "40", "--seed", "6")
    status, table, _ = cli("run", bell, "--shots", "40", "--seed", "6", "--memory")
    assert table.endswith("memory:\n" + shots_01)


def test_noise_model_file(tmp_path):
    model = tmp_path / "noise.json"
    model.write_text(json.dumps({"readout": [{"p0_given_1": 0.0, "p1_given_0": 1.0}]}))
    # Every 0 is read as 1.
    assert json_counts("run", str(EXAMPLES / "ghz.qasm"), "--shots", "50", "--seed", "2",
                       "--noise-model", str(model)) == {"11111": 50}
    model.write_text('{"errors": [{"channel": "depolarizing", "params": {"p": 2}, "gates": ["h"]}]}')
    status, out, err = cli("run", str(EXAMPLES / "bell.qasm"), "--noise-model", str(model))
    assert (status, out) == (2, "")
    assert err == f"velmora: --noise-model {model}: depolarizing: p must be in [0, 1], got 2\n"


def test_progress_option_reports_and_changes_nothing(tmp_path, monkeypatch, capsys):
    from velmora import progress

    monkeypatch.setattr(progress, "DELAY_SECONDS", 0.0)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # the plain line, on the process's stderr
    model = tmp_path / "noise.json"
    model.write_text(json.dumps({"errors": [{"channel": "bit_flip", "params": {"p": 0.2}, "gates": ["h"]}]}))
    argv = ("run", str(EXAMPLES / "ghz.qasm"), "--shots", "200", "--seed", "3", "--noise-model", str(model))
    with_bar = json_counts(*argv, "--progress")
    assert "velmora: 200/200 shots (" in capsys.readouterr().err
    assert with_bar == json_counts(*argv)


def test_max_bond_dim_reaches_the_mps_backend():
    status, out, err = cli("run", str(EXAMPLES / "ghz.qasm"), "--backend", "mps", "--max-bond-dim", "0")
    assert (status, out, err) == (2, "", "velmora: max_bond_dim 은 1 이상이어야 합니다\n")


def test_version_and_help_list_backends():
    status, out, _ = cli("--version")
    assert status == 0 and out.startswith("velmora ")
    status, out, _ = cli("--help")
    assert status == 0
    for backend in ("statevector (cpu)", "density_matrix (density)", "mps", "wgpu", "wgpu_density_matrix", "cuda"):
        assert "\n  " + backend in out
