"""Noise models: channels attached to gates (on every qubit or on chosen operands) and readout errors.

A ``NoiseModel`` is built once and handed to ``velmora.run(..., noise_model=nm)``. The run
inserts the channels into a private copy of the circuit (after each matching gate or reset,
before each matching measurement); the caller's circuit is not changed. Readout errors flip
recorded bits with draws derived from the run's seed, so seeded runs stay reproducible.

The JSON form (``NoiseModel.from_json`` / ``to_json``, and the command line's
``--noise-model FILE``)::

    {"errors": [{"channel": "depolarizing", "params": {"p": 0.01}, "gates": ["h", "x"]},
                {"channel": "two_qubit_depolarizing", "params": {"p": 0.02}, "gates": ["cx"],
                 "qubits": [0, 1]},
                {"channel": "kraus", "params": {"operators": [[[[1, 0], [0, 0]], [[0, 0], [1, 0]]]]},
                 "gates": ["h"]}],
     "readout": [{"p0_given_1": 0.02, "p1_given_0": 0.01, "qubits": [0]}]}

``channel`` names a ``NoiseChannel`` constructor (bit_flip, phase_flip, depolarizing,
amplitude_damping, pauli, two_qubit_depolarizing, thermal_relaxation, kraus) and ``params``
its keyword arguments; Kraus operators are nested lists of [re, im] pairs. ``qubits`` is
optional: without it a rule applies on every qubit (and a readout error to every qubit).
docs/noise.md describes the placement rules, the readout semantics and this form in full.
"""

from __future__ import annotations

import json
import re
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

from .trevik_python import NoiseChannel

# Gate names of the Circuit builders and the number of qubits each acts on.
GATE_ARITY: Dict[str, int] = {
    **{g: 1 for g in ("h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id", "rx", "ry", "rz", "p",
                      "u2", "u")},
    **{g: 2 for g in ("cx", "cz", "cy", "ch", "crx", "cry", "crz", "cp", "cu3", "cu", "swap")},
    **{g: 3 for g in ("ccx", "cswap")},
    # Errors on measurements come before them; errors on resets after.
    "measure": 1,
    "reset": 1,
}

_CONSTRUCTORS = ("bit_flip", "phase_flip", "depolarizing", "amplitude_damping", "pauli",
                 "two_qubit_depolarizing", "thermal_relaxation", "kraus")


def _gate_list(gates: Union[str, Iterable[str]]) -> Tuple[str, ...]:
    names = (gates,) if isinstance(gates, str) else tuple(gates)
    if not names:
        raise ValueError("NoiseModel: the gate list is empty")
    for name in names:
        if not isinstance(name, str) or name not in GATE_ARITY:
            raise ValueError(f"NoiseModel: unknown gate {name!r}; known: {', '.join(GATE_ARITY)}")
    return names


def _check_channel(channel) -> None:
    if not isinstance(channel, NoiseChannel):
        raise TypeError(f"NoiseModel: expected a NoiseChannel, got {type(channel).__name__}")


def _check_probability(name: str, value: float) -> float:
    value = float(value)
    if not (0.0 <= value <= 1.0):
        raise ValueError(f"add_readout_error: {name} must be in [0, 1], got {value!r}")
    return value


