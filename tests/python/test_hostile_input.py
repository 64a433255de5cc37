"""Hostile and careless input: loop ranges, wrapped indices, non-finite states,
interrupts, deep nesting, bounded expansion and memory refusals."""

import numpy as np
import pytest

from velmora import Circuit, run

from helpers import exact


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
