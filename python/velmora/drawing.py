"""Text diagrams of circuits, in the style of Qiskit's text drawer.

One wire per qubit (three text rows each), one classical register line ``c: n/`` when the
circuit has classical bits. Operations are packed into layers: an operation goes into the
first layer after every layer that already uses one of the wires it spans. Control-flow
blocks are drawn as labelled brackets around their bodies (``If c[0]==1`` ... ``End``).
"""

from __future__ import annotations

import math
from typing import Dict, List, Optional, Sequence, Tuple

_LABELS = {
    "h": "H", "x": "X", "y": "Y", "z": "Z", "s": "S", "sdg": "Sdg", "t": "T", "tdg": "Tdg",
    "sx": "√X", "sxdg": "√Xdg", "id": "I", "rx": "Rx", "ry": "Ry", "rz": "Rz", "p": "P", "u2": "U2",
    "u": "U", "cx": "X", "cy": "Y", "ch": "H", "crx": "Rx", "cry": "Ry", "crz": "Rz", "cp": "P",
    "cu3": "U3", "cu": "U", "ccx": "X",
}


def _angle(value: float) -> str:
    """0.5 -> '0.5', pi/2 -> 'π/2', -3pi/4 -> '-3π/4'."""
    if value != 0 and math.isfinite(value):
        for den in (1, 2, 3, 4, 6, 8):
            num = value * den / math.pi
            if abs(num - round(num)) < 1e-9 and round(num) != 0:
                n = int(round(num))
                head = {1: "", -1: "-"}.get(n, str(n))
                return f"{head}π" if den == 1 else f"{head}π/{den}"
    return f"{value:.4g}"


def _gate_label(name: str, params: Sequence[float]) -> str:
    label = _LABELS.get(name, name)
    if params:
        label += "(" + ",".join(_angle(p) for p in params) + ")"
    return label


class _Element:
    """One drawn item of a layer: text for some rows, the rest left to the wire filler."""

    def __init__(self, wires: Sequence[int], uses_creg: bool = False):
        self.lo, self.hi = min(wires), max(wires)
        self.uses_creg = uses_creg
        self.rows: Dict[int, str] = {}

    @property
    def width(self) -> int:
        return max(len(s) for s in self.rows.values())


