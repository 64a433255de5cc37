"""The command line's --param and --observable options."""

import io
import json

import pytest

from velmora.cli import main

PROGRAM = """OPENQASM 3.0;
include "stdgates.inc";
input float[64] theta;
qubit[2] q;
bit[2] c;
ry(theta) q[0];
cx q[0], q[1];
c = measure q;
"""


def cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = main(["run", "-", *argv], stdin=io.StringIO(PROGRAM), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def test_param_and_observables_in_json():
    status, out, err = cli("--param", "theta=0", "--observable", "ZZ", "--observable", "IZ", "--json",
                           "--shots", "10", "--seed", "1")
    assert (status, err) == (0, "")
    assert json.loads(out) == {"counts": {"00": 10}, "expectation_values": {"ZZ": 1.0, "IZ": 1.0}}


def test_observables_in_table():
    status, out, _ = cli("--param", "theta=3.141592653589793", "--observable", "IZ", "--shots", "4")
    assert status == 0
    assert out.splitlines()[-2:] == ["observable  expectation", "IZ          -1.000000000000"]


@pytest.mark.parametrize("argv,message", [
    ((), "velmora: run: the circuit has unbound parameters (theta); bind them with Circuit.bind({...})\n"),
    (("--param", "theta"), "velmora: --param takes NAME=VALUE, got 'theta'\n"),
    (("--param", "theta=x"), "velmora: --param theta: 'x' is not a number\n"),
    (("--param", "phi=1"), 'velmora: bind: the circuit has no parameter "phi"\n'),
    (("--param", "theta=1", "--observable", "ZQ"),
     "velmora: Pauli string 'ZQ' has letters other than I, X, Y, Z: 'Q'\n"),
])
def test_bad_options_exit_with_status_2(argv, message):
    assert cli(*argv) == (2, "", message)
