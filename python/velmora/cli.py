"""Command line: run an OpenQASM file and print its counts.

    python -m velmora run FILE.qasm [--shots N] [--seed S] [--backend NAME]
                                    [--precision f32|f64] [--json] [--distributed]

FILE may be - for standard input. Counts are printed most frequent first, as a
table with a histogram bar or as a JSON object. Input the reader or the engine
refuses prints its message and exits with status 2.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from typing import Dict, List, Optional, Sequence, TextIO

BAR_WIDTH = 40


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velmora", description="velmora quantum-circuit simulator")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run an OpenQASM 2.0/3.0 file and print the measurement counts")
    run.add_argument("file", help="path of the OpenQASM file, or - for standard input")
    run.add_argument("--shots", type=int, default=1024, help="number of shots (default 1024)")
    run.add_argument("--seed", type=int, default=None, help="seed of the run's random generator")
    run.add_argument("--backend", default="statevector", help="statevector, density_matrix, mps, wgpu, ...")
    run.add_argument("--precision", default="f64", choices=["f32", "f64"], help="working precision")
    run.add_argument("--json", action="store_true", help="print the counts as a JSON object")
    run.add_argument("--distributed", action="store_true",
                     help="split the state over the MPI ranks of an mpiexec launch (rank 0 prints)")
    return parser


def sorted_counts(counts: Dict[str, int]) -> List[tuple]:
    """Most frequent first; ties by key so the output is stable."""
    return sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))


def format_table(counts: Dict[str, int]) -> str:
    rows = sorted_counts(counts)
    if not rows:
        return "(no measurement counts: the circuit measures nothing)\n"
    total = sum(counts.values())
    top = rows[0][1]
    key_width = max(len("outcome"), max(len(k) for k, _ in rows))
    count_width = max(len("count"), len(str(top)))
    lines = [f"{'outcome':<{key_width}}  {'count':>{count_width}}  {'share':>7}"]
    for key, n in rows:
        bar = "#" * max(1, round(BAR_WIDTH * n / top)) if n else ""
        lines.append(f"{key:<{key_width}}  {n:>{count_width}}  {100.0 * n / total:6.2f}%  {bar}")
    lines.append(f"{'total':<{key_width}}  {total:>{count_width}}")
    return "\n".join(lines) + "\n"


def _read_source(path: str, stdin: TextIO) -> str:
    if path == "-":
        return stdin.read()
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def main(argv: Optional[Sequence[str]] = None, stdin: Optional[TextIO] = None, stdout: Optional[TextIO] = None,
         stderr: Optional[TextIO] = None) -> int:
    """Runs the command line; returns the exit status (0 success, 2 bad input)."""
    # The process streams as they are at call time, not at import.
    stdin = sys.stdin if stdin is None else stdin
    stdout = sys.stdout if stdout is None else stdout
    stderr = sys.stderr if stderr is None else stderr
    # argparse writes usage, errors and --help to the process streams and exits;
    # keep both on the caller's streams and turn the exit into a status.
    try:
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            args = _parser().parse_args(argv)
    except SystemExit as stop:
        if stop.code is None:
            return 0
        return stop.code if isinstance(stop.code, int) else 2
    from velmora import trevik_python as core

    if args.distributed:
        from velmora.distributed import launcher_rank

        if launcher_rank() != 0:
            # Every rank runs; the others stay silent so the output is the single-process one.
            stdout = stderr = open(os.devnull, "w")

    try:
        source = _read_source(args.file, stdin)
    except (OSError, UnicodeDecodeError) as err:
        print(f"velmora: cannot read {args.file}: {err}", file=stderr)
        return 2
    if args.shots < 0:
        print("velmora: --shots must be >= 0", file=stderr)
        return 2
    if args.seed is not None and args.seed < 0:
        print("velmora: --seed must be >= 0", file=stderr)
        return 2
    try:
        circuit = core.Circuit.from_qasm(source)
        if args.distributed:
            from velmora.distributed import run_distributed

            result = run_distributed(circuit, args.shots, args.seed, args.precision, args.backend)
        else:
            result = core.run(circuit, shots=args.shots, seed=args.seed, precision=args.precision,
                              backend=args.backend)
    except ImportError as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    except (ValueError, OverflowError, TypeError) as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    except MemoryError:
        print("velmora: not enough memory for this circuit on this backend", file=stderr)
        return 2
    except core.PanicException as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    if result is None:  # a rank other than 0 of a distributed run
        return 0
    counts = result.counts()
    if args.json:
        json.dump(dict(sorted_counts(counts)), stdout)
        stdout.write("\n")
    else:
        stdout.write(format_table(counts))
    return 0
