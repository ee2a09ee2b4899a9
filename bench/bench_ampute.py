"""gapkit.Ampute's figures on a 1,000,000 x 20 float64 table (default patterns: one per column, MAR,
shape "right", rate 0.4 by rows), each a ratio of timings taken in this one run:

1. an Ampute call / two NumPy copies of the input (exact=False, and exact=True);
2. the Python port of the procedure (the PyPI package pyampute, installed in a virtual environment
   of its own) with the same patterns / an Ampute call, both on the same table, measured in
   alternation (the peer in its own interpreter; its time is that of its fit_transform alone).

    PYTHONPATH=build/fast python3 bench/bench_ampute.py [--rows N] [--cols N] [--repeat N]
        [--peer-python /path/to/venv/bin/python]

Without --peer-python (or when that interpreter lacks pyampute) the second figure is skipped.
Times are the best of --repeat calls (default 5), the sides of a ratio alternating within a round.
"""
import argparse
import json
import subprocess
import sys
import time

import numpy as np

from bench_gapkit import best_of, make_table  # the same table and timer as gapkit's bench
from gapkit import Ampute

RATE = 0.4

PEER = """
import json, sys, time, warnings, logging
import numpy as np
logging.disable(logging.WARNING)   # the port logs that a data file of its own is missing
from pyampute.ampute import MultivariateAmputation
rows, cols, repeat = {rows}, {cols}, {repeat}
table = np.empty((rows, cols)); np.random.default_rng(0).random(out=table)
patterns = [{{"incomplete_vars": [c], "mechanism": "MAR", "freq": 1 / cols,
             "score_to_probability_func": "sigmoid-right"}} for c in range(cols)]
best = float("inf")
for i in range(repeat):
    amputer = MultivariateAmputation(prop={rate}, patterns=patterns, seed=i + 1)
    start = time.perf_counter()
    holed = amputer.fit_transform(table)
    best = min(best, time.perf_counter() - start)
print(json.dumps({{"seconds": best, "incomplete": float(np.isnan(holed).any(axis=1).mean())}}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-python", default=None)
    parser.add_argument("--peer-repeat", type=int, default=2)
    args = parser.parse_args()
    table = make_table(args.rows, args.cols)
    print(f"table {args.rows} x {args.cols}, default patterns, MAR right, rate {RATE} by rows")

    inexact = Ampute(random_seed=1)
    exact = Ampute(exact=True, random_seed=1)
    copies, call, call_exact = best_of(max(args.repeat, 5), lambda: (table.copy(), table.copy()),
                                       lambda: inexact(table, RATE), lambda: exact(table, RATE))
    print(f"two NumPy copies     {copies:8.3f} s")
    print(f"Ampute               {call:8.3f} s   / two copies: {call / copies:5.2f}  (goal: at most 3)")
    print(f"Ampute, exact=True   {call_exact:8.3f} s   / two copies: {call_exact / copies:5.2f}")

    if args.peer_python is None:
        print("peer: skipped (give --peer-python, an interpreter with pyampute installed)")
        return
    # In alternation, so that both sides see the same drift of the machine's load: a peer run
    # (one call, in its own interpreter), then our best of --repeat calls, --peer-repeat times.
    code = PEER.format(rows=args.rows, cols=args.cols, repeat=1, rate=RATE)
    peer_best, ours, result = float("inf"), float("inf"), None
    for _ in range(args.peer_repeat):
        done = subprocess.run([args.peer_python, "-c", code], stdout=subprocess.PIPE, text=True)
        if done.returncode != 0:
            print("peer: failed (is pyampute installed in that interpreter?)")
            return
        result = json.loads(done.stdout.strip().splitlines()[-1])
        peer_best = min(peer_best, result["seconds"])
        ours = min(ours, best_of(args.repeat, lambda: inexact(table, RATE)))
    result["seconds"] = peer_best
    print(f"pyampute             {result['seconds']:8.3f} s   (share of incomplete rows {result['incomplete']:.3f})")
    print(f"pyampute / Ampute    {result['seconds'] / ours:8.1f} x  (goal: at least 20)")


if __name__ == "__main__":
    sys.exit(main())
