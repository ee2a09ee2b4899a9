"""Outages' figures on a 1,000,000 x 20 float64 table at rate 0.2 with lengths 5 to 50, each a
ratio of timings taken in this one run (never an absolute time):

1. an Outages call / two NumPy copies of the input (the goal: at most 3), also with blackouts, on
   the same cells as a 3-D array of 1,000 samples x 1,000 steps x 20 features, and on a table with
   5 % of its cells missing beforehand with geometric lengths of mean 10 (long outages then fit
   rarely: most are drawn from the index of the free stretches);
2. against the time-series toolkits' sequence missingness on the same cells (a peer's
   ``seq_missing`` with runs of 28 steps, the mean of 5 to 50, on the 3-D array of 1 x 1,000,000
   x 20 and of 1,000 x 1,000 x 20): the peer's time / the Outages call, and the share of cells
   each left missing (Outages: exactly 0.2).

    PYTHONPATH=build/fast python3 bench/bench_outages.py [--rows N] [--cols N] [--repeat N]
        [--peer-python PATH]

The peer runs in its own interpreter (--peer-python, a virtual environment that has the peer and
its CPU build of torch; without it the second figure is skipped), on a table made from the same
seed; its time is the best of --repeat calls there, as ours is here.
"""
import argparse
import json
import subprocess
import sys

import numpy as np

from bench_gapkit import best_of, make_table
from gapkit import Geometric, Outages

RATE = 0.2
LENGTH = (5, 50)
PEER_RUN = 28  # the peer takes one run length: the mean of 5 to 50, rounded up

PEER_CHILD = """
import json, sys, time, logging
import numpy as np
logging.disable(logging.CRITICAL)
from pygrinder import seq_missing
rows, cols, repeat, samples = {rows}, {cols}, {repeat}, {samples}
table = np.empty((rows, cols))
np.random.default_rng(0).random(out=table)
cube = table.reshape(samples, rows // samples, cols)
best, share = float("inf"), None
for _ in range(repeat):
    start = time.perf_counter()
    out = seq_missing(cube, {rate}, {run})
    best = min(best, time.perf_counter() - start)
    share = float(np.isnan(out).mean())
print(json.dumps({{"seconds": best, "share": share}}))
"""


def peer(python, rows, cols, repeat, samples):
    code = PEER_CHILD.format(rows=rows, cols=cols, repeat=repeat, samples=samples, rate=RATE, run=PEER_RUN)
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-python", help="an interpreter that has the peer toolkit")
    args = parser.parse_args()
    rows, cols = args.rows, args.cols
    table = make_table(rows, cols)
    samples = 1000 if rows % 1000 == 0 else 1
    cube = table.reshape(samples, rows // samples, cols)
    cells = rows * cols
    gappy = table.copy()
    gappy[np.random.default_rng(1).random(gappy.shape) < 0.05] = np.nan

    def two_copies():
        table.copy()
        table.copy()

    calls = {
        "Outages": lambda: Outages(LENGTH, random_seed=1)(table, RATE),
        "Outages, blackouts": lambda: Outages(LENGTH, blackout=True, random_seed=1)(table, RATE),
        f"Outages on {samples} x {rows // samples} x {cols}": lambda: Outages(LENGTH, random_seed=1)(cube, RATE),
        "Outages, 5 % missing, Geometric(10)": lambda: Outages(Geometric(10), random_seed=1)(gappy, RATE),
    }
    times = best_of(max(args.repeat, 5), two_copies, *calls.values())
    copies = times[0]
    print(f"{rows:,} x {cols}, rate {RATE}, length {LENGTH}; two NumPy copies {copies:.3f} s")
    for (label, _), seconds in zip(calls.items(), times[1:]):
        print(f"  {label:<34} / two copies: {seconds / copies:5.2f}")
    out = Outages(LENGTH, random_seed=1)(table, RATE)
    print(f"  Outages left missing a share of {np.isnan(out).sum() / cells:.6f} "
          f"({np.isnan(out).sum():,} cells of {cells:,}; asked {int(np.ceil(RATE * cells)):,})")

    if not args.peer_python:
        print("peer: skipped (no --peer-python)")
        return
    ours = dict(zip(calls, times[1:]))
    for peer_samples in (1, samples):
        result = peer(args.peer_python, rows, cols, args.repeat, peer_samples)
        shape = f"{peer_samples} x {rows // peer_samples} x {cols}"
        mine = ours["Outages"] if peer_samples == 1 else ours[f"Outages on {samples} x {rows // samples} x {cols}"]
        print(f"  peer seq_missing on {shape:<22} / Outages: {result['seconds'] / mine:6.2f}"
              f"   (peer's missing share {result['share']:.4f})")


if __name__ == "__main__":
    sys.exit(main())
