"""The scores of a study's fit, on the cells that its generator blanked and on nothing else.

Number columns are scored by the difference between the imputed and the true values, pooled over
the blanked cells of all of them; the normalised scores first divide each column's differences by
that column's standard deviation (of its present values in the table given to the study), so that
columns of different units weigh alike. Text columns are scored by the share of blanked cells
imputed exactly.
"""
from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

__all__ = ["METRICS", "metric_functions", "score", "TableFacts"]


class TableFacts:
    """What the scores need to know of the study's table, computed once: which columns are numbers,
    and the standard deviation of each number column (NaN for the others)."""

    def __init__(self, numeric: np.ndarray, spread: np.ndarray):
        self.numeric = numeric
        self.spread = spread

    @classmethod
    def of(cls, data: Any) -> "TableFacts":
        columns = _columns(data)
        numeric = np.array([_is_numeric(c) for c in columns], dtype=bool)
        spread = np.full(len(columns), np.nan)
        for c in np.flatnonzero(numeric):
            values = columns[c].astype(np.float64)
            values = values[~np.isnan(values)]
            if values.size:
                spread[c] = values.std()
        return cls(numeric, spread)


def _columns(table: Any) -> list[np.ndarray]:
    if isinstance(table, np.ndarray):
        return [table[:, c] for c in range(table.shape[1])]
    return [table.iloc[:, c].to_numpy() for c in range(table.shape[1])]


def _is_numeric(column: np.ndarray) -> bool:
    if column.dtype.kind in "biuf":
        return True
    if column.dtype.kind != "O":
        return False
    # An object column is numbers when every value is a real number or missing (None, NaN).
    return all(v is None or (isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool))
               for v in column)


def _numeric_differences(truth, imputed, mask, facts: TableFacts, normalised: bool) -> np.ndarray:
    """imputed - truth over the blanked cells of the number columns (divided by each column's
    standard deviation when normalised; columns without spread are then left out)."""
    truth_columns, imputed_columns = _columns(truth), _columns(imputed)
    parts = []
    for c in np.flatnonzero(facts.numeric):
        cells = mask[:, c]
        if not cells.any():
            continue
        difference = (np.asarray(imputed_columns[c][cells], dtype=np.float64)
                      - np.asarray(truth_columns[c][cells], dtype=np.float64))
        if normalised:
            spread = facts.spread[c]
            if not spread > 0:
                continue
            difference = difference / spread
        parts.append(difference)
    return np.concatenate(parts) if parts else np.zeros(0)


def _rmse(difference: np.ndarray) -> float:
    return float(np.sqrt(np.mean(difference ** 2))) if difference.size else math.nan


def _mae(difference: np.ndarray) -> float:
    return float(np.mean(np.abs(difference))) if difference.size else math.nan


def _bias(difference: np.ndarray) -> float:
    return float(np.mean(difference)) if difference.size else math.nan


def _accuracy(truth, imputed, mask, facts: TableFacts) -> float:
    truth_columns, imputed_columns = _columns(truth), _columns(imputed)
    hits = cells = 0
    for c in np.flatnonzero(~facts.numeric):
        blanked = mask[:, c]
        for want, got in zip(truth_columns[c][blanked], imputed_columns[c][blanked]):
            cells += 1
            hits += bool(want == got) if got is not None else 0
    return hits / cells if cells else math.nan


def _on_numbers(score, normalised):
    def metric(truth, imputed, mask, facts):
        return score(_numeric_differences(truth, imputed, mask, facts, normalised))

    return metric


# name -> f(truth, imputed, blanked cells as a boolean array, TableFacts) -> float
METRICS: dict[str, Callable[..., float]] = {
    "rmse": _on_numbers(_rmse, False),
    "mae": _on_numbers(_mae, False),
    "nrmse": _on_numbers(_rmse, True),
    "nmae": _on_numbers(_mae, True),
    "bias": _on_numbers(_bias, False),
    "accuracy": _accuracy,
}


def metric_functions(metrics: Any, reserved: set[str]) -> list[tuple[str, str | Callable[..., Any]]]:
    """The study's metrics as (column name, built-in name or user function), checked.

    ``metrics`` is a sequence of built-in names and functions (a function's column is its
    ``__name__``), or a mapping from column name to either.
    """
    if isinstance(metrics, str):
        metrics = [metrics]
    if isinstance(metrics, Mapping):
        entries = list(metrics.items())
    else:
        try:
            entries = [(m if isinstance(m, str) else getattr(m, "__name__", None), m) for m in metrics]
        except TypeError:
            raise TypeError(f"metrics must be a sequence of metric names and functions, or a mapping "
                            f"from name to either, not {type(metrics).__name__}") from None
    if not entries:
        raise ValueError("metrics: give at least one metric")
    out, seen = [], set()
    for name, metric in entries:
        if isinstance(metric, str):
            if metric not in METRICS:
                raise ValueError(f"metrics: unknown metric {metric!r}; the metrics are "
                                 f"{', '.join(map(repr, METRICS))}, or a function "
                                 f"f(truth, imputed, mask) -> float")
        elif not callable(metric):
            raise TypeError(f"metrics: {metric!r} is neither a metric name nor a function")
        if not isinstance(name, str) or not name:
            raise TypeError(f"metrics: {metric!r} has no name; pass a mapping {{name: function}}")
        if name in reserved:
            raise ValueError(f"metrics: the name {name!r} is taken by a column of the results")
        if name in seen:
            raise ValueError(f"metrics: {name!r} is given twice")
        seen.add(name)
        out.append((name, metric))
    return out


def score(metrics, truth, imputed, mask, facts: TableFacts) -> dict[str, float]:
    """Every metric of a fit. Built-in metrics see the blanked cells as a boolean array; a user's
    function gets the tables of the study's kind and the mask as amputate returned it."""
    cells = np.asarray(mask, dtype=bool)
    scores = {}
    for name, metric in metrics:
        if isinstance(metric, str):
            scores[name] = METRICS[metric](truth, imputed, cells, facts)
        else:
            scores[name] = float(metric(truth, imputed, mask))
    return scores
