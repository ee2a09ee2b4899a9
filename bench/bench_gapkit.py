"""gapkit's figures on a 1,000,000 x 20 float64 table at rate 0.2, each a ratio of timings taken in
this one run (never an absolute time):

1. an MCAR call / two NumPy copies of the input;
2. amputate on 10 of the 20 columns / the same generator called on the whole table (MCAR, and for
   comparison every MNAR mode and every MAR mode at share 0.4);
3. the peak memory growth of an MCAR call / the input (in a fresh process, from VmHWM).

    PYTHONPATH=build/fast python3 bench/bench_gapkit.py [--rows N] [--cols N] [--repeat N]

Times are the best of --repeat calls (default 5; the copies and the MCAR call at least five), the
two sides of a ratio measured in alternation.
"""
import argparse
import json
import subprocess
import sys
import time

import numpy as np

from gapforge import MAR, MNAR
from gapkit import MCAR, amputate

RATE = 0.2


def make_table(rows, cols, seed=0):
    """Uniform values, written in place so that making the table has no larger peak than the table."""
    table = np.empty((rows, cols))
    np.random.default_rng(seed).random(out=table)
    return table


def best_of(repeat, *fns):
    """The best time of each function over `repeat` rounds, the functions alternating within a
    round: the machine's load drifts, and a ratio of two figures should see the same drift."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best if len(fns) > 1 else best[0]


# Every class and mode; MAR at share 0.4, so that a 1,000,000-row table stays within its pass limit.
GENERATORS = [
    ("MCAR", lambda: MCAR(random_seed=1)),
    *[(f"MNAR {mode.upper()}", lambda mode=mode: MNAR(mode=mode, random_seed=1))
      for mode in ("gm", "max", "min", "block", "blob")],
    *[(f"MAR {mode.upper()}, share 0.4", lambda mode=mode: MAR(mode=mode, max_missing_per_column=0.4, random_seed=1))
      for mode in ("gm", "max", "min")],
]

MEMORY_CHILD = """
import json, sys
sys.path.insert(0, {here!r})
from bench_gapkit import RATE, make_table
from gapkit import MCAR, amputate
table = make_table({rows}, {cols})
generator = MCAR(random_seed=1)
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
before = status("VmRSS")
{call}
print(json.dumps({{"before": before, "peak": status("VmHWM")}}))
"""


def memory_growth(args, call):
    import pathlib
    code = MEMORY_CHILD.format(here=str(pathlib.Path(__file__).resolve().parent), rows=args.rows,
                               cols=args.cols, call=call)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    m = json.loads(out.stdout.strip().splitlines()[-1])
    return (m["peak"] - m["before"]) / (args.rows * args.cols * 8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    table = make_table(args.rows, args.cols)
    half = list(range(0, args.cols, 2))
    mcar = MCAR(random_seed=1)
    copies, call = best_of(max(args.repeat, 5), lambda: (table.copy(), table.copy()), lambda: mcar(table, RATE))
    print(f"{args.rows:,} x {args.cols} float64, rate {RATE}; two copies {copies:.4f} s")

    print("\n| figure | goal | ratio | seconds |")
    print("|---|---|---|---|")
    print(f"| MCAR call / two NumPy copies | <= 2 | {call / copies:.2f} | {call:.4f} |")
    for name, make in GENERATORS:
        generator = make()
        whole, part = best_of(args.repeat, lambda: generator(table, RATE),
                              lambda: amputate(table, generator, RATE, columns=half))
        goal = "<= 1.2" if name == "MCAR" else ""
        print(f"| amputate on {len(half)} of {args.cols} columns / {name} on the whole table | {goal} | "
              f"{part / whole:.2f} | {part:.4f} / {whole:.4f} |")
    call, extras = best_of(args.repeat, lambda: mcar(table, RATE),
                           lambda: amputate(table, mcar, RATE, return_mask=True, return_report=True))
    print(f"| amputate with mask and report / MCAR call | | {extras / call:.2f} | {extras:.4f} |")
    print(f"| peak memory growth of an MCAR call / input | <= 1.5 | "
          f"{memory_growth(args, 'generator(table, RATE)'):.2f} | |")
    print(f"| peak memory growth of amputate on half the columns / input | | "
          f"{memory_growth(args, f'amputate(table, generator, RATE, columns={half!r})'):.2f} | |")


if __name__ == "__main__":
    main()