class _Drawer:
    def __init__(self, n_qubits: int, n_cbits: int):
        self.n_qubits = n_qubits
        self.n_cbits = n_cbits
        self.layers: List[List[_Element]] = []
        self.last = [-1] * (n_qubits + 1)  # last layer used per wire; index n_qubits is the register
        # Rows drawn as a border line ("─") in the layers strictly inside a block: (row, first, last).
        self.borders: List[Tuple[int, int, int]] = []

    # Rows: wire q has top 3q, middle 3q+1, bottom 3q+2; the register line and its labels follow.
    @staticmethod
    def top(q: int) -> int:
        return 3 * q

    @staticmethod
    def mid(q: int) -> int:
        return 3 * q + 1

    @staticmethod
    def bot(q: int) -> int:
        return 3 * q + 2

    @property
    def creg(self) -> int:
        return 3 * self.n_qubits

    def place(self, e: _Element) -> int:
        wires = list(range(e.lo, e.hi + 1)) + ([self.n_qubits] if e.uses_creg else [])
        layer = max(self.last[w] for w in wires) + 1
        while len(self.layers) <= layer:
            self.layers.append([])
        self.layers[layer].append(e)
        for w in wires:
            self.last[w] = layer
        return layer

    # -- element builders -------------------------------------------------------------
    def box(self, wires: Sequence[int], label: str, above: bool = False, below: bool = False) -> _Element:
        """A box over wires lo..hi; `above`/`below` join a vertical line to its edges."""
        e = _Element(wires)
        inner = len(label) + 2
        edge = "─" * inner
        top_edge = edge[: inner // 2] + "┴" + edge[inner // 2 + 1:] if above else edge
        bot_edge = edge[: inner // 2] + "┬" + edge[inner // 2 + 1:] if below else edge
        e.rows[self.top(e.lo)] = "┌" + top_edge + "┐"
        for q in range(e.lo, e.hi + 1):
            text = f" {label} " if q == e.lo else " " * inner
            e.rows[self.mid(q)] = "┤" + text + "├"
            if q != e.lo:
                e.rows[self.top(q)] = "│" + " " * inner + "│"
            if q != e.hi:
                e.rows[self.bot(q)] = "│" + " " * inner + "│"
        e.rows[self.bot(e.hi)] = "└" + bot_edge + "┘"
        return e

    def connected(self, marks: Dict[int, str], target: Optional[Tuple[int, str]]) -> _Element:
        """Controls / swap marks (one character on a wire) joined by a vertical line, with an optional
        boxed target."""
        wires = list(marks) + ([target[0]] if target else [])
        lo, hi = min(wires), max(wires)
        width = len(target[1]) + 4 if target else 3
        e = _Element(wires)
        c = width // 2
        line = " " * c + "│" + " " * (width - c - 1)
        for q in range(lo, hi + 1):
            if target and q == target[0]:
                b = self.box([q], target[1], above=q > lo, below=q < hi)
                e.rows.update(b.rows)
                continue
            mark = marks.get(q, "┼")
            e.rows[self.mid(q)] = "─" * c + mark + "─" * (width - c - 1)
            e.rows[self.top(q)] = line if q > lo else " " * width
            e.rows[self.bot(q)] = line if q < hi else " " * width
        return e

    def measure(self, qubit: int, cbit: int) -> _Element:
        label = str(cbit)
        width = max(3, len(label))
        c = width // 2
        e = _Element([qubit, self.n_qubits - 1] if self.n_qubits else [qubit], uses_creg=True)
        e.lo = qubit

        def centred(s: str, fill: str) -> str:
            left = (width - len(s)) // 2
            return fill * left + s + fill * (width - len(s) - left)

        e.rows[self.top(qubit)] = centred("┌─┐", " ")
        e.rows[self.mid(qubit)] = centred("┤M├", "─")
        e.rows[self.bot(qubit)] = centred("└╥┘", " ")
        dbl = " " * c + "║" + " " * (width - c - 1)
        for q in range(qubit + 1, self.n_qubits):
            e.rows[self.top(q)] = dbl
            e.rows[self.mid(q)] = "─" * c + "╫" + "─" * (width - c - 1)
            e.rows[self.bot(q)] = dbl
        e.rows[self.creg] = "═" * c + "╩" + "═" * (width - c - 1)
        e.rows[self.creg + 1] = centred(label, " ")
        return e

    def reset(self, qubit: int) -> _Element:
        e = _Element([qubit])
        e.rows[self.mid(qubit)] = "|0>"
        return e

    def bracket(self, wires: Sequence[int], label: str, opening: bool) -> _Element:
        """The start (or end) of a control-flow block: a bracket over the block's wires."""
        e = _Element(wires)
        inner = len(label) + 2
        for q in range(e.lo, e.hi + 1):
            text = f" {label} " if q == e.lo else "─" * inner
            e.rows[self.mid(q)] = ("┤" + text) if opening else (text + "├")
            if q != e.lo:
                e.rows[self.top(q)] = ("│" + " " * inner) if opening else (" " * inner + "│")
            if q != e.hi:
                e.rows[self.bot(q)] = ("│" + " " * inner) if opening else (" " * inner + "│")
        e.rows[self.top(e.lo)] = ("┌" + "─" * inner) if opening else ("─" * inner + "┐")
        e.rows[self.bot(e.hi)] = ("└" + "─" * inner) if opening else ("─" * inner + "┘")
        return e

    # -- operations ---------------------------------------------------------------------
    def span(self, ops) -> List[int]:
        wires: List[int] = []
        for kind, _name, qubits, _params, _cbits, blocks in ops:
            wires.extend(qubits)
            for _label, body in blocks:
                wires.extend(self.span(body))
        return wires

    def add(self, ops) -> None:
        for operation in ops:
            self.add_one(*operation)

    def add_one(self, kind, name, qubits, params, cbits, blocks) -> None:
        if kind == "gate":
            self.add_gate(name, list(qubits), list(params))
        elif kind == "noise":
            self.place(self.box(list(qubits), name))
        elif kind in ("measure", "measure_all"):
            for q, c in zip(qubits, cbits):
                self.place(self.measure(q, c))
        elif kind == "reset":
            self.place(self.reset(qubits[0]))
        else:
            self.add_block(kind, params, cbits, blocks)

    def add_gate(self, name: str, qubits: List[int], params: List[float]) -> None:
        label = _gate_label(name, params)
        if len(qubits) == 1:
            self.place(self.box(qubits, label))
        elif name == "cz":
            self.place(self.connected({qubits[0]: "■", qubits[1]: "■"}, None))
        elif name == "swap":
            self.place(self.connected({qubits[0]: "X", qubits[1]: "X"}, None))
        elif name == "cswap":
            self.place(self.connected({qubits[0]: "■", qubits[1]: "X", qubits[2]: "X"}, None))
        else:
            controls = {q: "■" for q in qubits[:-1]}
            self.place(self.connected(controls, (qubits[-1], label)))

    def add_block(self, kind, params, cbits, blocks) -> None:
        wires = sorted(set(self.span([(kind, "", [], params, cbits, blocks)]))) or list(range(self.n_qubits))
        if not wires:
            return
        cond = "c[" + ",".join(str(c) for c in cbits) + "]"
        if kind in ("if", "if_else"):
            heads = [f"If {cond}=={params[0]}", "Else"]
        elif kind == "while":
            heads = [f"While {cond}=={params[0]}"]
        elif kind == "for":
            heads = [f"For x{params[0]}"]
        else:
            heads = [f"Switch {cond} {label}" if i == 0 else label.capitalize()
                     for i, (label, _body) in enumerate(blocks)]
            heads = [h.replace("Switch " + cond + " case", "Switch " + cond + ": case") for h in heads]
        span = [wires[0], wires[-1]]
        first = None
        for i, (_label, body) in enumerate(blocks):
            layer = self.place(self.bracket(span, heads[min(i, len(heads) - 1)], opening=True))
            first = layer if first is None else first
            self.add(body)
        last = self.place(self.bracket(span, "End", opening=False))
        self.borders.append((self.top(span[0]), first, last))
        self.borders.append((self.bot(span[1]), first, last))

    # -- output -------------------------------------------------------------------------
    def render(self, global_phase: float) -> str:
        n_rows = 3 * self.n_qubits + (2 if self.n_cbits else 0)
        names = [f"q_{q}: " for q in range(self.n_qubits)]
        creg_name = f"c: {self.n_cbits}/" if self.n_cbits else ""
        pad = max([len(s) for s in names] + [len(creg_name)] + [0])
        lines = []
        for r in range(n_rows):
            if r < 3 * self.n_qubits:
                prefix = names[r // 3].rjust(pad) if r % 3 == 1 else " " * pad
            elif r == self.creg:
                prefix = creg_name.rjust(pad)
            else:
                prefix = " " * pad
            lines.append([prefix])
        for index, layer in enumerate(self.layers):
            width = max(e.width for e in layer)
            column: Dict[int, str] = {}
            for e in layer:
                for r, text in e.rows.items():
                    fill = self.fill(r, index)
                    left = (width - len(text)) // 2
                    column[r] = fill * left + text + fill * (width - len(text) - left)
            for r in range(n_rows):
                lines[r].append(column.get(r, self.fill(r, index) * width))
        text = [("".join(parts)).rstrip() for parts in lines]
        if global_phase:
            text.insert(0, f"global phase: {_angle(global_phase)}")
        return "\n".join(text)

    def fill(self, row: int, layer: int) -> str:
        if any(r == row and first < layer < last for r, first, last in self.borders):
            return "─"
        if row < 3 * self.n_qubits:
            return "─" if row % 3 == 1 else " "
        return "═" if row == self.creg else " "


def draw_text(circuit) -> str:
    """The text diagram of a velmora ``Circuit``."""
    drawer = _Drawer(circuit.num_qubits(), circuit.num_cbits())
    drawer.add(circuit.operations())
    return drawer.render(circuit.global_phase)

