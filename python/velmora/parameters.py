"""Circuit parameters: named angles and affine expressions of them.

``theta = Parameter("theta")`` stands for a number given later. Every angle argument
of the ``Circuit`` builders takes a parameter or an affine expression of parameters
(``2*theta + 0.1``, ``theta - phi/2``); ``Circuit.parameters`` lists them in order of
first use and ``Circuit.bind({"theta": 0.3})`` (or ``{theta: 0.3}``) returns a bound
copy. Parameters are identified by name: two ``Parameter("theta")`` are the same
parameter. Only affine expressions are accepted, so products of parameters or
functions of them raise ``TypeError``.
"""

from __future__ import annotations

import keyword
import numbers
from typing import Dict, Mapping, Tuple

__all__ = ["Parameter", "ParameterExpression"]

# Names an OpenQASM 3 program could not declare as an input.
_RESERVED = frozenset({
    "pi", "euler", "tau", "input", "output", "float", "int", "uint", "bit", "bool", "qubit", "qreg", "creg",
    "gate", "measure", "reset", "barrier", "if", "else", "for", "while", "in", "switch", "case", "default",
    "include", "angle", "complex", "const", "let", "def", "return", "break", "continue", "end", "sin", "cos",
    "tan", "exp", "ln", "sqrt", "arcsin", "arccos", "arctan", "gphase", "ctrl", "negctrl", "inv", "pow", "U", "CX",
    "opaque", "box", "delay", "stretch", "duration", "durationof", "extern", "array", "void", "mutable",
    "readonly", "OPENQASM",
})


def _number(value):
    """value as a float when it is a real number (not a bool), else None."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    return float(value)


def _fmt(x: float) -> str:
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


class ParameterExpression:
    """constant + sum of coefficient * parameter."""

    __slots__ = ("_constant", "_terms")

    def __init__(self, constant: float = 0.0, terms: Mapping[str, float] = None):
        self._constant = float(constant)
        self._terms: Dict[str, float] = {k: float(v) for k, v in (terms or {}).items() if v != 0.0}

    # -- reading ---------------------------------------------------------------
    @property
    def parameters(self) -> Tuple["Parameter", ...]:
        """The parameters the expression depends on, in order of appearance."""
        return tuple(Parameter(name) for name in self._terms)

    def _affine(self) -> Tuple[float, Tuple[Tuple[str, float], ...]]:
        """(constant, ((name, coefficient), ...)): the form the circuit stores."""
        return self._constant, tuple(self._terms.items())

    def bind(self, values: Mapping) -> "ParameterExpression | float":
        """Substitutes the given parameters; a float when none is left."""
        named = {getattr(k, "name", k): v for k, v in values.items()}
        constant = self._constant
        terms = {}
        for name, coeff in self._terms.items():
            if name in named:
                constant += coeff * float(named[name])
            else:
                terms[name] = coeff
        return ParameterExpression(constant, terms) if terms else constant

    # -- arithmetic ------------------------------------------------------------
    def _combine(self, other, sign: float):
        if isinstance(other, ParameterExpression):
            terms = dict(self._terms)
            for name, coeff in other._terms.items():
                terms[name] = terms.get(name, 0.0) + sign * coeff
            return ParameterExpression(self._constant + sign * other._constant, terms)
        c = _number(other)
        if c is None:
            return NotImplemented
        return ParameterExpression(self._constant + sign * c, self._terms)

    def __add__(self, other):
        return self._combine(other, 1.0)

    __radd__ = __add__

    def __sub__(self, other):
        return self._combine(other, -1.0)

    def __rsub__(self, other):
        return (-self)._combine(other, 1.0)

    def _scale(self, c: float):
        return ParameterExpression(self._constant * c, {k: v * c for k, v in self._terms.items()})

    def __mul__(self, other):
        if isinstance(other, ParameterExpression):
            raise TypeError(f"parameter expressions are affine: cannot multiply ({self}) by ({other})")
        c = _number(other)
        return NotImplemented if c is None else self._scale(c)

    __rmul__ = __mul__

    def __truediv__(self, other):
        if isinstance(other, ParameterExpression):
            raise TypeError(f"parameter expressions are affine: cannot divide ({self}) by ({other})")
        c = _number(other)
        if c is None:
            return NotImplemented
        if c == 0.0:
            raise ZeroDivisionError("division of a parameter expression by zero")
        return self._scale(1.0 / c)

    def __rtruediv__(self, other):
        raise TypeError(f"parameter expressions are affine: cannot divide by ({self})")

    def __neg__(self):
        return self._scale(-1.0)

    def __pos__(self):
        return self

    # -- comparison and text ---------------------------------------------------
    def __eq__(self, other):
        if isinstance(other, ParameterExpression):
            return self._constant == other._constant and self._terms == other._terms
        c = _number(other)
        return not self._terms and c is not None and c == self._constant

    def __hash__(self):
        return hash((self._constant, tuple(sorted(self._terms.items()))))

    def __str__(self):
        parts = []
        for name, coeff in self._terms.items():
            mag = abs(coeff)
            text = name if mag == 1.0 else f"{_fmt(mag)}*{name}"
            parts.append(("-" if coeff < 0 else "") + text if not parts else (" - " if coeff < 0 else " + ") + text)
        if not parts:
            return _fmt(self._constant)
        if self._constant != 0.0:
            parts.append((" - " if self._constant < 0 else " + ") + _fmt(abs(self._constant)))
        return "".join(parts)

    def __repr__(self):
        return f"ParameterExpression({str(self)!r})"


class Parameter(ParameterExpression):
    """A named circuit parameter: ``Parameter("theta")``."""

    __slots__ = ()

    def __init__(self, name: str):
        if not isinstance(name, str):
            raise TypeError(f"Parameter name must be a str, got {type(name).__name__}")
        if not (name.isascii() and name.isidentifier()) or keyword.iskeyword(name) or name in _RESERVED:
            raise ValueError(f"Parameter name {name!r} must be an ASCII identifier that is not an OpenQASM "
                             "keyword or constant")
        super().__init__(0.0, {name: 1.0})

    @property
    def name(self) -> str:
        return next(iter(self._terms))

    def __eq__(self, other):
        return ParameterExpression.__eq__(self, other)

    def __hash__(self):
        return hash(("velmora.Parameter", self.name))

    def __repr__(self):
        return f"Parameter({self.name!r})"


def _from_affine(constant: float, terms) -> ParameterExpression:
    """The expression for a stored form (used when reading circuits back)."""
    if len(terms) == 1 and constant == 0.0 and terms[0][1] == 1.0:
        return Parameter(terms[0][0])
    return ParameterExpression(constant, dict(terms))
