from pathlib import Path


import velmora
from velmora import trevik_python


def test_module_imports_and_exposes_panic_exception():
    assert velmora.trevik_python is trevik_python
    assert issubclass(trevik_python.PanicException, BaseException)
    assert not issubclass(trevik_python.PanicException, Exception)


def test_module_contents_in_registration_order():
    public = [name for name in vars(trevik_python) if not name.startswith("_")]
    assert public == ["Circuit", "SimulationResult", "NoiseChannel", "run", "PanicException"]
    assert trevik_python.__doc__ == ""
    for name in public:
        if name != "run":  # the package's run wraps the extension's (see test_run_entry.py)
            assert getattr(velmora, name) is getattr(trevik_python, name)


def test_panic_exception_carries_its_message():
    error = trevik_python.PanicException("boom")
    assert str(error) == "boom"
    assert error.args == ("boom",)


def test_typed_stub_ships_with_the_package():
    package = Path(velmora.__file__).parent
    assert (package / "py.typed").exists()
    stub = (package / "trevik_python.pyi").read_text(encoding="utf-8")
    for name in ("class Circuit", "class SimulationResult", "class NoiseChannel", "def run(", "class PanicException"):
        assert name in stub
