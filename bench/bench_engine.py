"""Figures of the MAR and MNAR calls, all measured in one run: the fast passes against the
reference passes, whole calls on a large table against two NumPy copies of it, doubling the rows,
a DataFrame instead of an array, the peak memory of a call, and one worker against two.

    PYTHONPATH=build/<dir> python3 bench/bench_engine.py [--rows 1000000] [--cols 20] [--repeat 3]
        [--only reference|calls|processes] [--select BLOCK,BLOB]

Times are the best of --repeat calls. The reference figure needs a C++ compiler and the build's
static engine library (libgapforge_core.a beside the extension module); it is skipped otherwise.
Prints one Markdown table per figure.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import gapforge

HERE = pathlib.Path(__file__).resolve().parent
RATE = 0.2

# (label, class, constructor arguments). GM's default variance is 0: every sample of a column is
# its median. MAR at the default share on a million rows stops at the iteration limit (each
# target loses one cell per pass and would need 0.8 x rows passes), so it is also measured with a
# share that lets it finish.
CONFIGS = [
    ("MNAR MAX", "MNAR", {"mode": "max"}),
    ("MNAR MIN", "MNAR", {"mode": "min"}),
    ("MNAR GM", "MNAR", {"mode": "gm"}),
    ("MNAR GM variance 0.3", "MNAR", {"mode": "gm", "variance": 0.3}),
    ("MAR MAX", "MAR", {"mode": "max"}),
    ("MAR MIN", "MAR", {"mode": "min"}),
    ("MAR GM", "MAR", {"mode": "gm"}),
    ("MAR GM variance 0.3", "MAR", {"mode": "gm", "variance": 0.3}),
    ("MAR MAX share 0.4", "MAR", {"mode": "max", "max_missing_per_column": 0.4}),
    ("MAR MIN share 0.4", "MAR", {"mode": "min", "max_missing_per_column": 0.4}),
    ("MAR GM share 0.4", "MAR", {"mode": "gm", "max_missing_per_column": 0.4}),
    ("MNAR BLOCK", "MNAR", {"mode": "block"}),
    ("MNAR BLOCK (0.1, 0.1)", "MNAR", {"mode": "block", "block_size": (0.1, 0.1)}),
    ("MNAR BLOCK (1, 1)", "MNAR", {"mode": "block", "block_size": (1.0, 1.0)}),
    ("MNAR BLOCK (0.02, 0.9)", "MNAR", {"mode": "block", "block_size": (0.02, 0.9)}),
    ("MNAR BLOB 1", "MNAR", {"mode": "blob", "n_blobs": 1}),
    ("MNAR BLOB 3", "MNAR", {"mode": "blob", "n_blobs": 3}),
    ("MNAR BLOB 20", "MNAR", {"mode": "blob", "n_blobs": 20}),
]
PATTERNS = [config for config in CONFIGS if config[2].get("mode") in ("block", "blob")]
# The pattern figure with gaps: two of every twenty columns arrived empty (10 % of the cells).
# Missing cells scattered at random are no fit for BLOCK: nearly every block of more than a few
# cells holds one, and each rejected attempt lowers the caps by one only, so a pass takes on the
# order of the height cap (rows / 2) attempts whatever the implementation.
EMPTY_COLUMNS_EVERY = 10


def make_table(rows, cols, seed=0, empty_every=0):
    """Uniform values, written in place so that making the table has no larger peak than the table;
    with `empty_every`, every so many columns one (the fourth of each group) is all NaN."""
    table = np.empty((rows, cols))
    np.random.default_rng(seed).random(out=table)
    if empty_every:
        table[:, 3::empty_every] = np.nan
    return table


def call_once(generator, data):
    """One call; the iteration limit of MAR counts as a finished call (it is the specified outcome)."""
    try:
        generator(data, RATE)
        return "done"
    except RuntimeError as error:
        return "iteration limit" if "iterations" in str(error) else "stopped: " + str(error)[:60]


def best_of(repeat, fn):
    best, outcome = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        outcome = fn()
        best = min(best, time.perf_counter() - start)
    return best, outcome


def generator_for(cls, kwargs):
    return fresh(cls, kwargs, 1)


def fresh(cls, kwargs, seed):
    return getattr(gapforge, cls)(random_seed=seed, **kwargs)


# Seeds whose calls are summed for the doubling figure.
DOUBLING_SEEDS = (1, 2, 3, 4)


def table_out(title, header, rows):
    print(f"\n### {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")
    sys.stdout.flush()


# ---- the reference passes ---------------------------------------------------------------------


def reference_ratio(args):
    library = pathlib.Path(gapforge.__file__).resolve().parent / "libgapforge_core.a"
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if not library.exists() or compiler is None:
        print("\n(reference figure skipped: needs a C++ compiler and", library, ")")
        return
    work = pathlib.Path(tempfile.mkdtemp())
    program = work / "reference_ratio"
    subprocess.run([compiler, "-O3", "-DNDEBUG", "-std=c++23", f"-I{HERE.parent / 'src'}",
                    str(HERE / "reference_ratio.cpp"), str(library), "-lpthread", "-o", str(program)],
                   check=True)
    rows = []
    for mechanism, mode, extra, label in [
            ("mnar", "max", "", "MNAR MAX"), ("mar", "max", "", "MAR MAX"), ("mnar", "gm", "", "MNAR GM"),
            ("mar", "gm", "", "MAR GM"), ("mnar", "block", "", "MNAR BLOCK"),
            ("mnar", "block", "0.1,0.1", "MNAR BLOCK (0.1, 0.1)"), ("mnar", "block", "1,1", "MNAR BLOCK (1, 1)"),
            ("mnar", "block", "0.02,0.9", "MNAR BLOCK (0.02, 0.9)"), ("mnar", "blob", "1", "MNAR BLOB 1"),
            ("mnar", "blob", "3", "MNAR BLOB 3"), ("mnar", "blob", "20", "MNAR BLOB 20")]:
        if args.select and not any(w.strip() and w.strip() in label for w in args.select.split(",")):
            continue
        command = [str(program), mechanism, mode, str(args.ref_rows), str(args.ref_cols), str(RATE)]
        out = subprocess.run(command + ([extra] if extra else []), check=False, capture_output=True,
                             text=True).stdout.split()
        reference, fast, same = float(out[1]), float(out[3]), out[5]
        rows.append([label, f"{reference:.3f}", f"{fast:.4f}", f"{reference / fast:.0f}", same])
    shutil.rmtree(work)
    table_out(f"Fast against reference, {args.ref_rows:,} x {args.ref_cols}, rate {RATE} (engine only)",
              ["mode", "reference s", "fast s", "reference / fast", "same cells and generator"], rows)


# ---- whole calls ------------------------------------------------------------------------------


def call_figures(args, table):
    import pandas as pd  # here only: the processes that measure memory should not carry pandas

    # The first copies of a process run slow (the allocator and the kernel warm up), so the
    # floor is the best of several.
    copies, _ = best_of(max(args.repeat, 5), lambda: (table.copy(), table.copy()) and None)
    frame = pd.DataFrame(table, columns=[f"c{i}" for i in range(table.shape[1])])
    doubled = make_table(2 * table.shape[0], table.shape[1], seed=1)
    calls, growth, frames = [], [], []
    for label, cls, kwargs in CONFIGS:
        generator = generator_for(cls, kwargs)
        seconds, outcome = best_of(args.repeat, lambda: call_once(generator, table))
        as_frame, _ = best_of(args.repeat, lambda: call_once(generator, frame))
        calls.append([label, f"{seconds:.3f}", f"{seconds / copies:.1f}", outcome])
        # The same seeds at both sizes, each call with a new generator: a blob's draws per cell
        # depend on where its centre falls, which one seed does not settle.
        once = sum(best_of(args.repeat, lambda: call_once(fresh(cls, kwargs, seed), table))[0]
                   for seed in DOUBLING_SEEDS)
        twice = sum(best_of(args.repeat, lambda: call_once(fresh(cls, kwargs, seed), doubled))[0]
                    for seed in DOUBLING_SEEDS)
        growth.append([label, f"{once:.3f}", f"{twice:.3f}", f"{twice / once:.2f}"])
        frames.append([label, f"{seconds:.3f}", f"{as_frame:.3f}", f"{as_frame / seconds:.2f}"])
    gappy = make_table(table.shape[0], table.shape[1], seed=2, empty_every=EMPTY_COLUMNS_EVERY)
    gaps = []
    for label, cls, kwargs in PATTERNS:
        generator = generator_for(cls, kwargs)
        seconds, outcome = best_of(args.repeat, lambda: call_once(generator, gappy))
        gaps.append([label, f"{seconds:.3f}", f"{seconds / copies:.1f}", outcome])
    shape = f"{table.shape[0]:,} x {table.shape[1]}"
    table_out(f"Call / two NumPy copies, {shape} float64, rate {RATE} (two copies: {copies:.3f} s)",
              ["call", "call s", "call / copies", "outcome"], calls)
    table_out(f"BLOCK and BLOB with one column in {EMPTY_COLUMNS_EVERY} empty beforehand, {shape}: call / two copies",
              ["call", "call s", "call / copies", "outcome"], gaps)
    table_out(f"Doubling the rows ({shape} -> {doubled.shape[0]:,} x {doubled.shape[1]}), seconds summed "
              f"over seeds {', '.join(map(str, DOUBLING_SEEDS))}",
              ["call", "rows s", "2 x rows s", "ratio"], growth)
    table_out(f"DataFrame / ndarray, {shape}", ["call", "ndarray s", "DataFrame s", "ratio"], frames)


# ---- figures that need a fresh process --------------------------------------------------------

CHILD = r"""
import json, os, sys, time
import numpy as np, gapforge
sys.path.insert(0, {here!r})
from bench_engine import RATE, call_once, generator_for, make_table
rows, cols, repeat, cls, kwargs, what = {rows}, {cols}, {repeat}, {cls!r}, {kwargs!r}, {what!r}
table = make_table(rows, cols)
generator = generator_for(cls, kwargs)
def status(field):
    # VmHWM is the address space's own peak (ru_maxrss would carry the parent's across exec).
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
if what == "memory":
    before = status("VmRSS")
    call_once(generator, table)
    print(json.dumps({{"before": before, "peak": status("VmHWM")}}))
else:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call_once(generator, table)
        best = min(best, time.perf_counter() - start)
    print(json.dumps({{"seconds": best}}))
"""


def child(args, cls, kwargs, what, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["GAPFORGE_NUM_THREADS"] = str(threads)
    code = CHILD.format(here=str(HERE), rows=args.rows, cols=args.cols, repeat=args.repeat, cls=cls,
                        kwargs=kwargs, what=what)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def process_figures(args):
    size = args.rows * args.cols * 8
    memory, workers = [], []
    for label, cls, kwargs in CONFIGS:
        m = child(args, cls, kwargs, "memory")
        memory.append([label, f"{(m['peak'] - m['before']) / size:.2f}", f"{m['peak'] / size:.2f}"])
        # Alternated, best of each: the machine's load drifts between processes.
        one = two = float("inf")
        for _ in range(2):
            one = min(one, child(args, cls, kwargs, "time", threads=1)["seconds"])
            two = min(two, child(args, cls, kwargs, "time", threads=2)["seconds"])
        workers.append([label, f"{one:.3f}", f"{two:.3f}", f"{one / two:.2f}"])
    shape = f"{args.rows:,} x {args.cols}"
    table_out(f"Peak memory / input array ({shape}, input {size / 2**20:.0f} MiB)",
              ["call", "growth during the call / input", "whole process peak / input"], memory)
    table_out(f"One worker / two workers (GAPFORGE_NUM_THREADS), {shape}",
              ["call", "1 worker s", "2 workers s", "speed-up"], workers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ref-rows", type=int, default=20_000)
    parser.add_argument("--ref-cols", type=int, default=10)
    parser.add_argument("--only", choices=["reference", "calls", "processes"], default=None)
    parser.add_argument("--select", default="",
                        help="comma-separated words; keep only the calls whose label holds one (e.g. BLOCK,BLOB)")
    args = parser.parse_args()
    if args.select:
        words = [w.strip() for w in args.select.split(",") if w.strip()]
        CONFIGS[:] = [c for c in CONFIGS if any(w in c[0] for w in words)]
        PATTERNS[:] = [c for c in PATTERNS if c in CONFIGS]
    import pandas as pd

    print(f"gapforge engine figures; {os.cpu_count()} processors, numpy {np.__version__}, pandas {pd.__version__}")
    if args.only in (None, "reference"):
        reference_ratio(args)
    if args.only in (None, "calls"):
        call_figures(args, make_table(args.rows, args.cols))
    if args.only in (None, "processes"):
        process_figures(args)


if __name__ == "__main__":
    main()
