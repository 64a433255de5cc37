import inspect
import threading
import time

import pytest

import velmora
from velmora import Circuit, NoiseChannel, PanicException, run
from helpers import exact, bell_circuit

BACKEND_MESSAGE = (
    "backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' / 'mps' 여야 합니다 "
    "(입력: {})"
)
PRECISION_MESSAGE = "precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})"
CUDA_F64 = "지원되지 않음: cuda statevector f64: velmora 이 'gpu-cuda' feature 없이 빌드됨"
CUDA_F32_PREFIX = "지원되지 않음: cuda statevector: velmora 이 'gpu-cuda' feature 없이 빌드됨."


@pytest.fixture
def bell():
    return bell_circuit()


# ---------------------------------------------------------------------------
# End to end.


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_bell_counts_reproduce_with_a_seed(bell, backend, precision):
    first = run(bell, 1000, seed=7, precision=precision, backend=backend)
    counts = first.counts()
    assert set(counts) == {"00", "11"}
    assert sum(counts.values()) == 1000
    assert 350 < counts["00"] < 650
    again = run(bell, shots=1000, seed=7, precision=precision, backend=backend)
    assert again.counts() == counts
    assert (first.precision, first.backend) == (precision, backend)


def test_defaults(bell):
    r = run(bell)
    assert sum(r.counts().values()) == 1024
    assert (r.precision, r.backend) == ("f64", "statevector")
    r = run(bell, seed=None)
    assert sum(r.counts().values()) == 1024


@pytest.mark.parametrize(
    "name,backend",
    [("statevector", "statevector"), ("cpu", "statevector"), ("density_matrix", "density_matrix"), ("density", "density_matrix")],
)
def test_backend_spellings(bell, name, backend):
    r = run(bell, 100, seed=2, backend=name)
    assert r.backend == backend
    canonical = run(bell, 100, seed=2, backend=backend)
    assert r.counts() == canonical.counts()


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"backend": "CPU"}, BACKEND_MESSAGE.format('"CPU"')),
        ({"backend": "Statevector"}, BACKEND_MESSAGE.format('"Statevector"')),
        ({"backend": ""}, BACKEND_MESSAGE.format('""')),
        ({"precision": "F64"}, PRECISION_MESSAGE.format('"F64"')),
        ({"precision": "f16"}, PRECISION_MESSAGE.format('"f16"')),
        ({"precision": 'f"6\n4'}, PRECISION_MESSAGE.format('"f\\"6\\n4"')),
        # The precision is checked first.
        ({"precision": "f128", "backend": "nope"}, PRECISION_MESSAGE.format('"f128"')),
        ({"backend": "mps", "max_bond_dim": 0}, "max_bond_dim 은 1 이상이어야 합니다"),
        ({"backend": "cuda"}, CUDA_F64),
        ({"backend": "cuda_statevector"}, CUDA_F64),
        ({"backend": "custatevec"}, CUDA_F64),
    ],
)
def test_refusals_are_value_errors(bell, kwargs, message):
    with pytest.raises(ValueError, match=exact(message)):
        run(bell, **kwargs)


