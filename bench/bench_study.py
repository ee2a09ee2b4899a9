"""gapkit's study figures, each measured in this one run:

1. little_test on a 100,000 x 8 table with 20 % of its cells blanked by MCAR: its processor and
   wall seconds (the goal: well under a second), and, when PEER_PYTHON names an interpreter with
   a peer's implementation of the same test installed (kept apart from this environment), the
   peer's seconds on the same table and the ratio peer / little_test;
2. little_test 100,000 x 8 / 10,000 x 8: how its time grows with the rows (its EM works on
   sums per missingness pattern, so the rows are read a fixed number of times);
3. study / the plain loop it replaces (amputate, fit, transform, RMSE on the blanked cells) for a
   fast imputer, with n_jobs=1: the cost of its seeds, checks and table, with and without a
   results file (written again after every fit).

    PYTHONPATH=build/tests python3 bench/bench_study.py [--repeat N] [--peer-rows N]
    PEER_PYTHON=/path/to/peer-venv/bin/python PYTHONPATH=... python3 bench/bench_study.py

Times are the best of --repeat runs (default 3), the two sides of a ratio measured in alternation.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

from gapkit import MCAR, amputate, little_test, study

PEER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import pandas as pd
    from pyampute.exploration.mcar_statistical_tests import MCARTest
    table = pd.DataFrame(np.load(sys.argv[1]))
    started = time.perf_counter()
    p_value = MCARTest(method="little").little_mcar_test(table)
    print(time.perf_counter() - started, p_value)
""")


def table_with_holes(rows, columns=8, seed=0):
    rng = np.random.default_rng(seed)
    mixing = rng.normal(size=(columns, columns)) + 2 * np.eye(columns)
    return MCAR(random_seed=seed)(rng.normal(size=(rows, columns)) @ mixing, 0.2)


def best_of(repeat, *fns):
    """Best wall and processor seconds of each function, alternating within each round."""
    best = [(float("inf"), float("inf")) for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            wall, cpu = time.perf_counter(), time.process_time()
            fn()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            best[i] = (min(best[i][0], wall), min(best[i][1], cpu))
    return best


def peer_seconds(python, table):
    with tempfile.TemporaryDirectory() as work:
        path = Path(work) / "table.npy"
        np.save(path, table)
        out = subprocess.run([python, "-c", PEER, str(path)], capture_output=True, text=True, check=True)
    seconds, p_value = out.stdout.split()
    return float(seconds), float(p_value)


class MeanImputer:
    def get_params(self, deep=True):
        return {}

    def fit(self, X, y=None):
        self.means_ = np.nanmean(X, axis=0)
        return self

    def transform(self, X):
        return np.where(np.isnan(X), self.means_, X)


def plain_loop(data, rates, repeats):
    for rate in rates:
        for repeat in range(repeats):
            holed, mask = amputate(data, MCAR(random_seed=repeat), rate, return_mask=True)
            imputed = MeanImputer().fit(holed).transform(holed)
            float(np.sqrt(np.mean((imputed[mask] - data[mask]) ** 2)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-rows", type=int, default=100_000,
                        help="rows of the peer's table (its time grows fast with them)")
    args = parser.parse_args()

    large, small = table_with_holes(100_000), table_with_holes(10_000)
    result = little_test(large)
    [(wall, cpu), (small_wall, small_cpu)] = best_of(args.repeat, lambda: little_test(large),
                                                     lambda: little_test(small))
    print("| figure | value |")
    print("|---|---|")
    print(f"| little_test 100,000 x 8, wall / processor seconds | {wall:.3f} / {cpu:.3f} |")
    print(f"| its result | statistic {result.statistic:.1f}, df {result.df}, p {result.p_value:.3f} |")
    print(f"| little_test 100,000 x 8 / 10,000 x 8 (processor) | {cpu / small_cpu:.2f} |")
    python = os.environ.get("PEER_PYTHON")
    if python:
        rows = args.peer_rows
        ours = table_with_holes(rows) if rows != 100_000 else large
        [(our_wall, _)] = best_of(args.repeat, lambda: little_test(ours))
        seconds, p_value = peer_seconds(python, ours)
        print(f"| peer's test {rows:,} x 8, wall seconds (p {p_value:.3f}; ours {little_test(ours).p_value:.3f}) "
              f"| {seconds:.1f} |")
        print(f"| peer / little_test, {rows:,} x 8 (wall) | {seconds / our_wall:.0f} |")

    data = np.random.default_rng(1).normal(size=(2_000, 10))
    rates, repeats = [0.1, 0.2, 0.3], 10
    with tempfile.TemporaryDirectory() as work:
        counter = iter(range(10**6))

        def with_file():
            study(data, {"mean": MeanImputer()}, {"MCAR": MCAR}, rates, repeats=repeats, n_jobs=1,
                  progress=False, results=Path(work) / f"r{next(counter)}.parquet")

        [(loop, _), (bare, _), (filed, _)] = best_of(
            args.repeat, lambda: plain_loop(data, rates, repeats),
            lambda: study(data, {"mean": MeanImputer()}, {"MCAR": MCAR}, rates, repeats=repeats,
                          n_jobs=1, progress=False),
            with_file)
    fits = len(rates) * repeats
    print(f"| study / plain loop, {fits} fits of a mean imputer on 2,000 x 10, n_jobs=1 | {bare / loop:.2f} |")
    print(f"| study with a results file / plain loop, the same | {filed / loop:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
