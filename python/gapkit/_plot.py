"""plot_mask: the picture of which cells a call blanked, drawn with matplotlib (an optional extra).

The picture is a strip: rows of the table run from left to right, columns from top to bottom, so
that a tall table fits a page. Blanked cells are red; present cells blue, shaded by value within
their column when the table is given; cells that were missing before the call light grey.
"""
from __future__ import annotations

import math
import sys
from typing import Any, Sequence

import numpy as np

from . import _frames

BLANKED = "#d62728"
MISSING_BEFORE = "#c7c7c7"
PRESENT = "#6baed6"


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError('gapkit.plot_mask draws with matplotlib, which is not installed: '
                          'pip install "gapforge[plot]"') from error
    return plt


def _as_grid(table: Any, what: str) -> tuple[np.ndarray, list[str] | None]:
    """A table as a 2-D array and its column labels (None for an array): NumPy arrays, pandas
    DataFrames, polars DataFrames and pyarrow Tables. Text and nulls stay as objects and None."""
    kind = _frames.table_kind(table)
    if kind is not None:
        frame = _frames.narwhals(kind).from_native(table, eager_only=True)
        return frame.to_numpy(), [str(c) for c in frame.columns]
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(table, pandas.DataFrame):
        return table.to_numpy(), [str(c) for c in table.columns]
    if isinstance(table, np.ndarray):
        return table, None
    raise TypeError(f"{what} must be a NumPy array or a pandas, polars or pyarrow table, "
                    f"not {type(table).__name__!r}")


def _boolean_mask(mask: Any) -> tuple[np.ndarray, list[str] | None]:
    grid, labels = _as_grid(mask, "mask")
    if grid.ndim != 2:
        raise ValueError(f"mask must be two-dimensional (rows x columns), not of shape {grid.shape}")
    if grid.dtype != np.bool_:
        # A pandas or polars boolean table with a null in it comes out as objects.
        if grid.dtype == object and all(isinstance(v, (bool, np.bool_)) for v in grid.flat):
            return grid.astype(bool), labels
        raise TypeError(f"mask must hold booleans (True where a cell was blanked), not {grid.dtype}; "
                        "amputate(..., return_mask=True) returns one, and np.isnan(holed) makes "
                        "one from a holed float table")
    return grid, labels


def _missing(values: np.ndarray) -> np.ndarray:
    """Where a table of values is missing: NaN, None, or pandas' NA and NaT."""
    if values.dtype.kind in "fc":
        return np.isnan(values)
    if values.dtype.kind in "mM":
        return np.isnat(values)
    if values.dtype == object:
        def absent(v: object) -> bool:
            if v is None:
                return True
            if isinstance(v, float):
                return math.isnan(v)
            return type(v).__name__ in ("NAType", "NaTType")

        return np.frompyfunc(absent, 1, 1)(values).astype(bool)
    return np.zeros(values.shape, dtype=bool)


def _shades(values: np.ndarray, present: np.ndarray) -> np.ndarray:
    """0..1 within each column for numeric columns (larger is darker); 0.5 where not numeric."""
    shade = np.full(values.shape, 0.5)
    for c in range(values.shape[1]):
        try:
            column = values[:, c].astype(np.float64)
        except (TypeError, ValueError):
            continue  # a text column: one shade
        seen = present[:, c] & np.isfinite(column)
        if seen.any():
            low, high = column[seen].min(), column[seen].max()
            shade[seen, c] = (column[seen] - low) / (high - low) if high > low else 0.5
    return shade


def plot_mask(mask: Any, data: Any = None, *, ax: Any = None, title: str | None = None,
              column_labels: Sequence[str] | None = None) -> Any:
    """Draw which cells of a table a call blanked.

    Parameters
    ----------
    mask : boolean table, rows x columns
        True where a cell was blanked: the mask that ``amputate(..., return_mask=True)`` returns
        (a NumPy array, or a pandas, polars or pyarrow table of booleans), or ``np.isnan(holed)``.
    data : table, optional
        The table before the call, of the mask's shape. Present cells are then shaded by value within
        their column (darker is larger) and cells already missing in it are drawn light grey.
    ax : matplotlib Axes, optional
        Where to draw; a new figure of a size that suits a strip is made when it is not given.
    title : str, optional
        The title; by default how many cells are blanked, of how many.
    column_labels : sequence of str, optional
        Labels of the columns, top to bottom; by default the table's column names (``c0``, ``c1``,
        ... for an array).

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on.

    Rows of the table run from left to right and columns from top to bottom: blanked cells red,
    present cells blue, cells missing before the call grey. Needs matplotlib
    (``pip install "gapforge[plot]"``); without it the call raises ImportError.

    Examples
    --------
    >>> import numpy as np
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from gapkit import plot_mask
    >>> mask = np.zeros((50, 4), dtype=bool)
    >>> mask[10:20, 1] = True
    >>> ax = plot_mask(mask, title="ten cells of column 1")
    >>> ax.get_title(loc="left")
    'ten cells of column 1'
    """
    plt = _pyplot()
    from matplotlib.colors import ListedColormap

    blanked, labels = _boolean_mask(mask)
    rows, cols = blanked.shape
    before = np.zeros_like(blanked)
    shade = np.full(blanked.shape, 0.5)
    if data is not None:
        values, data_labels = _as_grid(data, "data")
        if values.shape != blanked.shape:
            raise ValueError(f"data has shape {values.shape}, the mask {blanked.shape}: "
                             "they must describe the same table")
        before = _missing(values) & ~blanked
        shade = _shades(values, ~before & ~blanked)
        labels = labels or data_labels
    if column_labels is not None:
        labels = [str(label) for label in column_labels]
        if len(labels) != cols:
            raise ValueError(f"column_labels has {len(labels)} labels for {cols} columns")
    labels = labels or [f"c{c}" for c in range(cols)]

    # One image of codes: present cells 0..1 by shade (blues), then grey, then red, drawn with
    # one colour map of 256 blues followed by the two flat colours.
    if data is not None:
        blues = plt.get_cmap("Blues")(np.linspace(0.12, 0.85, 256))
    else:
        blues = np.tile(_rgba(PRESENT), (256, 1))
    cmap = ListedColormap(np.vstack([blues, _rgba(MISSING_BEFORE), _rgba(BLANKED)]))
    step = 1.0 / 258
    image = shade * (255 * step)
    image[before] = 256.5 * step
    image[blanked] = 257.5 * step

    if ax is None:
        _, ax = plt.subplots(figsize=(7.2, 0.6 + 0.12 * min(cols, 40)), dpi=100)
    ax.imshow(image.T, cmap=cmap, vmin=0.0, vmax=1.0, aspect="auto", interpolation="nearest")
    if cols <= 40:
        ax.set_yticks(range(cols), labels, fontsize=7)
    ax.set_xlabel("row", fontsize=7)
    ax.tick_params(labelsize=7, length=2, pad=1)
    count = int(blanked.sum())
    ax.set_title(title if title is not None else f"{count} of {blanked.size} cells blanked",
                 fontsize=8, loc="left", pad=3)
    return ax


def _rgba(colour: str) -> np.ndarray:
    from matplotlib.colors import to_rgba

    return np.asarray(to_rgba(colour))
