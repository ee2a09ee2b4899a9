"""plot_mask: the picture of which cells a call blanked, drawn with matplotlib (an optional extra).

The picture is a strip: rows of the table run from left to right, columns from top to bottom, so
that a tall table fits a page. Blanked cells are red; present cells blue, shaded by value within
their column when the table is given; cells that were missing before the call light grey.
"""
from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np

from . import _tables

BLANKED = "#d62728"
MISSING_BEFORE = "#c7c7c7"
PRESENT = "#6baed6"

# Columns of bins drawn per pixel of the axes' width: a tall table is reduced to what is drawn.
_BINS_PER_PIXEL = 2


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError('gapkit.plot_mask draws with matplotlib, which is not installed: '
                          'pip install "gapforge[plot]"') from error
    return plt


class _Grid:
    """A table read column by column: NumPy arrays, pandas DataFrames, polars DataFrames and pyarrow
    Tables (text and nulls come out as objects and None). Only one column is held at a time."""

    def __init__(self, table: Any, what: str) -> None:
        kind = _tables.narwhals_kind(table)
        self.labels: list[str] | None = None
        if kind is not None:
            frame = _tables.narwhals(kind).from_native(table, eager_only=True)
            self.shape = (len(frame), len(frame.columns))
            self.labels = [str(c) for c in frame.columns]
            self._column = lambda c: frame.get_column(frame.columns[c]).to_numpy()
        elif _tables.is_pandas_frame(table):
            self.shape = table.shape
            self.labels = [str(c) for c in table.columns]
            self._column = lambda c: table.iloc[:, c].to_numpy()
        elif isinstance(table, np.ndarray):
            if table.ndim != 2:
                raise ValueError(f"{what} must be two-dimensional (rows x columns), not of shape {table.shape}")
            self.shape = table.shape
            self._column = lambda c: table[:, c]
        else:
            raise TypeError(f"{what} must be a NumPy array or a pandas, polars or pyarrow table, "
                            f"not {type(table).__name__!r}")

    def column(self, c: int) -> np.ndarray:
        return np.asarray(self._column(c))


def _booleans(values: np.ndarray) -> np.ndarray:
    """A mask column as booleans: a pandas or polars boolean column with a null in it comes out
    as objects; an empty column of any dtype is an empty mask."""
    if values.dtype == np.bool_:
        return values
    if values.size == 0:
        return values.astype(bool)
    if values.dtype == object and all(isinstance(v, (bool, np.bool_)) for v in values):
        return values.astype(bool)
    raise TypeError(f"mask must hold booleans (True where a cell was blanked), not {values.dtype}; "
                    "amputate(..., return_mask=True) returns one, and np.isnan(holed) makes "
                    "one from a holed float table")


def _missing(values: np.ndarray) -> np.ndarray:
    """Where a column of values is missing: NaN, None, or pandas' NA and NaT."""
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


def _shade(values: np.ndarray, present: np.ndarray) -> np.ndarray:
    """0..1 within a numeric column (larger is darker); 0.5 where not numeric."""
    shade = np.full(values.shape, 0.5)
    try:
        column = values.astype(np.float64)
    except (TypeError, ValueError):
        return shade  # a text column: one shade
    seen = present & np.isfinite(column)
    if seen.any():
        low, high = column[seen].min(), column[seen].max()
        shade[seen] = (column[seen] - low) / (high - low) if high > low else 0.5
    return shade


def _bins(rows: int, ax: Any) -> np.ndarray:
    """The first row of each bin of rows drawn as one image column: one row each when the axes'
    width holds them, else as many bins as the width has pixels (times _BINS_PER_PIXEL)."""
    width = max(1, int(math.ceil(ax.get_window_extent().width)))
    count = min(rows, _BINS_PER_PIXEL * width)
    return (np.arange(count, dtype=np.int64) * rows) // max(count, 1)


