"""plot_study: a study's error against the missing rate, one panel per imputer, one line per
generator, with the spread over repeats (matplotlib, an optional extra)."""
from __future__ import annotations

import math
import os
from typing import Any

import numpy as np

__all__ = ["plot_study"]

# The columns a results table has besides its metrics (gapkit._study writes them).
_NOT_METRICS = {"imputer", "generator", "rate", "repeat", "seed", "blanked", "fit_seconds",
                "transform_seconds", "warnings", "error"}


def plot_study(results: Any, metric: str | None = None, *, columns: int | None = None,
               title: str | None = None) -> Any:
    """Draw a study's error against the missing rate.

    Parameters
    ----------
    results : pandas.DataFrame or path
        What ``study`` returns, or the path of its results file (Parquet).
    metric : str, optional
        The metric column to draw; by default the first metric of the table.
    columns : int, optional
        Panels per row of the figure; by default up to three panels in a row, and a square of them
        beyond (four panels in two rows of two).
    title : str, optional
        The figure's title; by default the metric and the number of repeats.

    Returns
    -------
    matplotlib.figure.Figure
        One panel per imputer (in the table's order, sharing the error axis), one line per
        generator (the same colour in every panel): the mean over repeats at each rate, and a band
        from the smallest to the largest repeat. Failed fits (a row with an error) and NaN scores
        are left out. Needs matplotlib (``pip install "gapforge[plot]"``).

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import pandas as pd
    >>> from gapkit import plot_study
    >>> table = pd.DataFrame({"imputer": ["mean"] * 4, "generator": ["MCAR"] * 4,
    ...                       "rate": [0.1, 0.1, 0.3, 0.3], "repeat": [0, 1, 0, 1],
    ...                       "rmse": [1.0, 1.2, 1.1, 1.3], "error": [None] * 4})
    >>> figure = plot_study(table)
    >>> [ax.get_title() for ax in figure.axes]
    ['mean']
    """
    from gapkit._plot import _pyplot  # matplotlib, or the ImportError that names the extra

    plt = _pyplot()
    table = _results_table(results)
    metric = _metric(table, metric)
    if columns is not None and (isinstance(columns, bool) or not isinstance(columns, int) or columns < 1):
        raise ValueError(f"columns must be an integer of at least 1, not {columns!r}")
    if "error" in table.columns:
        table = table[table["error"].isna()]
    table = table[np.isfinite(table[metric].to_numpy(dtype=np.float64))]
    if table.empty:
        raise ValueError(f"plot_study(): no finished fit has a {metric!r} score to draw")

    imputers = list(dict.fromkeys(table["imputer"]))
    generators = list(dict.fromkeys(table["generator"]))
    colours = plt.rcParams["axes.prop_cycle"].by_key().get("color", ["C0"])
    if columns is None:
        columns = len(imputers) if len(imputers) <= 3 else math.ceil(math.sqrt(len(imputers)))
    per_row = min(columns, len(imputers))
    rows = math.ceil(len(imputers) / per_row)
    figure, axes = plt.subplots(rows, per_row, figsize=(0.6 + 3.6 * per_row, 0.9 + 2.9 * rows),
                                dpi=100, sharey=True, squeeze=False, layout="constrained")
    for ax in axes.flat[len(imputers):]:
        ax.remove()
    for ax, imputer in zip(axes.flat, imputers):
        mine = table[table["imputer"] == imputer]
        for n, generator in enumerate(generators):
            points = mine[mine["generator"] == generator].groupby("rate")[metric].agg(["mean", "min", "max"])
            if points.empty:
                continue
            colour = colours[n % len(colours)]
            rate = points.index.to_numpy(dtype=np.float64)
            ax.plot(rate, points["mean"], marker="o", markersize=3, color=colour, label=generator)
            ax.fill_between(rate, points["min"], points["max"], color=colour, alpha=0.18, linewidth=0)
        ax.set_title(str(imputer), fontsize=9)
        ax.set_xlabel("missing rate", fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(alpha=0.3)
    for ax in axes[:, 0]:
        ax.set_ylabel(metric, fontsize=8)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    seen = dict(zip(labels, handles))
    for ax in axes.flat[1:len(imputers)]:
        h, l = ax.get_legend_handles_labels()
        seen.update({label: handle for label, handle in zip(l, h) if label not in seen})
    figure.legend(list(seen.values()), list(seen.keys()), title="generator", fontsize=7, title_fontsize=8,
                  loc="outside right center")
    if title is None:
        repeats = table.groupby(["imputer", "generator", "rate"]).size().max()
        title = f"{metric} on the blanked cells: mean and range over {repeats} repeat{'s' if repeats != 1 else ''}"
    figure.suptitle(title, fontsize=10)
    return figure


def _results_table(results: Any) -> Any:
    import pandas as pd

    if isinstance(results, (str, os.PathLike)):
        return pd.read_parquet(os.fspath(results))
    if isinstance(results, pd.DataFrame):
        return results
    raise TypeError(f"plot_study() takes the table that study() returns or the path of its results "
                    f"file, not {type(results).__name__}")


def _metric(table: Any, metric: str | None) -> str:
    for needed in ("imputer", "generator", "rate"):
        if needed not in table.columns:
            raise ValueError(f"plot_study(): the table has no column {needed!r}; pass what study() returns")
    metrics = [c for c in table.columns if c not in _NOT_METRICS]
    if metric is None:
        if not metrics:
            raise ValueError("plot_study(): the table has no metric column")
        return metrics[0]
    if metric not in metrics:
        raise ValueError(f"plot_study(): no metric column {metric!r}; the table has {metrics}")
    return metric
