"""Shot records from velmora's counts, for the adapters that report shots one by one."""

from __future__ import annotations

from typing import Dict

import numpy as np

# Seeds handed to velmora's run are drawn below this bound.
_SEED_BOUND = 2**63


def draw_seed(rng: np.random.Generator) -> int:
    """A run seed for velmora, drawn from ``rng``."""
    return int(rng.integers(0, _SEED_BOUND))


def counts_to_shots(counts: Dict[str, int], n_bits: int, shots: int, rng: np.random.Generator) -> np.ndarray:
    """A bool array of shape (shots, n_bits), column i holding classical bit i of each shot.

    velmora reports counts, not a shot log, so the shots are put in an order drawn from
    ``rng``. Keys shorter than ``n_bits`` (bits never written) read as 0 in the missing
    high bits; empty counts (nothing measured) give all-zero shots.
    """
    if not counts:
        return np.zeros((shots, n_bits), dtype=bool)
    keys = list(counts)
    table = np.zeros((len(keys), n_bits), dtype=bool)
    for row, key in enumerate(keys):
        # The key's last character is bit 0.
        bits = np.frombuffer(key[::-1].encode(), dtype=np.uint8)[:n_bits] == ord("1")
        table[row, : bits.size] = bits
    rows = np.repeat(np.arange(len(keys)), [counts[k] for k in keys])
    return table[rng.permutation(rows)]
