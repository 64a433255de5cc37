"""Pauli observables: weighted Pauli strings and real sums of them.

Bit order: the rightmost letter of a Pauli string acts on qubit 0, exactly as the
rightmost character of a count key is qubit (or classical bit) 0. On three qubits
``"ZII"`` is Z on qubit 2 and ``"IIZ"`` is Z on qubit 0; after ``x(0)`` the count key
is ``"001"``, ``<IIZ> = -1`` and ``<ZII> = +1``.

Accepted forms wherever an observable is expected (``SimulationResult.expectation``,
``velmora.run(..., observables=[...])``, ``velmora.gradient``):

* a Pauli string of the letters I, X, Y, Z: ``"ZZI"``;
* a sparse mapping ``{qubit: letter}``: ``{0: "Z", 5: "X"}`` (any number of qubits);
* a list of ``(string or mapping, coefficient)`` pairs: ``[("ZZ", 0.5), ({0: "X"}, -0.2)]``;
* a ``Pauli`` or an ``Observable``, which also add and scale: ``0.5 * Pauli("ZZ") + Pauli("XX")``.

Coefficients are real, so every observable is Hermitian and its values are real.
"""

from __future__ import annotations

import numbers
from typing import Iterable, Mapping, Tuple, Union

__all__ = ["Pauli", "Observable"]

_LETTERS = "IXYZ"

# One term: (coefficient, ((qubit, letter), ...)) with ascending qubits and no "I".
Term = Tuple[float, Tuple[Tuple[int, str], ...]]


