"""The command line's run options beyond the basics: memory, output formats, bond limit, noise model, progress,
fusion.

    --memory               keep each shot's outcome (printed after the counts, or in JSON)
    --out-format FORMAT    table (default), json, or 01: one line of '0'/'1' per shot
    --max-bond-dim N       bond limit of the mps backend (default 64)
    --noise-model FILE     a JSON noise model (see velmora.noise_model for the form)
    --progress             a progress bar on runs longer than about a second
    --fusion               fuse runs of gates into dense matrices (statevector; changes rounding)
"""

from __future__ import annotations

import argparse
import json
from typing import Dict, Optional, TextIO

BACKENDS_HELP = """\
backends:
  statevector (cpu)          dense state vector on the CPU; noise by trajectories, one per shot
  density_matrix (density)   dense density matrix on the CPU; noise exact as Kraus maps (~14 qubits max)
  mps                        matrix-product state with a bond limit (--max-bond-dim); 64-bit, no noise
  wgpu                       state vector on a GPU through WebGPU (any Vulkan driver); 32-bit
  wgpu_density_matrix        density matrix on a GPU through WebGPU; 32-bit, one-qubit noise only
  cuda                       recognised and refused: this build has no CUDA backend
"""

OUT_FORMATS = ("table", "json", "01")


def version_text() -> str:
    try:
        from importlib.metadata import version
        return f"velmora {version('velmora')}"
    except Exception:  # metadata missing in a source checkout
        return "velmora (version unknown)"


def add_run_options(run: argparse.ArgumentParser) -> None:
    run.add_argument("--max-bond-dim", type=int, default=64, help="bond limit of the mps backend (default 64)")
    run.add_argument("--memory", action="store_true", help="also print each shot's outcome, in shot order")
    run.add_argument("--out-format", choices=OUT_FORMATS, default=None,
                     help="table (default), json, or 01 (one line of bits per shot)")
    run.add_argument("--noise-model", metavar="FILE", default=None, help="JSON noise model to apply to the run")
    run.add_argument("--progress", action="store_true", help="show progress on runs longer than about a second")
    run.add_argument("--fusion", action="store_true",
                     help="fuse runs of gates into dense matrices (statevector backend; faster, changes rounding)")


def out_format(args) -> str:
    if args.out_format is not None:
        return args.out_format
    return "json" if args.json else "table"


def run_keywords(args) -> Dict[str, object]:
    """velmora.run keyword options from the parsed arguments; ValueError/OSError on a bad noise model file."""
    keywords: Dict[str, object] = {}
    if args.memory or out_format(args) == "01":
        keywords["memory"] = True
    if args.progress:
        keywords["progress"] = True
    if args.fusion:
        keywords["fusion"] = True
    if args.noise_model is not None:
        from .noise_model import NoiseModel
        with open(args.noise_model, encoding="utf-8") as handle:
            keywords["noise_model"] = NoiseModel.from_json(handle.read())
    return keywords


def write_result(result, args, counts_table, sorted_counts, stdout: TextIO,
                 values: Optional[Dict[str, float]] = None) -> None:
    """Writes counts (and memory, and the expectation values asked for with --observable) in the chosen format."""
    fmt = out_format(args)
    memory = result.memory() if (args.memory or fmt == "01") else None
    if fmt == "01":
        for key in memory:
            stdout.write(key + "\n")
    elif fmt == "json":
        counts = dict(sorted_counts(result.counts()))
        if memory is None and values is None:
            payload = counts
        else:
            payload = {"counts": counts}
            if memory is not None:
                payload["memory"] = memory
            if values is not None:
                payload["expectation_values"] = values
        json.dump(payload, stdout)
        stdout.write("\n")
    else:
        stdout.write(counts_table(result.counts()))
        if memory is not None:
            stdout.write("memory:\n")
            for key in memory:
                stdout.write(key + "\n")
    if values is not None and fmt == "table":
        width = max(len("observable"), max(len(k) for k in values))
        stdout.write(f"\n{'observable':<{width}}  expectation\n")
        for key, value in values.items():
            stdout.write(f"{key:<{width}}  {value: .12f}\n")
