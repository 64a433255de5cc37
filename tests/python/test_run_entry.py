"""The package-level run: with no option it is the extension's run."""

import numpy as np
import pytest

import velmora
from velmora import trevik_python

from helpers import bell_circuit


@pytest.mark.parametrize("backend", ["statevector", "density_matrix", "mps"])
def test_package_run_without_options_equals_extension_run(backend):
    qc = bell_circuit()
    mine = velmora.run(qc, 500, 11, "f64", backend, 8)
    theirs = trevik_python.run(qc, shots=500, seed=11, backend=backend, max_bond_dim=8)
    assert type(mine) is type(theirs)
    assert mine.counts() == theirs.counts()
    assert np.array_equal(mine.probabilities(), theirs.probabilities())


def test_package_run_keeps_the_extension_errors():
    with pytest.raises(ValueError) as mine:
        velmora.run(bell_circuit(), precision="F64")
    with pytest.raises(ValueError) as theirs:
        trevik_python.run(bell_circuit(), precision="F64")
    assert str(mine.value) == str(theirs.value)
