"""Punch reproducible holes into tables.

``MAR`` and ``MNAR`` are generators: each is configured once (a sampling mode, its parameters, a
share ``max_missing_per_column`` and an optional ``random_seed``) and then called with a table and
a ``missing_rate``. A call returns a new table of the caller's kind in which cells are NaN; the
table passed in is never modified::

    holed = MNAR(mode="max", random_seed=7)(data, 0.2)

Tables are NumPy arrays or pandas DataFrames with two dimensions. Text columns are label-encoded
for the computation (each distinct text gets a number, in byte order of the texts) and decoded
again in the result.

Every object owns a private random generator seeded from ``random_seed`` that advances with every
call: a new object with the same seed repeats the same holes for the same sequence of calls,
whatever the number of worker threads (``GAPFORGE_NUM_THREADS``).

A failed internal check raises ``gapforge.InternalFailure``. It derives from ``BaseException``
(not ``Exception``), so ``except Exception`` lets it through; catch it by name
(``except gapforge.InternalFailure``). It is created on first use and is not in ``__all__``.
"""

from typing import Any, SupportsFloat, SupportsIndex, final, overload

import numpy as np
import numpy.typing as npt
import pandas as pd
from typing_extensions import Self, TypeAlias

__all__ = ["MNAR", "MAR"]

# Anything the generators convert to a double: float, int, NumPy scalars, objects with __float__
# or __index__.
_Real: TypeAlias = SupportsFloat | SupportsIndex

class InternalFailure(BaseException):
    """Raised when an internal check of gapforge fails.

    It signals a failure inside the library, not a problem with the input a caller could handle,
    so like SystemExit it derives from BaseException and normally propagates to the top. The
    object that was being called stays usable. Its one argument is the failure text; it pickles,
    so it crosses process boundaries (a multiprocessing.Pool task must catch it: any
    BaseException that leaves a Pool task takes the worker down).
    """

