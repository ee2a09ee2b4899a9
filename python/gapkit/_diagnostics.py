"""Diagnostics of where a table's values are missing: Little's test of missing completely at random
(``little_test``) and the table of missingness patterns (``patterns``, drawn by ``plot_patterns``).

Both group the rows by their pattern of missing cells once. The test's EM then works on each
pattern's sums and cross-products of its observed values, so that an iteration costs
O(patterns x columns^3) whatever the number of rows: 100,000 x 8 takes a small part of a second.
"""
from __future__ import annotations

import math
import sys
import warnings
from typing import Any, NamedTuple

import numpy as np

__all__ = ["little_test", "LittleTest", "patterns", "plot_patterns"]

# EM stops when no entry of the mean or covariance moves by more than this share of its column's
# scale; the iteration cap only guards against tables on which it crawls.
_TOLERANCE = 1e-10
_MAX_ITERATIONS = 10_000


class LittleTest(NamedTuple):
    """The result of ``little_test``: the chi-square statistic, its degrees of freedom and the
    p-value (small values speak against missing completely at random)."""

    statistic: float
    df: int
    p_value: float


def _table_values(data: Any, what: str) -> tuple[np.ndarray, list[Any]]:
    """A table as a 2-D array (objects where it holds text) and its column labels: NumPy arrays
    (labels 0, 1, ...), pandas DataFrames, and polars or pyarrow tables (nulls as None)."""
    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            raise ValueError(f"{what} takes a two-dimensional table, not {data.ndim}-dimensional")
        return data, list(range(data.shape[1]))
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(data, pandas.DataFrame):
        return data.to_numpy(), list(data.columns)
    module = type(data).__module__.split(".")[0]
    if module in ("polars", "pyarrow"):
        import narwhals.stable.v2 as nw

        frame = nw.from_native(data, eager_only=True)
        return frame.to_numpy(), list(frame.columns)
    raise TypeError(f"{what} takes a NumPy array or a pandas, polars or pyarrow table, "
                    f"not {type(data).__module__}.{type(data).__qualname__}")


def _missing(values: np.ndarray) -> np.ndarray:
    """Where a table's values are missing: NaN, None, pandas' NA and NaT."""
    if values.dtype.kind in "fc":
        return np.isnan(values)
    if values.dtype.kind in "mM":
        return np.isnat(values)
    if values.dtype.kind in "biu":
        return np.zeros(values.shape, dtype=bool)

    def absent(v: object) -> bool:
        if v is None or v is getattr(sys.modules.get("pandas"), "NA", None):
            return True
        if isinstance(v, (float, np.floating)):
            return bool(np.isnan(v))
        return type(v).__name__ in ("NAType", "NaTType")

    return np.frompyfunc(absent, 1, 1)(values).astype(bool)


