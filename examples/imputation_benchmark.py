"""Comparing imputers on known holes
=================================

Compare imputers on holes of known values with gapkit.study: every mechanism, rate and repeat.

The table is scikit-learn's diabetes data (442 patients, 10 measurements), read from the files
that scikit-learn installs; nothing is downloaded. For every mechanism and mode (MCAR, MAR, MNAR),
rate and repeat, gapkit blanks cells, each imputer fills them in on the same holes, and the error
is measured on the blanked cells in units of each column's standard deviation (nrmse: 0 is
perfect, 1 is as far off as a typical value is from the mean). It prints the mean error over the
repeats and draws it against the rate (docs/imputation_benchmark.png is this picture).

    pip install ".[study,examples]"
    python examples/imputation_benchmark.py                       # rates 0.1 to 0.4, 3 repeats
    python examples/imputation_benchmark.py --repeats 10 --jobs -1 --results study.parquet
"""
import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import pandas as pd  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.experimental import enable_iterative_imputer  # noqa: E402,F401  (enables the import below)
from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer  # noqa: E402

from gapforge import MAR, MNAR  # noqa: E402
from gapkit import MCAR, plot_study, study  # noqa: E402

GENERATORS = {
    "MCAR": MCAR,
    "MAR GM": lambda random_seed: MAR(mode="gm", variance=0.1, random_seed=random_seed),
    "MAR MAX": lambda random_seed: MAR(mode="max", random_seed=random_seed),
    "MAR MIN": lambda random_seed: MAR(mode="min", random_seed=random_seed),
    "MNAR GM": lambda random_seed: MNAR(mode="gm", variance=0.1, random_seed=random_seed),
    "MNAR MAX": lambda random_seed: MNAR(mode="max", random_seed=random_seed),
    "MNAR MIN": lambda random_seed: MNAR(mode="min", random_seed=random_seed),
    "MNAR BLOCK": lambda random_seed: MNAR(mode="block", block_size=(0.5, 0.1), random_seed=random_seed),
    "MNAR BLOB": lambda random_seed: MNAR(mode="blob", n_blobs=5, random_seed=random_seed),
}

IMPUTERS = {
    "mean": SimpleImputer(strategy="mean", keep_empty_features=True),
    "median": SimpleImputer(strategy="median", keep_empty_features=True),
    "kNN (k=5)": KNNImputer(n_neighbors=5, keep_empty_features=True),
    "iterative": IterativeImputer(max_iter=10, random_state=0, keep_empty_features=True),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rates", type=float, nargs="+", default=[0.1, 0.2, 0.3, 0.4])
    parser.add_argument("--repeats", type=int, default=3, help="holes drawn per mechanism and rate")
    parser.add_argument("--jobs", type=int, default=None, help="joblib's n_jobs (default 1; -1: all cores)")
    parser.add_argument("--results", type=Path, default=None, help="a Parquet file to keep and resume from")
    parser.add_argument("--plot", type=Path, default=Path("imputation_benchmark.png"))
    args = parser.parse_args()

    data = load_diabetes(as_frame=True, scaled=False).data
    table = study(data, IMPUTERS, GENERATORS, args.rates, repeats=args.repeats, metrics=["nrmse", "rmse"],
                  n_jobs=args.jobs, results=args.results)

    print(f"diabetes data, 442 x 10, {len(table)} fits, {table['fit_seconds'].sum():.1f} s of fitting")
    print("nrmse on the blanked cells, mean over the repeats (lower is better)\n")
    errors = table.pivot_table(index=["generator", "rate"], columns="imputer", values="nrmse", sort=False)
    with pd.option_context("display.float_format", "{:.3f}".format, "display.width", 120):
        print(errors.to_string(index_names=False, sparsify=False))
    plot_study(table, "nrmse").savefig(args.plot, metadata={"Software": None})
    print(f"\nchart saved to {args.plot}")


if __name__ == "__main__":
    main()