@final
class MAR:
    """Missing at random: cells of a few target columns go missing by the values of another column.

    A call picks ``K = ceil(rate * columns / max_missing_per_column)`` target columns at random.
    Each target is paired with a driver: the non-target column whose Pearson correlation with it
    is largest in magnitude (column 0 when no column qualifies). Pass after pass, every target
    loses the still present cell of the row whose driver value ranks first under the mode, until
    ``ceil(rate * rows * columns)`` cells are blank. Whether a cell goes missing therefore depends
    on another, observed column: the textbook MAR setting.

    Parameters
    ----------
    mean
        ``GM`` only. Where each column's Gaussian is centred, as a fraction of the column's sorted
        values: 0.5 (the default) is the median, 0.0 (or a negative value) the minimum. Keep it
        below 1.0: a centre position past the last value is an internal failure.
    variance
        ``GM`` only. Factor applied to each column's range (largest minus smallest value) to give
        its Gaussian's standard deviation; it is not squared. The default 0.0 makes every sample
        the centre itself, so the rows whose driver value is nearest the centre go first.
    max_missing_per_column
        The share W, default 0.8. The largest missing rate a call accepts is ``W - W / columns``;
        a larger ``missing_rate`` is lowered to it with a ``UserWarning``. W also sizes the number
        of target columns. Not validated; ``None`` is a ``TypeError``.
    mode
        How the driver values choose the rows, case-insensitive: ``"GM"`` (the default) blanks the
        row whose driver value is nearest to a sample of the target column's Gaussian, ``"MAX"``
        the row with the largest driver value, ``"MIN"`` the row with the smallest. ``"BLOCK"``
        and ``"BLOB"`` exist for ``MNAR`` only and raise ``ValueError`` here; any other text
        raises ``ValueError`` "Unknown mode parameter: ...".
    random_seed
        An integer from 0 to 2**64 - 1 that fixes the object's random stream. ``None`` (the
        default) seeds it from the operating system, so results differ from object to object.

    Passing ``mean`` or ``variance`` with a mode other than ``GM`` issues a ``UserWarning`` (also
    when the value equals the default); ``None`` counts as not passed. ``repr()`` shows the mode:
    ``MAR[0.5]`` (``GM`` with its ``mean``), ``MAR[MAX]``, ``MAR[MIN]``.

    Warnings
    --------
    ``GM``, the default mode, fits a Gaussian to each column it draws from and needs its values
    finite: on a table that already holds a NaN there (real data usually does), a call stops with
    ``gapforge.InternalFailure`` "Sample is nan", which derives from ``BaseException`` and passes
    through ``except Exception``. Use ``"MAX"`` or ``"MIN"``, fill or drop those cells first, or go
    through ``gapkit.amputate``, which refuses such a table with a ``ValueError`` before any draw.
    A DataFrame comes back with a fresh 0-based index and ``str`` column labels (integer labels
    become ``"0"``, ``"1"``, ...); ``gapkit.amputate`` blanks the same cells and keeps the frame's
    own index and labels.

    A pass blanks at most one cell per target column, and a call stops after 500000 passes with a
    ``RuntimeError``: at the default ``max_missing_per_column`` of 0.8, tables taller than about
    600,000 rows meet that limit (600,000 x 20 at rate 0.2 finishes, 650,000 x 20 does not). A
    smaller ``max_missing_per_column`` spreads the cells over more target columns and needs fewer
    passes.
    """

    def __new__(
        cls,
        mean: _Real | None = None,
        variance: _Real | None = None,
        max_missing_per_column: _Real = ...,
        mode: str = "GM",
        random_seed: int | None = None,
    ) -> Self: ...
    @overload
    def __call__(self, data: npt.NDArray[np.float64], missing_rate: _Real) -> npt.NDArray[np.float64]:
        """Return a copy of ``data`` with cells set to NaN.

        ``data`` is a two-dimensional NumPy array or a pandas DataFrame; it is never modified.
        ``missing_rate`` is the share of all cells to blank: ``ceil(rate * rows * columns)`` cells
        (0, negative and NaN rates blank nothing). A rate above ``W - W / columns`` is lowered to
        it with a ``UserWarning``, and the call then blanks at most ``ceil(W * rows * (columns - 1))``
        cells, worked out exactly: what the cap allows, which the rounded cap times the cells can
        exceed by one.

        The result has the caller's container kind: a float64 array gives a float64 array; an
        array of another dtype (integers, float32, bool, objects, texts) an array of dtype object
        holding floats, and texts in text columns, where a blanked text cell is the string
        ``"NaN"``; a DataFrame gives a new DataFrame with a fresh 0-based index, ``str`` column
        labels, and text columns of dtype object with ``None`` in blanked cells.

        Raises ``TypeError`` for anything but an array or a DataFrame (after printing the type
        name), and ``RuntimeError`` when 500000 passes did not reach the target (the target
        columns ran out of present cells). Each call advances the object's random stream.
        """
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[Any]: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...

