"""Command line: run an OpenQASM file and print its counts.

    python -m velmora run FILE.qasm [--shots N] [--seed S] [--backend NAME]
                                    [--precision f32|f64] [--json] [--max-bond-dim N]
                                    [--memory] [--out-format table|json|01]
                                    [--noise-model FILE] [--progress] [--fusion]
                                    [--observable PAULI]... [--param NAME=VALUE]...
                                    [--max-input-bytes N] [--dry-run] [--distributed]
    python -m velmora --version

FILE may be - for standard input; at most --max-input-bytes bytes are read
(default 32 MiB). Counts are printed most frequent first, as a table with a
histogram bar or as a JSON object. --dry-run reads the circuit and prints the
memory a run would need instead of running it. Input the reader or the engine
refuses (too large, too deep, not enough memory included) prints one message
and exits with status 2; Ctrl-C prints one line and exits with status 130.

--param binds an OpenQASM 3 ``input float[64] NAME;`` parameter; --observable (repeatable)
adds the expectation value of a Pauli string such as ZZI (rightmost letter on qubit 0) on
the final state, printed after the counts, or with --json as
{"counts": {...}, "expectation_values": {"ZZI": value, ...}}.

--distributed (under ``mpiexec -n K``) splits the state vector over the K ranks; only rank 0
prints, exactly what one process prints.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import Dict, List, Optional, Sequence, TextIO

from . import cli_options

BAR_WIDTH = 40
DEFAULT_MAX_INPUT_BYTES = 32 * 1024 * 1024
# The shell's status for a process ended by SIGINT.
INTERRUPTED_STATUS = 130


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velmora", description="velmora quantum-circuit simulator",
                                     epilog=cli_options.BACKENDS_HELP,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=cli_options.version_text())
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run an OpenQASM 2.0/3.0 file and print the measurement counts",
                              epilog=cli_options.BACKENDS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("file", help="path of the OpenQASM file, or - for standard input")
    run.add_argument("--shots", type=int, default=1024, help="number of shots (default 1024)")
    run.add_argument("--seed", type=int, default=None, help="seed of the run's random generator")
    run.add_argument("--backend", default="statevector", help="statevector, density_matrix, mps, wgpu, ...")
    run.add_argument("--precision", default="f64", choices=["f32", "f64"], help="working precision")
    run.add_argument("--json", action="store_true", help="print the counts as a JSON object")
    cli_options.add_run_options(run)
    run.add_argument("--observable", action="append", default=[], metavar="PAULI",
                     help="Pauli string whose expectation value to print, e.g. ZZI (repeatable)")
    run.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                     help="value of an OpenQASM 3 input parameter (repeatable)")
    run.add_argument("--max-input-bytes", type=int, default=DEFAULT_MAX_INPUT_BYTES,
                     help=f"largest input read, in bytes (default {DEFAULT_MAX_INPUT_BYTES})")
    run.add_argument("--dry-run", action="store_true",
                     help="read the circuit and print the memory a run would need, without running it")
    run.add_argument("--distributed", action="store_true",
                     help="split the state over the MPI ranks of an mpiexec launch (rank 0 prints)")
    return parser


def _parse_params(items: Sequence[str]) -> Dict[str, float]:
    values: Dict[str, float] = {}
    for item in items:
        name, sep, text = item.partition("=")
        if not sep or not name:
            raise ValueError(f"--param takes NAME=VALUE, got {item!r}")
        try:
            values[name.strip()] = float(text)
        except ValueError:
            raise ValueError(f"--param {name}: {text!r} is not a number") from None
    return values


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


class InputTooLarge(ValueError):
    pass


def _read_source(path: str, stdin: TextIO, limit: int) -> str:
    """The text of the file (or of standard input), refusing more than ``limit`` bytes."""
    if path == "-":
        buffer = getattr(stdin, "buffer", None)
        data = buffer.read(limit + 1) if buffer is not None else stdin.read(limit + 1)
    else:
        with open(path, "rb") as handle:
            data = handle.read(limit + 1)
    if len(data) > limit:
        raise InputTooLarge(f"input is larger than {limit} bytes (--max-input-bytes raises the limit)")
    return data.decode("utf-8") if isinstance(data, bytes) else data


def _dry_run_text(circuit, backend: str, precision: str) -> str:
    from velmora.resources import memory_breakdown

    parts = memory_breakdown(circuit.num_qubits(), backend, precision)
    names = ("state", "sampling", "readout", "total", "physical")
    lines = [f"{backend} {precision}, {circuit.num_qubits()} qubits:"]
    lines += [f"  {name:<9} {parts[name]} bytes" for name in names]
    fits = "fits in" if parts["state"] + parts["sampling"] <= parts["physical"] else "does NOT fit in"
    lines.append(f"  the run {fits} physical memory")
    return "\n".join(lines) + "\n"


def main(argv: Optional[Sequence[str]] = None, stdin: Optional[TextIO] = None, stdout: Optional[TextIO] = None,
         stderr: Optional[TextIO] = None) -> int:
    """Runs the command line; returns the exit status (0 success, 2 bad input)."""
    # Ctrl-C while the arguments are parsed or the core is imported ends as it does during a run.
    try:
        return _main(argv, stdin, stdout, stderr)
    except KeyboardInterrupt:
        print("velmora: interrupted", file=sys.stderr if stderr is None else stderr)
        return INTERRUPTED_STATUS


def _main(argv: Optional[Sequence[str]], stdin: Optional[TextIO], stdout: Optional[TextIO],
          stderr: Optional[TextIO]) -> int:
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

    if args.max_input_bytes < 1:
        print("velmora: --max-input-bytes must be >= 1", file=stderr)
        return 2
    with contextlib.ExitStack() as closing:
        if args.distributed:
            from velmora.distributed import launcher_rank

            if launcher_rank() != 0:
                # Every rank runs; the others stay silent so the output is the single-process one.
                stdout = stderr = closing.enter_context(open(os.devnull, "w"))
        try:
            return _run(args, core, stdin, stdout, stderr)
        except KeyboardInterrupt:
            print("velmora: interrupted", file=stderr)
            return INTERRUPTED_STATUS


def _run(args, core, stdin: TextIO, stdout: TextIO, stderr: TextIO) -> int:
    try:
        source = _read_source(args.file, stdin, args.max_input_bytes)
    except InputTooLarge as err:
        print(f"velmora: {args.file}: {err}", file=stderr)
        return 2
    except (OSError, UnicodeDecodeError, MemoryError) as err:
        print(f"velmora: cannot read {args.file}: {err}", file=stderr)
        return 2
    if args.shots < 0:
        print("velmora: --shots must be >= 0", file=stderr)
        return 2
    if args.seed is not None and args.seed < 0:
        print("velmora: --seed must be >= 0", file=stderr)
        return 2
    try:
        options = cli_options.run_keywords(args)
    except (OSError, UnicodeDecodeError, ValueError, TypeError) as err:
        print(f"velmora: --noise-model {args.noise_model}: {err}", file=stderr)
        return 2
    from velmora.runner import run as run_with_options

    try:
        circuit = core.Circuit.from_qasm(source)
        del source
        if args.dry_run:
            stdout.write(_dry_run_text(circuit, args.backend, args.precision))
            return 0
        if args.param:
            circuit = circuit.bind(_parse_params(args.param))
        if args.observable:
            options["observables"] = args.observable
        if args.distributed:
            options["distributed"] = True
        result = run_with_options(circuit, args.shots, args.seed, args.precision, args.backend,
                                  args.max_bond_dim, **options)
    except ImportError as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    except (ValueError, OverflowError, TypeError) as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    except MemoryError as err:
        print(f"velmora: {err or 'not enough memory for this circuit on this backend'}", file=stderr)
        return 2
    except core.PanicException as err:
        print(f"velmora: {err}", file=stderr)
        return 2
    if result is None:  # a rank other than 0 of a distributed run
        return 0
    values = dict(zip(args.observable, map(float, result.expectation_values))) if args.observable else None
    cli_options.write_result(result, args, format_table, sorted_counts, stdout, values)
    return 0
