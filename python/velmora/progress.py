"""Progress reports for long runs: a tqdm bar when tqdm is installed, else a plain line on stderr.

``velmora.run(..., progress=True)`` uses :func:`make_reporter`; ``progress=callable`` hands the
callable ``(done, total)`` directly. Reports arrive about ten times a second from the running
engine, on the thread that called ``run``. Bars appear only for runs longer than about a second.
"""

from __future__ import annotations

import sys
import time
from typing import Callable, Optional

# Runs shorter than this show nothing.
DELAY_SECONDS = 1.0


class _PlainBar:
    """One stderr line rewritten in place: shots done / total and the rate."""

    def __init__(self, stream=None):
        self._stream = stream if stream is not None else sys.stderr
        self._start = time.monotonic()
        self._shown = False

    def __call__(self, done: int, total: int) -> None:
        elapsed = time.monotonic() - self._start
        if elapsed < DELAY_SECONDS and not self._shown:
            return
        self._shown = True
        rate = done / elapsed if elapsed > 0 else 0.0
        end = "\n" if done >= total else ""
        self._stream.write(f"\rvelmora: {done}/{total} shots ({rate:,.0f} shots/s){end}")
        self._stream.flush()


class _TqdmBar:
    def __init__(self, tqdm):
        self._tqdm = tqdm
        self._bar = None
        self._last = 0

    def __call__(self, done: int, total: int) -> None:
        if self._bar is None:
            self._bar = self._tqdm(total=total, unit="shot", delay=DELAY_SECONDS, desc="velmora")
        self._bar.update(done - self._last)
        self._last = done
        if done >= total:
            self._bar.close()


def make_reporter(progress) -> Optional[Callable[[int, int], None]]:
    """``None``/``False`` -> no reports; ``True`` -> a bar; a callable -> itself."""
    if progress is None or progress is False:
        return None
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            return _PlainBar()
        return _TqdmBar(tqdm)
    if callable(progress):
        return progress
    raise TypeError(f"progress must be a bool or a callable (done, total), got {type(progress).__name__}")