def test_cuda_refusal_at_f32_is_longer(bell):
    with pytest.raises(ValueError) as info:
        run(bell, backend="cuda", precision="f32")
    assert str(info.value).startswith(CUDA_F32_PREFIX)
    assert "gpu-cuda" in str(info.value)[len(CUDA_F32_PREFIX) :]


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"circuit": 3}, TypeError, "argument 'circuit': 'int' object cannot be converted to 'Circuit'"),
        ({"shots": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"shots": "10"}, TypeError, "argument 'shots': 'str' object cannot be interpreted as an integer"),
        ({"seed": -5}, OverflowError, "can't convert negative int to unsigned"),
        ({"seed": 1.5}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
        ({"precision": 64}, TypeError, "argument 'precision': 'int' object cannot be converted to 'str'"),
        ({"backend": None}, TypeError, "argument 'backend': 'NoneType' object cannot be converted to 'str'"),
        ({"max_bond_dim": 2**64}, OverflowError, "int too big to convert"),
        # Conversion runs in parameter order before any check.
        ({"shots": "x", "precision": "bad"}, TypeError, "argument 'shots': 'str' object cannot be interpreted as an integer"),
        ({"precision": "bad", "max_bond_dim": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"bogus": 1}, TypeError, "run() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_conversion_errors(bell, kwargs, exc, message):
    kwargs.setdefault("circuit", bell)
    with pytest.raises(exc, match=exact(message)):
        run(**kwargs)


def test_signature_and_docstring():
    # The extension's run; the package-level run wrapping it is checked in test_run_entry.py.
    run = velmora.trevik_python.run
    assert run.__text_signature__ == (
        '(circuit, shots=1024, seed=None, precision="f64", backend="statevector", max_bond_dim=64)'
    )
    assert run.__doc__.startswith("회로 실행 함수.\n")
    params = inspect.signature(run).parameters
    assert list(params) == ["circuit", "shots", "seed", "precision", "backend", "max_bond_dim"]
    assert [p.default for p in params.values()][1:] == [1024, None, "f64", "statevector", 64]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


def test_run_leaves_the_circuit_unchanged(bell):
    bell.global_phase = 0.5
    before = bell.instructions()
    run(bell, 10, seed=1)
    run(bell, 10, seed=1, backend="density_matrix")
    assert bell.instructions() == before
    assert bell.global_phase == 0.5


# ---------------------------------------------------------------------------
# Fatal internal errors.


def test_zero_qubit_run_is_a_panic_that_except_exception_does_not_catch(bell):
    caught_by_exception = False
    with pytest.raises(PanicException) as info:
        try:
            run(Circuit(0), 10)
        except Exception:
            caught_by_exception = True
    assert not caught_by_exception
    assert info.value.args == ("qubit 수는 1 이상이어야 합니다",)
    assert velmora.trevik_python.PanicException is PanicException
    # The module stays usable on the same thread.
    assert sum(run(bell, 10, seed=1).counts().values()) == 10


def test_zero_bond_limit_on_other_backends_is_a_panic(bell):
    with pytest.raises(PanicException, match=exact("max_bond_dim must be >= 1")):
        run(bell, max_bond_dim=0)


# ---------------------------------------------------------------------------
# Classical control built through the Circuit methods.


def run_counts(qc, shots=64, backend="statevector"):
    return run(qc, shots, seed=9, backend=backend).counts()


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
def test_c_if_last_condition(backend):
    qc = Circuit(2)
    qc.x(0)
    qc.measure(0, 0)
    qc.x(1)
    qc.c_if_last([0], 1)
    qc.measure(1, 1)
    assert run_counts(qc, backend=backend) == {"11": 64}
    qc.x(1)
    qc.c_if_last([0], 0)  # never holds
    qc.measure(1, 1)
    assert run_counts(qc, backend=backend) == {"11": 64}


@pytest.mark.parametrize("value,expected", [(1, "10"), (0, "01")])
def test_if_else_blocks(value, expected):
    then_branch = Circuit(2)
    then_branch.x(1)
    else_branch = Circuit(2)
    else_branch.x(0)
    qc = Circuit(2)
    qc.x(0)
    qc.measure(0, 0)
    qc.reset(0)
    qc.add_if_else([0], value, then_branch, else_branch)
    qc.measure(0, 0)
    qc.measure(1, 1)
    assert run_counts(qc) == {expected: 64}


def test_for_loop_copies_its_body():
    body = Circuit(1)
    body.x(0)
    qc = Circuit(1)
    qc.add_for_loop(3, body)
    body.x(0)  # later changes to the body do not reach the copy
    qc.measure(0, 0)
    assert run_counts(qc) == {"1": 64}


def test_while_loop_repeats_until_the_condition_fails():
    body = Circuit(1)
    body.h(0)
    body.measure(0, 0)
    qc = Circuit(1)
    qc.add_while_loop([0], 0, body, 200)
    assert run_counts(qc) == {"1": 64}


@pytest.mark.parametrize("outcome,expected", [(0, "100"), (1, "010")])
def test_switch_picks_the_case_or_the_default(outcome, expected):
    case0 = Circuit(3)
    case0.x(2)
    case1 = Circuit(3)
    case1.x(1)
    default = Circuit(3)
    default.x(0)
    qc = Circuit(3)
    if outcome:
        qc.x(0)
    qc.measure(0, 0)
    qc.reset(0)
    qc.add_switch([0], [(None, default), (0, case0), (1, case1)])
    for q in range(3):
        qc.measure(q, q)
    assert run_counts(qc) == {expected: 64}


def test_measure_into_a_high_classical_bit_widens_the_keys():
    qc = Circuit(1)
    qc.x(0)
    qc.measure(0, 7)
    assert run_counts(qc) == {"10000000": 64}


# ---------------------------------------------------------------------------
# Threads: the lock is released during a run, and borrows keep concurrent
# modification out.


def slow_circuit():
    # Noise forces the per-shot path, so a run lasts about shots x gates.
    # Ten qubits stay below the size where kernels use the thread pool.
    qc = Circuit(10)
    for _ in range(10):
        for q in range(10):
            qc.h(q)
        for q in range(9):
            qc.cx(q, q + 1)
    qc.add_noise(NoiseChannel.bit_flip(0.1), 0)
    qc.measure_all()
    return qc


def shots_for(qc, seconds):
    start = time.perf_counter()
    run(qc, 50, seed=1)
    per_shot = (time.perf_counter() - start) / 50
    return max(50, int(seconds / per_shot))


def test_other_threads_run_during_a_simulation():
    qc = slow_circuit()
    shots = shots_for(qc, 0.4)
    span = {}

    def worker():
        span["start"] = time.perf_counter()
        run(qc, shots, seed=1)
        span["end"] = time.perf_counter()

    thread = threading.Thread(target=worker)
    thread.start()
    ticks = []
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    duration = span["end"] - span["start"]
    during = [t for t in ticks if span["start"] <= t <= span["end"]]
    assert duration > 0.05
    assert during, "the main thread never ran during the simulation"
    gaps = [b - a for a, b in zip([span["start"]] + during, during + [span["end"]])]
    # Holding the lock for the run would stall this thread for all of it.
    assert max(gaps) < duration / 2


def test_modifying_a_circuit_during_its_run_is_a_borrow_error():
    qc = slow_circuit()
    shots = shots_for(qc, 0.4)
    started = threading.Event()
    done = threading.Event()
    result = {}

    def worker():
        started.set()
        result["counts"] = run(qc, shots, seed=4).counts()
        done.set()

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    errors = []
    while not done.is_set() and not errors:
        try:
            qc.global_phase = 0.0
        except RuntimeError as e:
            errors.append(str(e))
    thread.join()
    assert errors == ["Already borrowed"]
    assert sum(result["counts"].values()) == shots
    qc.global_phase = 0.25  # released when the run returned
    assert qc.global_phase == 0.25


def test_concurrent_runs_of_one_circuit(bell):
    results = [None] * 4

    def worker(i):
        results[i] = run(bell, 500, seed=21, backend="statevector" if i % 2 else "density_matrix").counts()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[1] == results[3] == run(bell, 500, seed=21).counts()
    assert results[0] == results[2]