def _binned_codes(blanked: np.ndarray, before: np.ndarray | None, shade: np.ndarray | None,
                  starts: np.ndarray) -> np.ndarray:
    """One colour code per bin of one column: the class holding most of the bin's cells (blanked,
    missing before, present; ties to the first), present bins by their mean shade (0.5 without the
    table's values, when `before` and `shade` are None)."""
    step = 1.0 / 258
    if starts.size == blanked.size:  # one row per bin
        code = np.full(blanked.shape, 0.5 * 255 * step) if shade is None else shade * (255 * step)
        if before is not None:
            code[before] = 256.5 * step
        code[blanked] = 257.5 * step
        return code
    sizes = np.diff(np.append(starts, blanked.size))
    hit = np.add.reduceat(blanked, starts, dtype=np.int64)
    if before is None or shade is None:
        code = np.full(starts.shape, 0.5 * 255 * step)
        code[2 * hit >= sizes] = 257.5 * step
        return code
    old = np.add.reduceat(before, starts, dtype=np.int64)
    kept = sizes - hit - old
    alive = ~blanked & ~before
    mean = np.add.reduceat(np.where(alive, shade, 0.0), starts) / np.maximum(kept, 1)
    code = mean * (255 * step)
    code[(old > kept) & (old > hit)] = 256.5 * step
    code[(hit >= old) & (hit >= kept) & (hit > 0)] = 257.5 * step
    return code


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

    masks = _Grid(mask, "mask")
    rows, cols = masks.shape
    labels = masks.labels
    values = None
    if data is not None:
        values = _Grid(data, "data")
        if tuple(values.shape) != (rows, cols):
            raise ValueError(f"data has shape {tuple(values.shape)}, the mask {(rows, cols)}: "
                             "they must describe the same table")
        labels = labels or values.labels
    if column_labels is not None:
        labels = [str(label) for label in column_labels]
        if len(labels) != cols:
            raise ValueError(f"column_labels has {len(labels)} labels for {cols} columns")
    labels = labels or [f"c{c}" for c in range(cols)]

    if ax is None:
        _, ax = plt.subplots(figsize=(7.2, 0.6 + 0.12 * min(cols, 40)), dpi=100)
    # One image of codes, one image column per bin of rows (only as many as the axes can show):
    # present cells 0..1 by shade (blues), then grey, then red, drawn with one colour map of 256
    # blues followed by the two flat colours.
    starts = _bins(rows, ax)
    image = np.empty((cols, starts.size))
    count = 0
    for c in range(cols):
        blanked = _booleans(masks.column(c))
        count += int(np.count_nonzero(blanked))
        before = shade = None
        if values is not None:
            column = values.column(c)
            before = _missing(column) & ~blanked
            shade = _shade(column, ~before & ~blanked)
        image[c] = _binned_codes(blanked, before, shade, starts)
    if data is not None:
        blues = plt.get_cmap("Blues")(np.linspace(0.12, 0.85, 256))
    else:
        blues = np.tile(_rgba(PRESENT), (256, 1))
    cmap = ListedColormap(np.vstack([blues, _rgba(MISSING_BEFORE), _rgba(BLANKED)]))

    extent = (-0.5, max(rows, 1) - 0.5, max(cols, 1) - 0.5, -0.5)
    if image.size:
        ax.imshow(image, cmap=cmap, vmin=0.0, vmax=1.0, aspect="auto", interpolation="nearest", extent=extent)
    else:  # a table without rows or columns: the frame of the picture, empty
        ax.set_xlim(extent[0], extent[1])
        ax.set_ylim(extent[2], extent[3])
    if cols <= 40:
        ax.set_yticks(range(cols), labels, fontsize=7)
    ax.set_xlabel("row", fontsize=7)
    ax.tick_params(labelsize=7, length=2, pad=1)
    ax.set_title(title if title is not None else f"{count} of {rows * cols} cells blanked",
                 fontsize=8, loc="left", pad=3)
    return ax


def _rgba(colour: str) -> np.ndarray:
    from matplotlib.colors import to_rgba

    return np.asarray(to_rgba(colour))