class NoiseModel:
    """Channels attached to gates and per-qubit readout errors, applied by ``velmora.run`` at run time."""

    def __init__(self) -> None:
        self._rules: List[Tuple[NoiseChannel, Tuple[str, ...], Optional[Tuple[int, ...]]]] = []
        self._readout: Dict[Optional[int], Tuple[float, float]] = {}

    # -- building -----------------------------------------------------------------------
    def add_all_qubit_error(self, channel: NoiseChannel, gates: Union[str, Iterable[str]]) -> "NoiseModel":
        """``channel`` after every listed gate, on any qubits. A one-qubit channel acts on each of the
        gate's qubits; a two-qubit channel needs two-qubit gates and acts on their two operands."""
        _check_channel(channel)
        names = _gate_list(gates)
        for name in names:
            if channel.num_qubits == 2 and GATE_ARITY[name] != 2:
                raise ValueError(f"NoiseModel: a two-qubit channel cannot follow {name!r}, which acts on "
                                 f"{GATE_ARITY[name]} qubit(s)")
        self._rules.append((channel, names, None))
        return self

    def add_error(self, channel: NoiseChannel, gates: Union[str, Iterable[str]],
                  qubits: Sequence[int]) -> "NoiseModel":
        """``channel`` after the listed gates only where their operands are exactly ``qubits`` (in order).
        Where such a local error matches, the all-qubit errors for that instruction are not applied."""
        _check_channel(channel)
        names = _gate_list(gates)
        qubits = tuple(int(q) for q in qubits)
        if any(q < 0 for q in qubits) or len(set(qubits)) != len(qubits):
            raise ValueError(f"NoiseModel: qubits must be distinct non-negative indices, got {list(qubits)}")
        for name in names:
            if GATE_ARITY[name] != len(qubits):
                raise ValueError(f"NoiseModel: {name!r} acts on {GATE_ARITY[name]} qubit(s), got qubits "
                                 f"{list(qubits)}")
        if channel.num_qubits == 2 and len(qubits) != 2:
            raise ValueError(f"NoiseModel: a two-qubit channel needs two qubits, got {list(qubits)}")
        self._rules.append((channel, names, qubits))
        return self

    def add_readout_error(self, p0_given_1: float, p1_given_0: float,
                          qubits: Optional[Sequence[int]] = None) -> "NoiseModel":
        """Reading 0 from a 1 with probability ``p0_given_1`` and 1 from a 0 with ``p1_given_0``, on the
        listed qubits or (``qubits=None``) on every qubit without an error of its own."""
        pair = (_check_probability("p0_given_1", p0_given_1), _check_probability("p1_given_0", p1_given_0))
        if qubits is None:
            self._readout[None] = pair
        else:
            for q in qubits:
                if int(q) < 0:
                    raise ValueError(f"add_readout_error: qubit must be non-negative, got {q}")
                self._readout[int(q)] = pair
        return self

    # -- reading ------------------------------------------------------------------------
    @property
    def is_empty(self) -> bool:
        return not self._rules and not self._readout

    def rules(self) -> List[Tuple[NoiseChannel, Tuple[str, ...], Optional[Tuple[int, ...]]]]:
        """(channel, gate names, qubits or None) in the order they were added."""
        return list(self._rules)

    def readout_errors(self, n_qubits: int) -> List[Optional[Tuple[float, float]]]:
        """Per qubit of an ``n_qubits`` circuit: (p0_given_1, p1_given_0) or None."""
        default = self._readout.get(None)
        return [self._readout.get(q, default) for q in range(n_qubits)]

    def apply_to(self, circuit):
        """A new circuit with this model's channels inserted (control-flow bodies included), as a run
        would simulate it; ``circuit`` is not changed. Readout errors act on recorded bits and are not
        part of a circuit."""
        return circuit._with_noise(self.rules())

    def __repr__(self) -> str:
        parts = []
        for channel, gates, qubits in self._rules:
            where = "all qubits" if qubits is None else f"qubits {list(qubits)}"
            parts.append(f"{channel!r} after {', '.join(gates)} on {where}")
        for q, (p01, p10) in self._readout.items():
            where = "every qubit" if q is None else f"qubit {q}"
            parts.append(f"readout(p0_given_1={p01}, p1_given_0={p10}) on {where}")
        return "NoiseModel(" + "; ".join(parts) + ")"

    # -- JSON -----------------------------------------------------------------------------
    def to_dict(self) -> dict:
        errors = []
        for channel, gates, qubits in self._rules:
            entry = _channel_to_dict(channel)
            entry["gates"] = list(gates)
            if qubits is not None:
                entry["qubits"] = list(qubits)
            errors.append(entry)
        readout = []
        for q, (p01, p10) in self._readout.items():
            entry = {"p0_given_1": p01, "p1_given_0": p10}
            if q is not None:
                entry["qubits"] = [q]
            readout.append(entry)
        return {"errors": errors, "readout": readout}

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=2)

    @classmethod
    def from_dict(cls, data: dict) -> "NoiseModel":
        if not isinstance(data, dict):
            raise ValueError("noise model: expected a JSON object with 'errors' and/or 'readout'")
        unknown = set(data) - {"errors", "readout"}
        if unknown:
            raise ValueError(f"noise model: unknown key(s) {sorted(unknown)}")
        model = cls()
        for i, entry in enumerate(data.get("errors", [])):
            try:
                channel = _channel_from_dict(entry)
                if entry.get("qubits") is None:
                    model.add_all_qubit_error(channel, entry["gates"])
                else:
                    model.add_error(channel, entry["gates"], entry["qubits"])
            except (KeyError, TypeError) as e:
                raise ValueError(f"noise model: errors[{i}] is malformed ({e})") from None
        for i, entry in enumerate(data.get("readout", [])):
            try:
                model.add_readout_error(entry["p0_given_1"], entry["p1_given_0"], entry.get("qubits"))
            except (KeyError, TypeError) as e:
                raise ValueError(f"noise model: readout[{i}] is malformed ({e})") from None
        return model

    @classmethod
    def from_json(cls, text: str) -> "NoiseModel":
        try:
            data = json.loads(text)
        except json.JSONDecodeError as e:
            raise ValueError(f"noise model: not valid JSON ({e})") from None
        return cls.from_dict(data)


def run_arguments(noise_model: Optional[NoiseModel], n_qubits: int):
    """(rules, readout) as the engine takes them for a run of ``n_qubits`` qubits; (None, None) without a model."""
    if noise_model is None:
        return None, None
    if not isinstance(noise_model, NoiseModel):
        raise TypeError(f"noise_model must be a velmora.NoiseModel, got {type(noise_model).__name__}")
    return noise_model.rules(), (noise_model.readout_errors(n_qubits) if n_qubits > 0 else None)


_CALL = re.compile(r"^NoiseChannel\.(\w+)\((.*)\)$")


def _channel_to_dict(channel: NoiseChannel) -> dict:
    name, args = _CALL.match(repr(channel)).groups()
    if name == "kraus":
        ops = [[[[z.real, z.imag] for z in row] for row in op] for op in channel.kraus_operators()]
        return {"channel": "kraus", "params": {"operators": ops}}
    params = {}
    for part in args.split(", "):
        key, value = part.split("=")
        params[key] = float(value)
    return {"channel": name, "params": params}


def _channel_from_dict(entry: dict) -> NoiseChannel:
    name = entry["channel"]
    if name not in _CONSTRUCTORS:
        raise ValueError(f"noise model: unknown channel {name!r}; known: {', '.join(_CONSTRUCTORS)}")
    params = dict(entry.get("params", {}))
    if name == "kraus":
        ops = [[[complex(re_im[0], re_im[1]) for re_im in row] for row in op] for op in params["operators"]]
        return NoiseChannel.kraus(ops)
    for key, value in params.items():
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise ValueError(f"noise model: parameter {key!r} of {name} must be a number")
    return getattr(NoiseChannel, name)(**params)
