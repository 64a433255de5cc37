"""The state vector split over MPI ranks gives the single-process run bit for bit (marker: mpi).

Each rank count launches mpi_cases.py once under mpiexec; the cases are then compared one by one with
the same runs made here in one process.
"""

import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from velmora import run

import mpi_cases

pytestmark = pytest.mark.mpi

HERE = Path(__file__).resolve().parent
PLUGIN = Path(run.__code__.co_filename).parent / "libvelmora_mpi.so"
MPIEXEC = shutil.which("mpiexec") or str(Path(sys.executable).parent / "mpiexec")
# Four ranks on two cores: MPICH's progress loop must yield the core, or the
# waiting ranks starve the one they wait for.
OVERSUBSCRIBED_ENV = {
    "MPIR_CVAR_CH4_PROGRESS_THROTTLE": "1",
    "MPIR_CVAR_CH4_PROGRESS_THROTTLE_NO_PROGRESS_COUNT": "1",
    "MPIR_CVAR_ENABLE_HEAVY_YIELD": "1",
    "OMP_NUM_THREADS": "1",
}
RANK_COUNTS = [2, 4]

if not PLUGIN.exists():
    pytest.skip("velmora was built without the MPI plugin (pip install 'velmora[mpi]')", allow_module_level=True)
if not os.path.exists(MPIEXEC):
    pytest.skip("no mpiexec on PATH (pip install 'velmora[mpi]')", allow_module_level=True)


@pytest.fixture(scope="module", params=RANK_COUNTS, ids=lambda r: f"{r}ranks")
def launched(request, tmp_path_factory):
    """(rank count, what rank 0 of `mpiexec -n R python mpi_cases.py` recorded)."""
    ranks = request.param
    folder = tmp_path_factory.mktemp(f"mpi{ranks}")
    out = folder / "out.pickle"
    env = dict(os.environ, VELMORA_MPI_CASES_DIR=str(folder), **OVERSUBSCRIBED_ENV)
    proc = subprocess.run([MPIEXEC, "-n", str(ranks), sys.executable, str(HERE / "mpi_cases.py"), str(out)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with open(out, "rb") as handle:
        return ranks, pickle.load(handle)


@pytest.mark.parametrize("name", list(mpi_cases.cases()))
def test_state_and_counts_match_single_process(launched, name):
    _, got = launched
    qc, shots, seed, precision = mpi_cases.cases()[name]
    ref = run(qc, shots, seed, precision)
    state, counts = got[name]
    assert state == ref.statevector().tobytes()
    assert counts == ref.counts()
    if name.startswith("dynamic"):
        assert len(counts) > 4  # the shots really took different branches


@pytest.mark.parametrize("name", list(mpi_cases.observed_cases()))
def test_expectation_values_match_single_process(launched, name):
    _, got = launched
    qc, shots, seed, precision, observables, options = mpi_cases.observed_cases()[name]
    ref = run(qc, shots, seed, precision, observables=observables)
    values, counts, state = got[name]
    assert values == ref.expectation_values.tobytes()
    assert counts == ref.counts()
    assert state == (None if options.get("gather_state") is False else ref.statevector().tobytes())


@pytest.mark.parametrize("name", list(mpi_cases.nonfinite_cases()))
def test_non_finite_angles_give_the_single_process_refusal_or_state(launched, name):
    _, got = launched
    qc, shots, seed, precision = mpi_cases.nonfinite_cases()[name]
    assert got[name] == mpi_cases.outcome(lambda: run(qc, shots, seed, precision))


def test_results_on_every_rank(launched):
    ranks, got = launched
    qc, shots, seed, precision = mpi_cases.cases()["random_12_f32"]
    ref = run(qc, shots, seed, precision, observables=mpi_cases.OBSERVABLES[:2])
    assert len(got["every_rank"]) == ranks
    for observed, counts, probabilities in got["every_rank"]:
        assert observed == (ref.expectation_values.tobytes(), ref.counts(), ref.statevector().tobytes())
        assert counts == ref.counts()
        assert probabilities == got["every_rank"][0][2] and len(probabilities) == 2


def test_counts_and_chosen_qubit_probabilities_without_read_out(launched):
    _, got = launched
    qc, shots, seed, precision = mpi_cases.cases()["random_12_f32"]
    ref = run(qc, shots, seed, precision)
    amps = ref.statevector()
    weights = (amps.real * amps.real + amps.imag * amps.imag).astype(np.float64)  # squares in f32, sums in f64
    expected = [0.0] * 8
    for i, w in enumerate(weights.tolist()):  # index order, as the ranks add them
        expected[((i >> 11) & 1) | (((i >> 0) & 1) << 1) | (((i >> 5) & 1) << 2)] += w
    counts, marginal = got["marginal"]
    assert counts == ref.counts()
    assert marginal == expected


def test_refusals(launched):
    ranks, got = launched
    assert got["refused_readout"] == (
        "error", "PanicException",
        "distributed run: the whole state takes 32768 bytes, more than the 1024 bytes available on rank 0 for "
        "the read-out; run with gather_state=False for counts and the probabilities of chosen qubits")
    assert got["too_wide_observable"] == (
        "error", "ValueError", "observable acts on qubit 12 but the result has 12 qubits")
    local = 3 - (ranks.bit_length() - 1)
    assert got["too_few_qubits"] == (
        "error", "PanicException",
        f"distributed state vector: 3 qubits over {ranks} ranks leave {local} local qubits; at least 3 are needed")


def test_each_rank_holds_its_share_plus_the_exchange_buffers(launched):
    ranks, got = launched
    share = (1 << 22) * 16 // ranks
    buffers = 2 * (1 << 16) * 16  # two exchange chunks of 2^16 amplitudes
    slack = 4 << 20  # the interpreter and the allocator
    memory = got["memory"]
    assert len(memory["grown"]) == ranks
    for grown in memory["grown"]:
        assert share <= grown <= share + buffers + slack
    assert memory["stats"]["swaps"] > 0 and memory["stats"]["bytes_sent"] > 0


QASM = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[6];
creg c[6];
h q[5];
cx q[5], q[0];
ry(0.3) q[4];
ccx q[4], q[5], q[1];
rz(1.1) q[1];
measure q -> c;
"""


@pytest.mark.parametrize("options", [[], ["--json"], ["--observable", "ZIIIIZ", "--observable", "XIIIIY"]],
                         ids=["table", "json", "observables"])
def test_cli_prints_on_rank_0_exactly_what_one_process_prints(tmp_path, options):
    path = tmp_path / "circuit.qasm"
    path.write_text(QASM)
    command = ["-m", "velmora", "run", str(path), "--shots", "700", "--seed", "9", *options]
    single = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=60)
    split = subprocess.run([MPIEXEC, "-n", "4", sys.executable, *command, "--distributed"],
                           env=dict(os.environ, **OVERSUBSCRIBED_ENV), capture_output=True, text=True, timeout=120)
    assert (split.returncode, split.stdout, split.stderr) == (0, single.stdout, "")


def test_cli_refusal_is_printed_once(tmp_path):
    path = tmp_path / "circuit.qasm"
    path.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[4];\nh q[3];\n')
    split = subprocess.run([MPIEXEC, "-n", "4", sys.executable, "-m", "velmora", "run", str(path), "--distributed"],
                           env=dict(os.environ, **OVERSUBSCRIBED_ENV), capture_output=True, text=True, timeout=120)
    assert split.returncode == 2
    assert split.stdout == ""
    assert split.stderr == ("velmora: distributed state vector: 4 qubits over 4 ranks leave 2 local qubits; "
                            "at least 3 are needed\n")
