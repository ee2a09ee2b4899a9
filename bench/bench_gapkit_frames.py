"""gapkit beyond NumPy and pandas: what a polars or pyarrow table costs next to a pandas DataFrame,
and what the Amputer transformer costs next to the plain call; both ratios measured in this run.

    PYTHONPATH=build/<dir> python3 bench/bench_gapkit_frames.py [--rows 1000000] [--cols 20] [--repeat 5]

Figures (1,000,000 x 20 float64, rate 0.2, every call with a new generator of the same seed):
- MCAR(seed)(table, 0.2) with a polars DataFrame in and out / with a pandas DataFrame in and out
  (and the same for a pyarrow Table), and amputate with its mask, polars / pandas, for every class
  and mode;
- Amputer(random_state=seed, missing_rate=0.2, ...).fit_transform(X) / amputate(X, generator, 0.2),
  for every class and mode, for a NumPy array and for a pandas DataFrame.
Times are the best of --repeat calls; the pairs are measured alternately, so that the machine's
load falls on both sides alike.
"""
import argparse
import os
import time

import numpy as np
import pandas as pd
import polars as pl

from gapforge import MAR, MNAR
from gapkit import MCAR, Amputer, amputate

SEED = 1
RATE = 0.2
# Every class and mode, by the Amputer's parameters and the generator they build; MAR at share 0.4,
# so that a 1,000,000-row table stays within its pass limit.
MECHANISMS = [
    ("MCAR", {"mechanism": "MCAR"}, lambda: MCAR(random_seed=SEED)),
    *[(f"MNAR {mode.upper()}", {"mechanism": "MNAR", "mode": mode},
       lambda mode=mode: MNAR(mode=mode, random_seed=SEED))
      for mode in ("gm", "max", "min", "block", "blob")],
    *[(f"MAR {mode.upper()}", {"mechanism": "MAR", "mode": mode, "max_missing_per_column": 0.4},
       lambda mode=mode: MAR(mode=mode, max_missing_per_column=0.4, random_seed=SEED))
      for mode in ("gm", "max", "min")],
]


def best_pair(repeat, first, second):
    """The best time of each of two calls, measured alternately."""
    times = ([], [])
    for _ in range(repeat):
        for fn, spent in zip((first, second), times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def row(label, ours, theirs, goal):
    print(f"| {label} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} | {goal} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    array = np.random.default_rng(0).random((args.rows, args.cols))
    names = [f"c{i}" for i in range(args.cols)]
    pandas_frame = pd.DataFrame(array, columns=names)
    polars_frame = pl.DataFrame(array, schema=names)
    arrow_table = polars_frame.to_arrow()

    print(f"gapkit frame figures; {os.cpu_count()} processors, numpy {np.__version__}, pandas "
          f"{pd.__version__}, polars {pl.__version__}; {args.rows:,} x {args.cols} float64, rate {RATE}, "
          f"best of {args.repeat}")
    print()
    print("| figure | ours s | baseline s | ratio | goal |")
    print("|---|---|---|---|---|")

    def mcar(table):
        return lambda: MCAR(random_seed=SEED)(table, RATE)

    pandas_call = mcar(pandas_frame)
    for label, table in (("polars", polars_frame), ("pyarrow", arrow_table)):
        ours, theirs = best_pair(args.repeat, mcar(table), pandas_call)
        row(f"MCAR call, {label} in and out / pandas in and out", ours, theirs,
            "<= 1.5" if label == "polars" else "")

    for name, params, make in MECHANISMS:
        def with_mask(table, make=make):
            return lambda: amputate(table, make(), RATE, return_mask=True)

        ours, theirs = best_pair(args.repeat, with_mask(polars_frame), with_mask(pandas_frame))
        row(f"amputate with its mask, {name}, polars / pandas", ours, theirs, "")

    for name, params, make in MECHANISMS:
        for label, table in (("ndarray", array), ("pandas", pandas_frame)):
            ours, theirs = best_pair(
                args.repeat,
                lambda: Amputer(missing_rate=RATE, random_state=SEED, **params).fit_transform(table),
                lambda: amputate(table, make(), RATE))
            row(f"Amputer.fit_transform / amputate, {name}, {label}", ours, theirs, "<= 1.1")

    # The holes are the same on every path: a check that the figures compare like with like.
    holed = MCAR(random_seed=SEED)(polars_frame, RATE)
    expected = np.isnan(MCAR(random_seed=SEED)(array, RATE))
    assert np.array_equal(holed.select(pl.all().is_null()).to_numpy(), expected)
    fitted = Amputer(missing_rate=RATE, random_state=SEED).fit_transform(array)
    assert np.array_equal(np.isnan(fitted), expected)


if __name__ == "__main__":
    main()
