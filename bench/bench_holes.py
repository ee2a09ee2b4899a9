"""gapkit's native way in, `gapkit._core.holes`, against the calls it replaces: ratios of timings
taken in this one run (never an absolute time), on a 1,000,000 x 20 float64 table at rate 0.2.

1. MAR (share 0.4) with a rate per column for 5 columns in one holes call / one rate over those 5
   columns in one holes call, for GM, MAX and MIN; and the same rates as 5 separate calls, one per
   column (the way gapkit made them before: each call reading the whole table) / the one call;
2. holes on every column with the holed table / the generator's direct call (MCAR, MAR GM at share 0.4, MNAR GM
   and MAX): what the marks and the present-before counts cost next to the plain call;
3. MCAR on the table's 20 float64 columns read in place (a list of columns, marks only) / the
   direct call on the array.

    PYTHONPATH=build/fast python3 bench/bench_holes.py [--rows N] [--repeat N]

Times are the best of --repeat calls (default 3), the sides of a ratio measured in alternation;
every call runs a new generator of the same seed.
"""
import argparse
import warnings

import numpy as np

from gapforge import MAR, MNAR
from gapkit import MCAR
from gapkit._native import core

from bench_gapkit import best_of, make_table  # this folder's shared table and timing

RATE = 0.2
SEED = 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    table = make_table(args.rows, 20)
    warnings.simplefilter("ignore")  # the rate cap's warning
    print(f"{args.rows} x 20 float64, rate {RATE}, best of {args.repeat}")

    print("\n| MAR, share 0.4, 5 columns | per-column rates, one call (s) | one rate (s) | ratio | "
          "5 separate calls (s) | separate / one call |")
    print("|---|---|---|---|---|---|")
    targets = [1, 5, 9, 13, 17]
    for mode in ("GM", "MAX", "MIN"):
        def make():
            return MAR(mode=mode, max_missing_per_column=0.4, random_seed=SEED)

        def per_column():
            core.holes(make(), table, [RATE] * len(targets), targets)

        def one_rate():
            core.holes(make(), table, RATE, targets)

        def separate():
            generator = make()
            for target in targets:
                core.holes(generator, table, RATE, [target], want_table=True)

        each, one, apart = best_of(args.repeat, per_column, one_rate, separate)
        print(f"| {mode} | {each:.3f} | {one:.3f} | {each / one:.2f} | {apart:.3f} | {apart / each:.1f} |")

    print("\n| holes on every column, with the table / the direct call | holes (s) | call (s) | ratio |")
    print("|---|---|---|---|")
    every = list(range(20))
    for label, make in (("MCAR", lambda: MCAR(random_seed=SEED)), ("MAR GM", lambda: MAR(max_missing_per_column=0.4, random_seed=SEED)),
                        ("MNAR GM", lambda: MNAR(random_seed=SEED)),
                        ("MNAR MAX", lambda: MNAR(mode="max", random_seed=SEED))):
        ours, theirs = best_of(args.repeat, lambda: core.holes(make(), table, RATE, every, want_table=True),
                               lambda: make()(table, RATE))
        print(f"| {label} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} |")

    columns = [np.ascontiguousarray(table[:, c]) for c in range(20)]
    ours, theirs = best_of(max(args.repeat, 5), lambda: core.holes(MCAR(random_seed=SEED), columns, RATE, every),
                           lambda: MCAR(random_seed=SEED)(table, RATE))
    print(f"\nMCAR on 20 columns in place (marks only) / the direct call: {ours:.3f} s / {theirs:.3f} s = "
          f"{ours / theirs:.2f}")


if __name__ == "__main__":
    main()
