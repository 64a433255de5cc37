import inspect

import pytest

from velmora import Circuit, NoiseChannel, run
from helpers import exact


CONSTRUCTORS = [
    # name, parameter name, docstring sentence
    ("bit_flip", "p", "Bit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1]."),
    ("phase_flip", "p", "Phase-flip 채널: 확률 `p` 로 Z 게이트 적용. p ∈ [0, 1]."),
    ("depolarizing", "p", "Depolarizing 채널: 확률 `p` 로 {X, Y, Z} 균등 적용. p ∈ [0, 1]."),
    ("amplitude_damping", "gamma", "Amplitude-damping 채널: T1 (에너지 손실) 모델. γ ∈ [0, 1]."),
]
IDS = [c[0] for c in CONSTRUCTORS]


@pytest.mark.parametrize("name,param,doc", CONSTRUCTORS, ids=IDS)
@pytest.mark.parametrize(
    "value,text",
    [(0.1, "0.1"), (0, "0"), (1, "1"), (1.0, "1"), (-0.0, "-0"), (1e-10, "0.0000000001"), (0.25, "0.25")],
)
def test_accepted_values_and_repr(name, param, doc, value, text):
    ctor = getattr(NoiseChannel, name)
    channel = ctor(value)
    assert type(channel) is NoiseChannel
    assert repr(channel) == f"NoiseChannel.{name}({param}={text})"
    assert repr(ctor(**{param: value})) == repr(channel)


@pytest.mark.parametrize("name,param,doc", CONSTRUCTORS, ids=IDS)
@pytest.mark.parametrize(
    "value,text",
    [(1.5, "1.5"), (-0.25, "-0.25"), (float("nan"), "NaN"), (float("inf"), "inf"), (-1e-300, "-" + "0." + "0" * 299 + "1")],
)
def test_out_of_range_message(name, param, doc, value, text):
    with pytest.raises(ValueError, match=exact(f"{name}: {param} must be in [0, 1], got {text}")):
        getattr(NoiseChannel, name)(value)


@pytest.mark.parametrize("name,param,doc", CONSTRUCTORS, ids=IDS)
def test_signature_and_docstring(name, param, doc):
    ctor = getattr(NoiseChannel, name)
    assert ctor.__text_signature__ == f"({param})"
    assert ctor.__doc__ == doc
    assert str(inspect.signature(ctor)) == f"({param})"
    assert isinstance(inspect.getattr_static(NoiseChannel, name), staticmethod)


@pytest.mark.parametrize("name,param,doc", CONSTRUCTORS, ids=IDS)
def test_argument_conversion(name, param, doc):
    ctor = getattr(NoiseChannel, name)
    with pytest.raises(TypeError, match=exact(f"argument '{param}': must be real number, not str")):
        ctor("0.1")
    with pytest.raises(TypeError, match=exact(f"NoiseChannel.{name}() missing 1 required positional argument: '{param}'")):
        ctor()
    with pytest.raises(TypeError, match=exact(f"NoiseChannel.{name}() got an unexpected keyword argument 'q'")):
        ctor(q=0.1)
    with pytest.raises(OverflowError):
        ctor(10**400)


def test_class_cannot_be_called_and_instances_are_read_only():
    with pytest.raises(TypeError, match=exact("No constructor defined for NoiseChannel")):
        NoiseChannel()
    with pytest.raises(TypeError, match=exact("No constructor defined for NoiseChannel")):
        NoiseChannel(0.1)
    channel = NoiseChannel.bit_flip(0.5)
    with pytest.raises(AttributeError):
        channel.p = 0.1
    assert repr(channel) == "NoiseChannel.bit_flip(p=0.5)"


def test_class_docstring():
    assert NoiseChannel.__doc__.startswith("단일 큐비트 노이즈 채널을 표현하는 Python 클래스 (v0.4).\n")
    assert "velmora.NoiseModel" in NoiseChannel.__doc__


def test_one_instance_serves_many_circuits():
    flip = NoiseChannel.bit_flip(1.0)
    a = Circuit(1)
    b = Circuit(2)
    a.add_noise(flip, 0)
    b.add_noise(flip, 1)
    b.add_noise(channel=flip, qubit=0)
    a.measure_all()
    b.measure_all()
    # p = 1 flips every shot, deterministically.
    assert run(a, 20, seed=1).counts() == {"1": 20}
    assert run(b, 20, seed=1).counts() == {"11": 20}
    assert repr(flip) == "NoiseChannel.bit_flip(p=1)"
