"""Gradients of expectation values with respect to circuit parameters."""

from __future__ import annotations

from typing import Dict, Mapping, Tuple

__all__ = ["gradient", "value_and_gradient"]

_METHODS = ("adjoint", "parameter-shift")


def value_and_gradient(circuit, observable, values: Mapping, *,
                       method: str = "adjoint") -> Tuple[float, Dict[str, float]]:
    """(<O>, {name: d<O>/d name}) at ``values`` from the same passes; see ``gradient``."""
    if method not in _METHODS:
        raise ValueError(f"gradient: method must be 'adjoint' or 'parameter-shift', got {method!r}")
    from .observables import as_observable

    obs = as_observable(observable)
    names = [p.name for p in circuit.parameters]
    given = {getattr(k, "name", k): v for k, v in values.items()}
    missing = [n for n in names if n not in given]
    if missing:
        raise ValueError(f"gradient: no value for parameters {', '.join(missing)}")
    extra = [n for n in given if n not in names]
    if extra:
        raise ValueError(f"gradient: the circuit has no parameter {', '.join(map(repr, extra))}")
    value, grads = circuit._gradient(obs, names, [float(given[n]) for n in names], method)
    return value, dict(zip(names, grads))


def gradient(circuit, observable, values: Mapping, *, method: str = "adjoint") -> Dict[str, float]:
    """d<O>/d(theta) for every parameter of ``circuit`` at ``values``, as {name: derivative}.

    ``observable`` is any form ``velmora.Observable`` accepts; ``values`` maps every parameter
    (name or ``Parameter``) to a number. ``method="adjoint"`` (default) does one forward and
    one backward pass on the 64-bit state vector, holding two or three states;
    ``method="parameter-shift"`` evaluates exact shift rules (two runs per angle, four for
    controlled rotations) as a cross-check. The circuit may hold gates and measurements
    (ignored: the expectation is taken on the state before them).
    """
    return value_and_gradient(circuit, observable, values, method=method)[1]
