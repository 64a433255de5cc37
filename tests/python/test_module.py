import pytest

import velmora
from velmora import trevik_python


def test_module_imports_and_exposes_panic_exception():
    assert velmora.trevik_python is trevik_python
    assert issubclass(trevik_python.PanicException, BaseException)
    assert not issubclass(trevik_python.PanicException, Exception)
