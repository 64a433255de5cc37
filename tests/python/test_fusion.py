"""Opt-in gate fusion: the fusion= keyword of velmora.run and the --fusion flag of the command line."""

import io
import json
import random

import numpy as np
import pytest

import velmora
from velmora import Circuit, trevik_python
from velmora.cli import main

from helpers import exact

# (method, arity, number of angles) over the whole gate catalogue.
GATES = [("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0),
         ("tdg", 1, 0), ("sx", 1, 0), ("sxdg", 1, 0), ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("p", 1, 1),
         ("u2", 1, 2), ("u", 1, 3), ("id", 1, 0), ("cx", 2, 0), ("cz", 2, 0), ("cy", 2, 0), ("ch", 2, 0),
         ("crx", 2, 1), ("cry", 2, 1), ("crz", 2, 1), ("cp", 2, 1), ("cu3", 2, 3), ("cu", 2, 4),
         ("swap", 2, 0), ("ccx", 3, 0), ("cswap", 3, 0)]


def random_circuit(n, n_gates, seed):
    rng = random.Random(seed)
    qc = Circuit(n)
    for _ in range(n_gates):
        name, arity, n_angles = rng.choice(GATES)
        qubits = rng.sample(range(n), arity)
        angles = [rng.uniform(-4, 4) for _ in range(n_angles)]
        getattr(qc, name)(*angles, *qubits)
    return qc


def test_without_the_keyword_the_run_is_the_extension_run():
    qc = random_circuit(10, 120, 1)
    qc.measure_all()
    theirs = trevik_python.run(qc, 300, 4, "f64")
    for mine in (velmora.run(qc, 300, 4, "f64"), velmora.run(qc, 300, 4, "f64", fusion=False)):
        assert np.array_equal(mine.statevector(), theirs.statevector())
        assert mine.counts() == theirs.counts()


@pytest.mark.parametrize("precision, tolerance", [("f64", 1e-12), ("f32", 1e-5)])
def test_fused_state_is_within_rounding_of_the_unfused_one(precision, tolerance):
    qc = random_circuit(12, 200, 2)
    qc.measure_all()
    plain = velmora.run(qc, 200, 7, precision)
    fused = velmora.run(qc, 200, 7, precision, fusion=True)
    assert np.max(np.abs(fused.statevector() - plain.statevector())) < tolerance
    assert fused.counts() == plain.counts()


def test_fusion_is_keyword_only_and_single_local_runs_only():
    qc = random_circuit(3, 10, 3)
    with pytest.raises(TypeError):
        velmora.run(qc, 10, 1, "f64", "statevector", 64, True)
    with pytest.raises(ValueError, match=exact("fusion is available for single local runs only")):
        velmora.run([qc, qc], 10, 1, fusion=True)


def test_cli_fusion_flag_reaches_the_run(tmp_path, monkeypatch):
    import velmora.runner

    seen = []
    original = velmora.runner.run

    def recording_run(*args, **kwargs):
        seen.append(kwargs.get("fusion", False))
        return original(*args, **kwargs)

    monkeypatch.setattr(velmora.runner, "run", recording_run)
    path = tmp_path / "ghz.qasm"
    path.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[4];\ncreg c[4];\n'
                    "h q[0];\ncx q[0],q[1];\ncx q[1],q[2];\ncx q[2],q[3];\nmeasure q -> c;\n")
    outputs = []
    for extra in ([], ["--fusion"]):
        out, err = io.StringIO(), io.StringIO()
        status = main(["run", str(path), "--shots", "400", "--seed", "3", "--json", *extra],
                      stdin=io.StringIO(), stdout=out, stderr=err)
        assert (status, err.getvalue()) == (0, "")
        outputs.append(json.loads(out.getvalue()))
    assert seen == [False, True]
    assert set(outputs[1]) == {"0000", "1111"}
    assert outputs[1] == outputs[0]