def _coefficient(value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        if isinstance(value, numbers.Complex):
            raise ValueError(f"observable coefficients must be real, got {value!r}")
        raise TypeError(f"observable coefficient must be a real number, got {type(value).__name__}")
    out = float(value)
    if out != out or out in (float("inf"), float("-inf")):
        raise ValueError(f"observable coefficients must be finite, got {value!r}")
    return out


def _factors_from_string(text: str) -> Tuple[Tuple[int, str], ...]:
    if not text:
        raise ValueError("a Pauli string needs at least one letter (use \"I\" for the identity)")
    bad = sorted(set(text) - set(_LETTERS))
    if bad:
        raise ValueError(f"Pauli string {text!r} has letters other than I, X, Y, Z: {''.join(bad)!r}")
    n = len(text)
    return tuple((n - 1 - pos, letter) for pos, letter in reversed(list(enumerate(text))) if letter != "I")


def _factors_from_mapping(mapping: Mapping) -> Tuple[Tuple[int, str], ...]:
    factors = []
    for qubit, letter in mapping.items():
        if isinstance(qubit, bool) or not isinstance(qubit, numbers.Integral):
            raise TypeError(f"Pauli mapping keys must be qubit indices (int), got {type(qubit).__name__}")
        if qubit < 0:
            raise ValueError(f"Pauli mapping has a negative qubit index {qubit}")
        if not isinstance(letter, str) or letter not in _LETTERS or len(letter) != 1:
            raise ValueError(f"Pauli mapping letter for qubit {qubit} must be one of I, X, Y, Z, got {letter!r}")
        if letter != "I":
            factors.append((int(qubit), letter))
    return tuple(sorted(factors))


class Pauli:
    """One Pauli string with a real coefficient: ``Pauli("ZZI")``, ``Pauli({0: "Z", 7: "X"}, 0.5)``."""

    __slots__ = ("factors", "coeff")

    def __init__(self, spec: Union[str, Mapping[int, str]], coeff: float = 1.0):
        if isinstance(spec, str):
            self.factors = _factors_from_string(spec)
        elif isinstance(spec, Mapping):
            self.factors = _factors_from_mapping(spec)
        else:
            raise TypeError(f"Pauli expects a string such as \"ZZI\" or a mapping {{qubit: letter}}, "
                            f"got {type(spec).__name__}")
        self.coeff = _coefficient(coeff)

    @property
    def num_qubits(self) -> int:
        """One past the highest qubit the string acts on (0 for the identity)."""
        return self.factors[-1][0] + 1 if self.factors else 0

    def label(self, num_qubits: int = None) -> str:
        """The string form, rightmost letter on qubit 0."""
        width = self.num_qubits if num_qubits is None else num_qubits
        letters = ["I"] * max(width, 1)
        for q, letter in self.factors:
            letters[len(letters) - 1 - q] = letter
        return "".join(letters)

    def _terms(self) -> Tuple[Term, ...]:
        return ((self.coeff, self.factors),)

    def __add__(self, other):
        return Observable(self) + other

    __radd__ = __add__

    def __sub__(self, other):
        return Observable(self) - other

    def __rsub__(self, other):
        return Observable(other) - Observable(self)

    def __mul__(self, scalar):
        return Pauli(dict(self.factors), self.coeff * _coefficient(scalar))

    __rmul__ = __mul__

    def __neg__(self):
        return self * -1.0

    def __eq__(self, other):
        return isinstance(other, Pauli) and self.factors == other.factors and self.coeff == other.coeff

    def __hash__(self):
        return hash((self.factors, self.coeff))

    def __repr__(self):
        return f"Pauli({self.label()!r}, {self.coeff!r})" if self.coeff != 1.0 else f"Pauli({self.label()!r})"


class Observable:
    """A real linear combination of Pauli strings.

    ``Observable("ZZ")``, ``Observable([("ZZ", 0.5), ("XX", 0.5)])``, ``Observable({0: "Z"})``,
    or sums and scalings of ``Pauli``/``Observable`` values. Terms are kept as given (equal
    strings are not merged, so the evaluation order is the one written).
    """

    __slots__ = ("terms",)

    def __init__(self, spec=None):
        self.terms: Tuple[Term, ...] = _canonical_terms(spec) if spec is not None else ()

    @property
    def num_qubits(self) -> int:
        """One past the highest qubit any term acts on."""
        return max((f[-1][0] + 1 for _, f in self.terms if f), default=0)

    def _terms(self) -> Tuple[Term, ...]:
        return self.terms

    def __add__(self, other):
        out = Observable()
        out.terms = self.terms + _canonical_terms(other)
        return out

    __radd__ = __add__

    def __sub__(self, other):
        return self + (-1.0) * Observable(other)

    def __rsub__(self, other):
        return Observable(other) - self

    def __mul__(self, scalar):
        c = _coefficient(scalar)
        out = Observable()
        out.terms = tuple((coeff * c, f) for coeff, f in self.terms)
        return out

    __rmul__ = __mul__

    def __neg__(self):
        return self * -1.0

    def __repr__(self):
        width = self.num_qubits
        parts = ", ".join(f"({Pauli(dict(f)).label(width)!r}, {c!r})" for c, f in self.terms)
        return f"Observable([{parts}])"


def _canonical_terms(obj) -> Tuple[Term, ...]:
    """Every accepted observable form as ((coeff, ((qubit, letter), ...)), ...)."""
    if isinstance(obj, (Pauli, Observable)):
        return obj._terms()
    if isinstance(obj, str):
        return ((1.0, _factors_from_string(obj)),)
    if isinstance(obj, Mapping):
        return ((1.0, _factors_from_mapping(obj)),)
    if isinstance(obj, (list, tuple)):
        terms = []
        for item in obj:
            if isinstance(item, Pauli):
                terms.append((item.coeff, item.factors))
                continue
            if not isinstance(item, (list, tuple)) or len(item) != 2:
                raise TypeError("an observable list holds (Pauli string, coefficient) pairs, got "
                                f"{item!r}")
            spec, coeff = item
            terms.append((_coefficient(coeff) * (spec.coeff if isinstance(spec, Pauli) else 1.0),
                          Pauli(spec).factors if not isinstance(spec, Pauli) else spec.factors))
        if not terms:
            raise ValueError("an observable needs at least one term")
        return tuple(terms)
    raise TypeError("an observable is a Pauli string such as \"ZZI\", a mapping {qubit: letter}, a list of "
                    f"(string, coefficient) pairs, a Pauli or an Observable; got {type(obj).__name__}")


def as_observable(obj) -> Observable:
    """``obj`` as an Observable (returned unchanged when it already is one)."""
    return obj if isinstance(obj, Observable) else Observable(obj)


def _iter_observables(observables: Iterable) -> list:
    if isinstance(observables, (str, Mapping, Pauli, Observable)):
        raise TypeError("observables= takes a list of observables, e.g. observables=[\"ZZ\", \"XX\"]")
    return [as_observable(o) for o in observables]