@final
class MNAR:
    """Missing not at random: whether a cell goes missing depends on its own value, or on where it is.

    Every call first protects one cell per row (a random column per row; in ``BLOCK`` mode one
    random column for all rows), which it never blanks, so no row loses all its values. Then it
    blanks cells until ``ceil(rate * rows * columns)`` are counted.

    The modes:

    ``"GM"`` (the default)
        Each pass picks up to one cell in each of a random set of columns: the present cell whose
        value is nearest to a sample drawn from the column's Gaussian (see ``mean`` and
        ``variance``).
    ``"MAX"``
        Each pass blanks the largest present value of each chosen column.
    ``"MIN"``
        Each pass blanks the smallest present value of each chosen column.
    ``"BLOCK"``
        Blanks rectangles of present cells, placed at random, each one at most
        ``block_size`` large; exactly the target count of previously present cells goes missing.
    ``"BLOB"``
        Splits the target at random into ``n_blobs`` clusters scattered around random centres
        with a Gaussian spread (0.05 of the column count across, 0.25 of the row count down).
        Overlapping blobs count shared cells twice, so fewer cells than the target can
        go missing.

    Parameters
    ----------
    mean
        ``GM`` only. Where each column's Gaussian is centred, as a fraction of the column's sorted
        values: 0.5 (the default) is the median, 0.0 (or a negative value) the minimum. Keep it
        below 1.0: a centre position past the last value is an internal failure.
    variance
        ``GM`` only. Factor applied to each column's range (largest minus smallest value) to give
        its Gaussian's standard deviation; it is not squared. The default 0.0 makes every sample
        the centre itself, so the values nearest the centre go first.
    block_size
        ``BLOCK`` only. ``(max_width, max_height)``, default ``(0.5, 0.5)``: a block is at most
        ``int(max_width * columns)`` columns wide and ``int(max_height * rows) - 1`` rows high
        (at least 1 of each). A tuple of exactly two numbers.
    n_blobs
        ``BLOB`` only. The number of blobs, an integer from 0 to 2**32 - 1, default 3. A call
        with 0 blobs and a positive target raises ``ValueError``.
    max_missing_per_column
        The share W, default 0.8. The largest missing rate a call accepts is ``W - W / columns``;
        a larger ``missing_rate`` is lowered to it with a ``UserWarning``. Not validated; ``None``
        is a ``TypeError``.
    mode
        ``"GM"``, ``"MAX"``, ``"MIN"``, ``"BLOCK"`` or ``"BLOB"``, case-insensitive. Any other text
        raises ``ValueError`` "Unknown mode parameter: ...".
    random_seed
        An integer from 0 to 2**64 - 1 that fixes the object's random stream. ``None`` (the
        default) seeds it from the operating system, so results differ from object to object.

    Passing a parameter that the chosen mode does not use (``mean``/``variance`` outside ``GM``,
    ``block_size`` outside ``BLOCK``, ``n_blobs`` outside ``BLOB``) issues a ``UserWarning``, also
    when the value equals the default; ``None`` counts as not passed. ``repr()`` shows the mode:
    ``MNAR[0.5]`` (``GM`` with its ``mean``), ``MNAR[MAX]``, ``MNAR[MIN]``,
    ``MNAR[Blocks(0.5, 0.5)]``, ``MNAR[Blobs(3)]``.

    Warnings
    --------
    ``GM``, the default mode, fits a Gaussian to each column it draws from and needs its values
    finite: on a table that already holds a NaN there (real data usually does), a call stops with
    ``gapforge.InternalFailure`` "Sample is nan", which derives from ``BaseException`` and passes
    through ``except Exception``. Use ``"MAX"`` or ``"MIN"``, fill or drop those cells first, or go
    through ``gapkit.amputate``, which refuses such a table with a ``ValueError`` before any draw.
    A DataFrame comes back with a fresh 0-based index and ``str`` column labels (integer labels
    become ``"0"``, ``"1"``, ...); ``gapkit.amputate`` blanks the same cells and keeps the frame's
    own index and labels.
    """

    def __new__(
        cls,
        mean: _Real | None = None,
        variance: _Real | None = None,
        block_size: tuple[_Real, _Real] | None = None,
        n_blobs: int | None = None,
        max_missing_per_column: _Real = ...,
        mode: str = "GM",
        random_seed: int | None = None,
    ) -> Self: ...
    @overload
    def __call__(self, data: npt.NDArray[np.float64], missing_rate: _Real) -> npt.NDArray[np.float64]:
        """Return a copy of ``data`` with cells set to NaN.

        ``data`` is a two-dimensional NumPy array or a pandas DataFrame; it is never modified.
        ``missing_rate`` is the share of all cells to blank: ``ceil(rate * rows * columns)`` cells
        (0, negative and NaN rates blank nothing). A rate above ``W - W / columns`` is lowered to
        it with a ``UserWarning``, and the call then blanks at most ``ceil(W * rows * (columns - 1))``
        cells, worked out exactly: what the cap allows, which the rounded cap times the cells can
        exceed by one.

        The result has the caller's container kind: a float64 array gives a float64 array; an
        array of another dtype (integers, float32, bool, objects, texts) an array of dtype object
        holding floats, and texts in text columns, where a blanked text cell is the string
        ``"NaN"``; a DataFrame gives a new DataFrame with a fresh 0-based index, ``str`` column
        labels, and text columns of dtype object with ``None`` in blanked cells.

        Raises ``TypeError`` for anything but an array or a DataFrame (after printing the type
        name), ``ValueError`` for ``n_blobs=0`` with a positive target, and ``RuntimeError`` "The
        missing rate cannot be reached: ..." when no cell that may be blanked is left before the
        target is met. Each call advances the object's random stream.
        """
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[Any]: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
