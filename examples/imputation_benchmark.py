"""Comparing imputers on known holes
=================================

Compare imputers on holes of known values: one row of results per mechanism and mode.

The table is scikit-learn's diabetes data (442 patients, 10 measurements), read from the files
that scikit-learn installs; nothing is downloaded. For every mechanism (MCAR, MAR, MNAR) and
mode, and for a few seeds, gapkit and gapforge blank a share of the cells; each imputer fills them
in; the error is the root mean square difference between the filled-in and the true values over
the blanked cells, in units of each column's standard deviation (0 is perfect, 1 is as far off as
a typical value is from the mean). The script prints the table of errors and saves a bar chart.

    pip install . pandas scikit-learn matplotlib
    python examples/imputation_benchmark.py                       # rate 0.2, 5 seeds
    python examples/imputation_benchmark.py --rate 0.3 --seeds 10 --plot errors.png
"""
import argparse
import time
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.experimental import enable_iterative_imputer  # noqa: E402,F401  (enables the import below)
from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer  # noqa: E402

from gapforge import MAR, MNAR  # noqa: E402
from gapkit import MCAR  # noqa: E402

# Each entry builds a fresh generator for a seed, so that every run is reproducible.
MECHANISMS = {
    "MCAR": lambda seed: MCAR(random_seed=seed),
    "MAR GM": lambda seed: MAR(mode="gm", variance=0.1, random_seed=seed),
    "MAR MAX": lambda seed: MAR(mode="max", random_seed=seed),
    "MAR MIN": lambda seed: MAR(mode="min", random_seed=seed),
    "MNAR GM": lambda seed: MNAR(mode="gm", variance=0.1, random_seed=seed),
    "MNAR MAX": lambda seed: MNAR(mode="max", random_seed=seed),
    "MNAR MIN": lambda seed: MNAR(mode="min", random_seed=seed),
    "MNAR BLOCK": lambda seed: MNAR(mode="block", block_size=(0.5, 0.1), random_seed=seed),
    "MNAR BLOB": lambda seed: MNAR(mode="blob", n_blobs=5, random_seed=seed),
}

IMPUTERS = {
    "mean": lambda: SimpleImputer(strategy="mean", keep_empty_features=True),
    "median": lambda: SimpleImputer(strategy="median", keep_empty_features=True),
    "kNN (k=5)": lambda: KNNImputer(n_neighbors=5, keep_empty_features=True),
    "iterative": lambda: IterativeImputer(max_iter=10, random_state=0, keep_empty_features=True),
}


def standardized_diabetes() -> pd.DataFrame:
    """The diabetes measurements in their original units, each column scaled to mean 0, sd 1."""
    data = load_diabetes(as_frame=True, scaled=False).data
    return (data - data.mean()) / data.std(ddof=0)


def rmse_on_holes(truth: np.ndarray, holed: np.ndarray, filled: np.ndarray) -> float:
    holes = np.isnan(holed) & ~np.isnan(truth)
    return float(np.sqrt(np.mean((filled[holes] - truth[holes]) ** 2)))


def run(rate: float, seeds: int) -> tuple[pd.DataFrame, pd.Series]:
    truth = standardized_diabetes().to_numpy(dtype=np.float64, copy=True)
    errors = {name: {imputer: [] for imputer in IMPUTERS} for name in MECHANISMS}
    shares = {name: [] for name in MECHANISMS}
    for name, make in MECHANISMS.items():
        for seed in range(seeds):
            holed = make(seed)(truth, rate)  # a new float64 array; `truth` keeps every value
            shares[name].append(float(np.isnan(holed).mean()))
            for imputer_name, make_imputer in IMPUTERS.items():
                filled = make_imputer().fit_transform(holed)
                errors[name][imputer_name].append(rmse_on_holes(truth, holed, filled))
    result = pd.DataFrame({name: {imp: np.mean(v) for imp, v in row.items()} for name, row in errors.items()}).T
    missing = pd.Series({name: np.mean(v) for name, v in shares.items()}, name="missing")
    return result, missing


def plot(result: pd.DataFrame, rate: float, seeds: int, path: Path) -> None:
    fig, ax = plt.subplots(figsize=(8.0, 4.2), dpi=100)
    positions = np.arange(len(result.index))
    width = 0.8 / len(result.columns)
    for i, imputer in enumerate(result.columns):
        ax.barh(positions + (i - (len(result.columns) - 1) / 2) * width, result[imputer],
                height=width, label=imputer)
    ax.set_yticks(positions, result.index)
    ax.invert_yaxis()
    ax.set_xlabel("RMSE on the blanked cells (column standard deviations)")
    ax.set_title(f"Imputation error on the diabetes data, missing_rate={rate}, mean of {seeds} seeds",
                 fontsize=10)
    ax.grid(axis="x", alpha=0.3)
    ax.legend(title="imputer", fontsize=8, title_fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, metadata={"Software": None})
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rate", type=float, default=0.2, help="missing_rate of every generator (default 0.2)")
    parser.add_argument("--seeds", type=int, default=5, help="seeds per mechanism, averaged (default 5)")
    parser.add_argument("--plot", type=Path, default=Path("imputation_benchmark.png"),
                        help="where to save the bar chart (default imputation_benchmark.png)")
    args = parser.parse_args()

    started = time.perf_counter()
    with warnings.catch_warnings():
        # IterativeImputer may stop at max_iter before it converges; that is part of the comparison.
        warnings.simplefilter("ignore", ConvergenceWarning)
        result, missing = run(args.rate, args.seeds)
    elapsed = time.perf_counter() - started

    print(f"diabetes data, 442 x 10, missing_rate={args.rate}, {args.seeds} seeds, {elapsed:.1f} s")
    print("RMSE on the blanked cells, in column standard deviations (lower is better)\n")
    shown = result.copy()
    shown.insert(0, "missing", missing)
    shown.index.name = "mechanism"
    with pd.option_context("display.float_format", "{:.3f}".format, "display.width", 120):
        print(shown)
    best = result.idxmin(axis=1)
    print("\nbest imputer per mechanism: " + ", ".join(f"{m}: {b}" for m, b in best.items()))
    plot(result, args.rate, args.seeds, args.plot)
    print(f"chart saved to {args.plot}")


if __name__ == "__main__":
    main()