def _group_patterns(observed: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The distinct rows of a boolean matrix, each row's group and each group's size.

    Rows are read as integers (one bit per column) where they fit in 63 bits, else as the bytes of
    their packed bits: one sort of n keys either way."""
    rows, columns = observed.shape
    if columns <= 63:
        keys = observed.astype(np.int64) @ (np.int64(1) << np.arange(columns, dtype=np.int64))
    else:
        packed = np.packbits(observed, axis=1)
        keys = np.ascontiguousarray(packed).view(np.dtype((np.void, packed.shape[1]))).reshape(rows)
    _, first, inverse, counts = np.unique(keys, return_index=True, return_inverse=True, return_counts=True)
    return observed[first], inverse.reshape(-1), counts


# --- patterns -----------------------------------------------------------------------------------

def patterns(data: Any) -> Any:
    """The distinct patterns of missing cells of a table, with the number of rows of each.

    Parameters
    ----------
    data
        A NumPy array or a pandas, polars or pyarrow table. Missing is NaN, None, pandas' NA and
        NaT, a null in polars and pyarrow (and NaN in their float columns).

    Returns
    -------
    pandas.DataFrame
        One row per distinct pattern: one integer column per column of ``data`` (named as in
        ``data``; 0, 1, ... for an array) holding 1 where the pattern's cells are observed and 0
        where they are missing, and an integer column ``count``, the number of rows with that
        pattern. Rows are sorted most frequent first; patterns of equal counts by the number of
        missing cells, fewest first, then observed before missing from the first column on. The
        index is 0, 1, ...; ``count`` sums to the number of rows. ``plot_patterns`` draws it.

    Examples
    --------
    >>> import numpy as np
    >>> from gapkit import patterns
    >>> data = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, 6.0], [np.nan, np.nan, 9.0], [1.0, 2.0, 3.0]])
    >>> patterns(data)
       0  1  2  count
    0  1  1  1      2
    1  1  0  1      1
    2  0  0  1      1
    """
    import pandas as pd

    values, labels = _table_values(data, "patterns()")
    if "count" in labels:
        raise ValueError("patterns(): the table has a column named 'count', the name of the "
                         "column of row counts; rename it")
    observed = ~_missing(values)
    distinct, _, counts = _group_patterns(observed)
    # Most frequent first; then fewest missing cells; then observed (1) before missing (0) from
    # the first column on (np.lexsort sorts by its last key first).
    keys = [~distinct[:, c] for c in reversed(range(distinct.shape[1]))]
    order = np.lexsort(keys + [(~distinct).sum(axis=1), -counts]) if len(counts) else np.zeros(0, int)
    table = pd.DataFrame(distinct[order].astype(np.int64), columns=pd.Index(labels, dtype=object))
    table["count"] = counts[order].astype(np.int64)
    return table


def plot_patterns(table: Any, *, ax: Any = None, title: str | None = None) -> Any:
    """Draw a table of missingness patterns: the pattern matrix, rows' counts and missing cells.

    One row per pattern from top to bottom in the table's order, one column per table column:
    observed cells blue, missing ones red. On the left each pattern's count (or frequency), on
    the right its number of missing columns, at the bottom each column's missing cells (the sum
    of count, or freq, over the patterns that miss it). Needs matplotlib
    (``pip install "gapforge[plot]"``).

    Parameters
    ----------
    table : pandas.DataFrame
        What ``patterns`` returns: one 0/1 column per table column (1 observed, 0 missing) and a
        column ``count`` of rows per pattern; or, instead of ``count``, a float column ``freq``
        (the share of rows of each pattern, as a generator with patterns and frequencies takes
        them).
    ax : matplotlib Axes, optional
        Where to draw; a new figure sized to the table is made when it is not given.
    title : str, optional
        The title; by default how many patterns, and of how many rows when counts are given.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import pandas as pd
    >>> from gapkit import plot_patterns
    >>> table = pd.DataFrame({"a": [1, 0], "b": [0, 1], "freq": [0.7, 0.3]})
    >>> ax = plot_patterns(table)
    >>> [label.get_text() for label in ax.get_yticklabels()]
    ['0.7', '0.3']
    """
    from gapkit._plot import _pyplot  # matplotlib, or the ImportError that names the extra

    plt = _pyplot()
    from matplotlib.colors import ListedColormap

    cells, weights, weight_name, labels = _pattern_table(table)
    n_patterns, n_columns = cells.shape
    if ax is None:
        width = min(12.0, 2.2 + 0.55 * n_columns)
        height = min(10.0, 1.6 + 0.32 * n_patterns)
        _, ax = plt.subplots(figsize=(width, height), dpi=100)
    from gapkit._plot import BLANKED, PRESENT

    ax.imshow(cells, cmap=ListedColormap([BLANKED, PRESENT]), vmin=0, vmax=1, aspect="auto",
              interpolation="nearest")
    ax.set_xticks(np.arange(n_columns + 1) - 0.5, minor=True)
    ax.set_yticks(np.arange(n_patterns + 1) - 0.5, minor=True)
    ax.grid(which="minor", color="white", linewidth=1.0)
    ax.tick_params(which="minor", length=0)
    text = _format_weight(weight_name)
    ax.set_yticks(range(n_patterns), [text(w) for w in weights])
    ax.set_ylabel(weight_name)
    ax.xaxis.tick_top()
    ax.set_xticks(range(n_columns), [str(label) for label in labels], rotation=45 if n_columns > 8 else 0,
                  ha="left" if n_columns > 8 else "center")
    # Right: missing columns per pattern; below: missing cells per column, weighted. Texts in data
    # coordinates, tagged (gid) so that they can be found again.
    for row, k in enumerate((1 - cells).sum(axis=1)):
        ax.text(n_columns - 0.5 + 0.12, row, str(int(k)), ha="left", va="center", fontsize=8,
                clip_on=False, gid="missing columns per pattern")
    per_column = ((1 - cells) * weights[:, None]).sum(axis=0)
    for column, value in enumerate(per_column):
        ax.text(column, n_patterns - 0.5 + 0.12, text(value), ha="center", va="top", fontsize=8,
                clip_on=False, gid="missing per column")
    ax.set_xlabel(f"missing per column ({weight_name}); right: missing columns per pattern",
                  fontsize=8, labelpad=16)
    ax.xaxis.set_label_position("bottom")
    ax.tick_params(length=0)
    if title is None:
        title = f"{n_patterns} pattern{'s' if n_patterns != 1 else ''}"
        if weight_name == "count":
            title += f" in {int(weights.sum())} rows"
    ax.set_title(title, fontsize=10, pad=18)
    return ax


def _format_weight(weight_name: str):
    if weight_name == "count":
        return lambda v: str(int(v))
    return lambda v: f"{float(v):.3g}"


def _pattern_table(table: Any) -> tuple[np.ndarray, np.ndarray, str, list[Any]]:
    """The 0/1 cells, the weights, the weights' name and the column labels of a pattern table,
    checked."""
    pandas = sys.modules.get("pandas")
    if pandas is None or not isinstance(table, pandas.DataFrame):
        raise TypeError(f"plot_patterns() takes the pandas DataFrame that patterns() returns, "
                        f"not {type(table).__name__}")
    present = [name for name in ("count", "freq") if name in table.columns]
    if len(present) != 1:
        raise ValueError("plot_patterns(): the table needs exactly one column 'count' (rows per "
                         "pattern) or 'freq' (share of rows per pattern), besides the 0/1 pattern "
                         f"columns; it has {present or 'neither'}")
    weight_name = present[0]
    labels = [c for c in table.columns if not (isinstance(c, str) and c == weight_name)]
    if not labels:
        raise ValueError("plot_patterns(): the table has no pattern columns")
    cells = table[labels].to_numpy()
    try:
        numbers = cells.astype(np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError("plot_patterns(): pattern cells must be 1 (observed) or 0 (missing)") from error
    if not np.all((numbers == 0) | (numbers == 1)):
        raise ValueError("plot_patterns(): pattern cells must be 1 (observed) or 0 (missing)")
    weights = table[weight_name].to_numpy(dtype=np.float64)
    if not np.all(np.isfinite(weights)) or np.any(weights < 0):
        raise ValueError(f"plot_patterns(): '{weight_name}' must hold finite numbers of at least 0")
    return numbers.astype(np.int64), weights, weight_name, labels


# --- Little's test ------------------------------------------------------------------------------

def little_test(data: Any) -> LittleTest:
    """Little's test of missing completely at random.

    The statistic is ``sum over patterns j of n_j (m_j - mu_j)' S_j^-1 (m_j - mu_j)``, where
    ``n_j`` rows share the pattern ``j`` of observed columns, ``m_j`` is their mean over those
    columns, and ``mu_j``, ``S_j`` are the maximum-likelihood mean and covariance of the table
    (found by EM under a multivariate normal model) restricted to them. Under missing completely
    at random it follows a chi-square distribution with ``sum_j p_j - p`` degrees of freedom
    (``p_j`` observed columns in pattern ``j``, ``p`` columns); a small p-value speaks against
    it. The test sees means only: holes that depend on the values without shifting the observed
    means can pass it.

    Parameters
    ----------
    data
        A table of numbers with missing cells: a NumPy array or a pandas, polars or pyarrow
        table (missing is NaN, None, pandas' NA, a null). Rows with no observed cell are left
        out; every column needs two observed cells.

    Returns
    -------
    LittleTest
        ``(statistic, df, p_value)``. A table without missing cells has one pattern: statistic
        0, df 0 and p-value 1.

    Raises
    ------
    TypeError
        For columns that are not numbers.
    ValueError
        For a column with fewer than two observed cells, or a covariance that is singular (a
        constant column, columns that are exact combinations of others).

    Examples
    --------
    >>> import numpy as np
    >>> from gapkit import MCAR, little_test
    >>> rng = np.random.default_rng(0)
    >>> data = rng.multivariate_normal([0, 0, 0], [[1, .5, .2], [.5, 1, .3], [.2, .3, 1]], 500)
    >>> result = little_test(MCAR(random_seed=1)(data, 0.2))
    >>> result.df, result.p_value > 0.05
    (9, True)
    """
    values, labels = _table_values(data, "little_test()")
    numbers = _as_numbers(values, labels)
    observed = ~np.isnan(numbers)
    keep = observed.any(axis=1)
    numbers, observed = numbers[keep], observed[keep]
    counts_per_column = observed.sum(axis=0)
    short = [labels[c] for c in np.flatnonzero(counts_per_column < 2)]
    if short:
        raise ValueError(f"little_test(): columns {short!r} have fewer than two observed cells")
    batches = _batches(numbers, observed)
    mean, covariance = _em(batches, numbers)
    statistic, df = _statistic(batches, mean, covariance)
    if df <= 0:  # one pattern: the observed means are the ML mean
        return LittleTest(0.0, 0, 1.0)
    return LittleTest(statistic, df, _chi2_sf(statistic, df))


def _as_numbers(values: np.ndarray, labels: list[Any]) -> np.ndarray:
    if values.dtype.kind in "biuf":
        return values.astype(np.float64)
    missing = _missing(values)
    numbers = np.empty(values.shape, dtype=np.float64)
    for c in range(values.shape[1]):
        column = values[:, c]
        try:
            numbers[:, c] = np.where(missing[:, c], np.nan, column).astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"little_test(): column {labels[c]!r} is not numeric") from None
    return numbers


class _Batch:
    """The patterns with the same number of observed columns, stacked so that one EM step treats
    them in a few array operations: per pattern its observed and missing columns, its row count,
    and the sum and cross-product sum of its rows' observed values."""

    def __init__(self, seen, unseen, count, total, cross):
        self.seen, self.unseen, self.count, self.total, self.cross = seen, unseen, count, total, cross
        self.index = np.arange(len(count))[:, None]


def _batches(numbers: np.ndarray, observed: np.ndarray) -> list[_Batch]:
    distinct, group, counts = _group_patterns(observed)
    order = np.argsort(group, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(counts)])
    zeroed = np.where(observed, numbers, 0.0)[order]
    totals = np.add.reduceat(zeroed, bounds[:-1], axis=0)
    crosses = np.stack([zeroed[bounds[g]:bounds[g + 1]].T @ zeroed[bounds[g]:bounds[g + 1]]
                        for g in range(len(counts))])
    batches = []
    width = np.count_nonzero(distinct, axis=1)
    for k in np.unique(width):
        members = np.flatnonzero(width == k)
        seen = np.stack([np.flatnonzero(distinct[g]) for g in members])
        unseen = np.stack([np.flatnonzero(~distinct[g]) for g in members])
        batches.append(_Batch(seen, unseen, counts[members].astype(np.float64),
                              totals[members[:, None], seen],
                              crosses[members[:, None, None], seen[:, :, None], seen[:, None, :]]))
    return batches


def _statistic(batches: list[_Batch], mean: np.ndarray, covariance: np.ndarray) -> tuple[float, int]:
    """Little's statistic and its degrees of freedom for an ML mean and covariance."""
    statistic, df = 0.0, -len(mean)
    for b in batches:
        gap = b.total / b.count[:, None] - mean[b.seen]
        s_oo = covariance[b.seen[:, :, None], b.seen[:, None, :]]
        solved = _solve(s_oo, gap[:, :, None])[:, :, 0]
        statistic += float(np.sum(b.count * np.sum(gap * solved, axis=1)))
        df += b.seen.shape[0] * b.seen.shape[1]
    return statistic, df


def _em(batches: list[_Batch], numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The maximum-likelihood mean and covariance of a multivariate normal from its observed cells.

    A row's missing part is replaced by its conditional expectation given its observed part,
    ``x_m = mu_m + B (x_o - mu_o)`` with ``B = S_mo S_oo^-1``, and its conditional covariance
    ``S_mm - B S_om`` is added to the cross-products. The rows of a pattern share ``B``, so their
    completed sums follow from the pattern's sums of observed values: with ``x = A x_o + c``,
    ``sum x = A s + n c`` and ``sum x x' = A S A' + A s c' + c s' A' + n c c'``.
    """
    rows, p = numbers.shape
    mean = np.nanmean(numbers, axis=0)
    covariance = np.diag(np.nanvar(numbers, axis=0))
    scale = np.sqrt(np.diag(covariance))
    if np.any(scale == 0):
        constant = np.flatnonzero(scale == 0).tolist()
        raise ValueError(f"little_test(): the covariance is singular: columns at positions "
                         f"{constant} are constant")
    for _ in range(_MAX_ITERATIONS):
        first = np.zeros(p)
        second = np.zeros((p, p))
        for b in batches:
            g, k = b.seen.shape
            if k == p:  # complete rows: their sums as they are
                first += b.total.sum(axis=0)
                second += b.cross.sum(axis=0)
                continue
            s_oo = covariance[b.seen[:, :, None], b.seen[:, None, :]]
            s_om = covariance[b.seen[:, :, None], b.unseen[:, None, :]]
            s_mm = covariance[b.unseen[:, :, None], b.unseen[:, None, :]]
            coefficients = _solve(s_oo, s_om).transpose(0, 2, 1)  # B, patterns x missing x observed
            a = np.zeros((g, p, k))
            a[b.index, b.seen, np.arange(k)] = 1.0
            a[b.index, b.unseen, :] = coefficients
            c = np.zeros((g, p))
            c[b.index, b.unseen] = mean[b.unseen] - np.einsum("gmk,gk->gm", coefficients, mean[b.seen])
            a_total = np.einsum("gpk,gk->gp", a, b.total)
            first += a_total.sum(axis=0) + b.count @ c
            outer = a_total.T @ c
            second += ((a @ b.cross @ a.transpose(0, 2, 1)).sum(axis=0) + outer + outer.T
                       + (c * b.count[:, None]).T @ c)
            conditional = np.zeros((g, p, p))
            conditional[b.index[:, :, None], b.unseen[:, :, None], b.unseen[:, None, :]] = (
                s_mm - coefficients @ s_om)
            second += np.einsum("g,gpq->pq", b.count, conditional)
        new_mean = first / rows
        new_covariance = second / rows - np.outer(new_mean, new_mean)
        new_covariance = (new_covariance + new_covariance.T) / 2
        moved = max(np.max(np.abs(new_mean - mean) / scale),
                    np.max(np.abs(new_covariance - covariance) / np.outer(scale, scale)))
        mean, covariance = new_mean, new_covariance
        if moved <= _TOLERANCE:
            return mean, covariance
    warnings.warn(f"little_test(): EM stopped after {_MAX_ITERATIONS} iterations without "
                  "converging; the statistic uses its last estimate", RuntimeWarning, stacklevel=3)
    return mean, covariance


def _solve(matrix: np.ndarray, right: np.ndarray) -> np.ndarray:
    try:
        return np.linalg.solve(matrix, right)
    except np.linalg.LinAlgError:
        raise ValueError("little_test(): the covariance of the observed columns is singular (a "
                         "constant column, or columns that are exact combinations of others)") from None


# --- the chi-square tail ------------------------------------------------------------------------

def _chi2_sf(x: float, df: int) -> float:
    """P(X > x) for X chi-square with df degrees of freedom: the regularized upper incomplete gamma
    function Q(df / 2, x / 2)."""
    if x <= 0:
        return 1.0
    return _gamma_q(df / 2.0, x / 2.0)


def _gamma_q(a: float, x: float) -> float:
    """Q(a, x) = Gamma(a, x) / Gamma(a): by its power series (through P = 1 - Q) below x = a + 1,
    where that series converges fast, and by its continued fraction (modified Lentz) above."""
    log_front = a * math.log(x) - x - math.lgamma(a)
    if x < a + 1.0:
        term = total = 1.0 / a
        k = a
        for _ in range(100_000):
            k += 1.0
            term *= x / k
            total += term
            if abs(term) < abs(total) * 1e-16:
                break
        return max(0.0, 1.0 - total * math.exp(log_front))
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 100_000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return math.exp(log_front) * h
