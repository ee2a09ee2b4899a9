"""The caller's tables as gapkit's generators see them: one protocol, one adapter per table kind.

Every call of gapkit goes the same way, whatever the table:

    adapter.read(positions)  ->  what the native entry reads (the table itself, or float64 columns)
    _core.holes(...)         ->  marks (the cells the call blanked), present-before, info
    adapter.holed(...)       ->  the caller's kind of table with the holes; adapter.mask(...) the mask

`Table` is the protocol; `ArrayTable` (NumPy), `PandasTable` and `NarwhalsTable` (polars and pyarrow,
through narwhals' stable API) are its adapters, chosen once by `adapter_for`. A NumPy array or a
pandas DataFrame is handed to the native entry as it is, where the generators' own conversion reads
it (text columns label-encoded, as a direct call reads them); a polars or pyarrow table is read here,
column by column, as contiguous float64 columns (NaN where the table holds a null or a NaN).

The adapters also name the columns (labels to positions and back, in hashed lookups: a table of
thousands of columns costs no more per column than one of ten), and say which of the columns the
generators would read as missing (`nonfinite`), for the checks that must come before any draw.

polars and pyarrow columns are read as follows:
- numbers (integers, floats, decimals) and booleans: as float64;
- strings (also pyarrow's string views), polars categoricals and enums: label-encoded, the labels
  in code-point (UTF-8 byte) order of the distinct texts, as the generators encode text columns of
  pandas DataFrames;
- dates, datetimes, durations, times: their integer value (days, or time units since the epoch or
  midnight), so they are ranked by time;
- a column of the null type (all null): all missing.
Nested (list, array, struct), object and binary columns, and pyarrow dictionary and extension
columns, are refused before any work with a TypeError naming the column and its type. Holes come
back as nulls, written column by column, so every column keeps its name and dtype and the columns
without a hole are the caller's own.
"""
from __future__ import annotations

import importlib
import math
import operator
import sys
import warnings
from typing import Any, Callable

import numpy as np

from gapkit._native import core as _core

# The texts that the generators read as missing in a text column: the native conversion's own list.
MISSING_TEXTS: frozenset[str] = frozenset(_core.missing_texts)

# The optional extra that brings each table library's support, for the ImportError.
_EXTRA = {"polars": "polars", "pyarrow": "pyarrow"}

# Largest magnitude below which every integer is a float64 exactly.
_EXACT_INTEGERS = 2**53


# ---- recognising a table ------------------------------------------------------------------------

def is_pandas_frame(obj: object) -> bool:
    """Whether `obj` is a pandas DataFrame (without importing pandas: a frame cannot exist before
    pandas is imported)."""
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(obj, pandas.DataFrame)


def narwhals_kind(data: object) -> str | None:
    """'polars' or 'pyarrow' for a table of those libraries, None for anything else.

    Looks only at libraries already imported, so that asking never imports polars or pyarrow. A
    polars LazyFrame is refused: it holds no rows until it is collected."""
    polars = sys.modules.get("polars")
    if polars is not None:
        if isinstance(data, polars.DataFrame):
            return "polars"
        if isinstance(data, polars.LazyFrame):
            raise TypeError("a polars LazyFrame holds no rows yet: call .collect() on it and pass "
                            "the DataFrame")
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None and isinstance(data, pyarrow.Table):
        return "pyarrow"
    return None


def near_table_hint(data: object) -> str | None:
    """For an object that is almost a table gapkit takes (a pyarrow RecordBatch, a polars Series),
    how to make it one; None otherwise."""
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None and isinstance(data, pyarrow.RecordBatch):
        return "a pyarrow RecordBatch becomes a Table with pyarrow.Table.from_batches([batch])"
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(data, polars.Series):
        return "a polars Series becomes a DataFrame with series.to_frame()"
    return None


def adapter_for(data: Any, caller: str = "amputate()") -> Table:
    """The adapter of `data`, or the TypeError or ValueError of a table gapkit cannot take."""
    kind = narwhals_kind(data)
    if kind is not None:
        return NarwhalsTable(data, kind)
    if isinstance(data, np.ndarray):
        return BatchTable(data, caller) if data.ndim == 3 else ArrayTable(data, caller)
    if is_pandas_frame(data):
        return PandasTable(data, caller)
    hint = near_table_hint(data)
    raise TypeError(f"{caller} takes a NumPy array or a pandas DataFrame, not "
                    f"{type(data).__module__}.{type(data).__qualname__}"
                    + (f" ({hint})" if hint else " (or a polars DataFrame or a pyarrow Table)"))


def narwhals(kind: str) -> Any:
    """narwhals' stable API, or an ImportError that names the extra to install."""
    try:
        import narwhals.stable.v2 as nw
    except ImportError as error:
        raise ImportError(
            f"gapkit reads {kind} tables through narwhals, which is not installed: "
            f'pip install "gapforge[{_EXTRA[kind]}]"') from error
    return nw


# ---- the protocol -------------------------------------------------------------------------------

class Read:
    """What the native entry reads: `data` (a table, or a list of float64 columns) and, for each of
    its columns, the caller's column position (`positions`; None: the caller's whole table, column
    for column)."""

    __slots__ = ("data", "_positions")

    def __init__(self, data: Any, positions: list[int] | None) -> None:
        self.data = data
        self._positions = positions

    def position(self, i: int) -> int:
        """The caller's position of column `i` of `data`."""
        return i if self._positions is None else self._positions[i]

    def targets(self, targets: list[int]) -> list[int]:
        """The caller's target positions as positions of `data`."""
        if self._positions is None:
            return targets
        where = {p: i for i, p in enumerate(self._positions)}
        return [where[t] for t in targets]


class Table:
    """A caller's table: its columns named, read once for the native entry, and rebuilt with the
    cells a call blanked.

    `want_table` says whether the native entry builds the holed table (NumPy and pandas, whose
    conversion back the generators own) or only marks the cells (polars and pyarrow, which take the
    holes as nulls here)."""

    want_table = False
    kind = ""
    samples = 1  # how many tables of `rows / samples` rows each it holds (a 3-D array: BatchTable)
    data: Any
    rows: int
    n_cols: int

    # Names.
    def label(self, position: int) -> Any:
        """The caller's name of a column: its label, or its index for an array."""
        raise NotImplementedError

    def position(self, key: Any) -> int | None:
        """The position `key` names, None when it names none; a key that names several columns is
        a ValueError."""
        raise NotImplementedError

    def unknown(self, keys: list[Any]) -> Exception:
        """The error for keys that name no column."""
        raise NotImplementedError

    def check_key(self, key: Any) -> None:
        """A TypeError for a key that cannot name a column of this kind of table at all."""

    def positions(self, keys: list[Any]) -> list[int]:
        """The positions of the given names, in the given order: unknown ones an error naming
        them all."""
        found, unknown = [], []
        for key in keys:
            self.check_key(key)
            position = self.position(key)
            if position is None:
                unknown.append(key)
            else:
                found.append(position)
        if unknown:
            raise self.unknown(unknown)
        return found

    # Reading and writing.
    def read(self, positions: list[int] | None) -> Read:
        """What the native entry reads when the generator reads the columns at `positions` (None:
        all): a NumPy array or a pandas DataFrame whole (the native conversion reads it once, in
        place, as a direct call does), a polars or pyarrow table as float64 columns of those
        positions only."""
        raise NotImplementedError

    def holed(self, read: Read, targets: list[int], marks: np.ndarray, table: Any) -> Any:
        """The caller's kind of table with the holes of a call: `marks` (rows x len(targets)) the
        cells it blanked, `table` what the native entry built for `read` (or None)."""
        raise NotImplementedError

    def mask(self, targets: list[int], marks: np.ndarray) -> Any:
        """The mask of the caller's kind and shape: True where the call blanked a cell."""
        raise NotImplementedError

    def nonfinite(self, positions: list[int]) -> list[Any]:
        """The names of the columns at `positions` holding a cell the generators read as NaN or
        infinite."""
        raise NotImplementedError


def _is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


# ---- NumPy --------------------------------------------------------------------------------------

class ArrayTable(Table):
    want_table = True
    kind = "array"

    def __init__(self, data: np.ndarray, caller: str) -> None:
        if data.ndim != 2:
            raise ValueError(f"{caller} takes a two-dimensional table, not {data.ndim}-dimensional "
                             f"(or a three-dimensional array of samples x steps x features)")
        self.data = data
        self.rows, self.n_cols = data.shape

    def label(self, position: int) -> Any:
        return position

    def check_key(self, key: Any) -> None:
        if _is_bool(key):
            raise TypeError(f"columns of an array are integer indices, not bool: {key!r}")
        try:
            operator.index(key)
        except TypeError:
            raise TypeError(f"columns of an array are integer indices, not "
                            f"{type(key).__name__}: {key!r}") from None

    def position(self, key: Any) -> int | None:
        if _is_bool(key):
            return None
        try:
            index = operator.index(key)
        except TypeError:
            return None
        return index % self.n_cols if -self.n_cols <= index < self.n_cols else None

    def unknown(self, keys: list[Any]) -> Exception:
        return IndexError(f"columns out of range for an array of {self.n_cols} columns: {keys!r}")

    def positions(self, keys: list[Any]) -> list[int]:
        if keys and set(map(type, keys)) == {int}:  # plain indices, checked in one pass
            try:
                indices = np.fromiter(keys, dtype=np.int64, count=len(keys))
            except OverflowError:
                return super().positions(keys)
            if ((indices >= -self.n_cols) & (indices < self.n_cols)).all():
                return (indices % max(self.n_cols, 1)).tolist()
        return super().positions(keys)

    def read(self, positions: list[int] | None) -> Read:
        # The array itself: the native entry reads it once, as a direct call does, whichever
        # columns the generator reads.
        return Read(self.data, None)

    def holed(self, read: Read, targets: list[int], marks: np.ndarray, table: Any) -> Any:
        # The whole table as a direct call returns it (the generators' output dtype), holes in
        # the targets only.
        return keep_exact(self.data, table)

    def mask(self, targets: list[int], marks: np.ndarray) -> np.ndarray:
        if len(targets) == self.n_cols:
            return np.ascontiguousarray(marks)
        mask = np.zeros(self.data.shape, dtype=bool)
        mask[:, targets] = marks
        return mask

    def nonfinite(self, positions: list[int]) -> list[Any]:
        values = self.data[:, positions]
        if values.dtype.kind in "biu":
            return []
        if values.dtype.kind in "fc":
            return [p for p, bad in zip(positions, ~np.isfinite(values).all(axis=0)) if bad]
        return [p for i, p in enumerate(positions) if _cells_nonfinite(values[:, i])]


class BatchTable(ArrayTable):
    """A 3-D array of samples x steps x features: a batch of tables of the same columns, seen by the
    native entry as one table of (samples x steps) rows (a view of the array when it is contiguous)
    whose every `steps` rows are one sample. The rates count every cell; Outages never run from one
    sample into the next; the other generators see each (sample, step) as a row."""

    def __init__(self, data: np.ndarray, caller: str) -> None:
        self.shape = data.shape
        self.samples = data.shape[0]
        super().__init__(data.reshape(data.shape[0] * data.shape[1], data.shape[2]), caller)

    def holed(self, read: Read, targets: list[int], marks: np.ndarray, table: Any) -> Any:
        return super().holed(read, targets, marks, table).reshape(self.shape)

    def mask(self, targets: list[int], marks: np.ndarray) -> np.ndarray:
        return super().mask(targets, marks).reshape(self.shape)


def _inexact(values: np.ndarray) -> np.ndarray:
    """Where an integer array holds a value that a float64 does not hold exactly (beyond 2**53)."""
    if values.dtype.kind not in "iu" or values.dtype.itemsize < 8:
        return np.zeros(values.shape, dtype=bool)
    big = (values > _EXACT_INTEGERS) | (values < -_EXACT_INTEGERS) if values.dtype.kind == "i" else \
        values > _EXACT_INTEGERS
    if not big.any():
        return big
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 2**63 and beyond do not cast back
        big[big] = values[big].astype(np.float64).astype(values.dtype) != values[big]
    return big


def warn_inexact_integers(values: np.ndarray, inexact: np.ndarray) -> None:
    """The UserWarning of integers that come back rounded, with one of them."""
    first = values[inexact][0]
    warnings.warn(
        f"{int(np.count_nonzero(inexact))} values of the integer table cannot be held exactly by a "
        f"float64, which the holes need (for example {int(first)} becomes {float(first)!r}); they "
        f"come back rounded. A NumPy array of integers keeps them (its result holds objects), and "
        f"so do polars and pyarrow tables", UserWarning, stacklevel=_caller_level())


def keep_exact(data: Any, holed: Any, positions: list[int] | None = None) -> Any:
    """After a call that read integer columns of `data` (a NumPy array or a pandas DataFrame) as
    float64: the caller's own integers in the cells that kept their value, where the result can
    hold them (the object array a NumPy integer array comes back as); elsewhere (a DataFrame's
    float64 column) a UserWarning when one of them was rounded. `positions`: the columns of a
    DataFrame that the call replaced (None: all). Returns `holed`."""
    if isinstance(data, np.ndarray) and isinstance(holed, np.ndarray):
        if data.dtype.kind not in "iu" or data.dtype.itemsize < 8:
            return holed
        inexact = _inexact(data)
        if not inexact.any():
            return holed
        if holed.dtype != object:
            warn_inexact_integers(data, inexact)
            return holed
        for r, c in zip(*np.nonzero(inexact)):
            cell = holed[r, c]
            if not (isinstance(cell, float) and math.isnan(cell)):  # a hole stays a hole
                holed[r, c] = int(data[r, c])
        return holed
    if is_pandas_frame(data) and is_pandas_frame(holed):
        for p in range(data.shape[1]) if positions is None else positions:
            before, after = data.iloc[:, p], holed.iloc[:, p]
            numpy_dtype = getattr(before.dtype, "numpy_dtype", before.dtype)  # nullable integers too
            if getattr(numpy_dtype, "kind", "O") in "iu" and getattr(after.dtype, "kind", "O") == "f":
                values = before.to_numpy(dtype=numpy_dtype, na_value=0)
                inexact = _inexact(values)
                if inexact.any():
                    warn_inexact_integers(values, inexact)
    return holed


def _caller_level() -> int:
    """The stack level of the first frame outside gapkit, so a warning points at the user's line."""
    frame: Any = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_globals.get("__name__", "").startswith("gapkit"):
        frame, level = frame.f_back, level + 1
    return level


def _cells_nonfinite(values: np.ndarray) -> bool:
    """Whether the generators read a cell of one column as NaN or infinite. A column of objects is
    textual when one cell is not a number (a text, None): then its texts are label-encoded and a cell
    is missing when its text is one of MISSING_TEXTS (a NaN, NA or NaT reads so; None is the text
    "None"). Otherwise its cells are numbers, pandas' NA among them a NaN."""
    if values.dtype.kind in "fc":
        return not np.isfinite(values).all()
    if values.dtype.kind in "biumM":
        return False
    if values.dtype.kind in "US":
        return bool(np.isin(values, list(MISSING_TEXTS)).any())
    numbers = np.empty(values.shape, dtype=np.float64)
    for i, cell in enumerate(values):
        if isinstance(cell, str):
            return _texts_missing(values)
        if cell is not None and type(cell).__name__ == "NAType":
            numbers[i] = np.nan
            continue
        try:
            numbers[i] = float(cell)
        except (TypeError, ValueError, OverflowError):
            return _texts_missing(values)
    return not np.isfinite(numbers).all()


def _texts_missing(values: np.ndarray) -> bool:
    """Whether a textual column holds a cell whose text the generators read as missing."""
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return any(str(cell) in MISSING_TEXTS for cell in values)
    if pandas.Series(values, dtype=object).isin(list(MISSING_TEXTS)).any():
        return True
    absent = pandas.isna(values)  # NaN, NA and NaT, whose texts are missing ones; and None, which is not
    return any(cell is not None for cell in values[absent])


# ---- pandas -------------------------------------------------------------------------------------

class PandasTable(Table):
    want_table = True
    kind = "frame"

    def __init__(self, data: Any, caller: str) -> None:
        self.data = data
        self.rows, self.n_cols = data.shape
        self._where: dict[Any, list[int]] | None = None

    def label(self, position: int) -> Any:
        label = self.data.columns[position]
        return label.item() if isinstance(label, np.generic) else label  # np.int64(3) reads as 3

    def _lookup(self) -> dict[Any, list[int]]:
        """Label -> positions, built once: a bool and the integer it equals are different labels."""
        if self._where is None:
            where: dict[Any, list[int]] = {}
            for position, label in enumerate(self.data.columns):
                try:
                    where.setdefault((_is_bool(label), label), []).append(position)
                except TypeError:  # an unhashable label names no key
                    pass
            self._where = where
        return self._where

    def position(self, key: Any) -> int | None:
        try:
            found = self._lookup().get((_is_bool(key), key))
        except TypeError:
            return None
        if not found:
            return None
        if len(found) > 1:
            raise ValueError(f"columns: the DataFrame holds the label {key!r} {len(found)} times; "
                             f"the selection is ambiguous")
        return found[0]

    def unknown(self, keys: list[Any]) -> Exception:
        return KeyError(f"columns not in the DataFrame: {keys!r}")

    def read(self, positions: list[int] | None) -> Read:
        # The frame itself: the native entry reads it once, as a direct call does.
        return Read(self.data, None)

    def holed(self, read: Read, targets: list[int], marks: np.ndarray, table: Any) -> Any:
        if len(targets) == self.n_cols:
            # Every column a target: the generators' table as a direct call returns it, with the
            # caller's row and column labels back.
            table.index = self.data.index
            table.columns = self.data.columns
            return keep_exact(self.data, table)
        # The other columns are the caller's own, values and dtypes.
        holed = self.data.copy(deep=True)
        for p in targets:
            holed.isetitem(p, table.iloc[:, p].to_numpy())
        return keep_exact(self.data, holed, targets)

    def mask(self, targets: list[int], marks: np.ndarray) -> Any:
        import pandas as pd

        values = np.zeros(self.data.shape, dtype=bool)
        values[:, targets] = marks
        return pd.DataFrame(values, index=self.data.index, columns=self.data.columns)

    def nonfinite(self, positions: list[int]) -> list[Any]:
        bad = []
        for p in positions:
            column = self.data.iloc[:, p]
            if getattr(column.dtype, "kind", "O") in "biufc":
                values = column.to_numpy(dtype=np.float64, na_value=np.nan)
                if not np.isfinite(values).all():
                    bad.append(self.label(p))
            elif _cells_nonfinite(column.to_numpy(dtype=object)):
                bad.append(self.label(p))
        return bad


# ---- polars and pyarrow -------------------------------------------------------------------------

class NarwhalsTable(Table):
    """A polars DataFrame or pyarrow Table through narwhals: read as float64 columns, holes back as
    nulls. Each column's reader and writer is chosen, and a column gapkit cannot take refused,
    before any is read."""

    def __init__(self, data: Any, kind: str) -> None:
        nw = narwhals(kind)
        self._nw = nw
        self.kind = kind
        if kind == "pyarrow":
            _refuse_arrow_encodings(data)
        self.data = data
        self.frame = nw.from_native(data, eager_only=True)
        self.labels: list[str] = list(self.frame.columns)
        self._where = {label: position for position, label in enumerate(self.labels)}
        self.rows, self.n_cols = len(self.frame), len(self.labels)
        schema = self.frame.schema
        self._readers = [_reader(nw, self.frame, name, schema[name], kind, data) for name in self.labels]

    def label(self, position: int) -> Any:
        return self.labels[position]

    def position(self, key: Any) -> int | None:
        try:
            return self._where.get(key)
        except TypeError:
            return None

    def unknown(self, keys: list[Any]) -> Exception:
        return KeyError(f"{keys[0]!r} is not a column of the table (its columns: {_shown(self.labels)})"
                        if len(keys) == 1 else
                        f"{keys!r} are not columns of the table (its columns: {_shown(self.labels)})")

    def column(self, position: int) -> np.ndarray:
        """One column as a contiguous float64 array: the library's own buffer for a float64 column
        without nulls."""
        name, read = self.labels[position], self._readers[position]
        series = self.frame.get_column(name)
        values = _as_float(self._nw, series) if read is None else read(series)
        return np.ascontiguousarray(values, dtype=np.float64)

    def read(self, positions: list[int] | None) -> Read:
        positions = list(range(self.n_cols)) if positions is None else list(positions)
        # The columns that cast to float64 in the table's library are cast in one expression, so
        # that a table of thousands of columns costs one call, not one per column.
        block = [p for p in positions if self._readers[p] is None]
        cast: dict[int, np.ndarray] = {}
        if len(block) > 1:
            nw = self._nw
            names = [self.labels[p] for p in block]
            values = np.asfortranarray(self.frame.select(nw.col(*names).cast(nw.Float64)).to_numpy(),
                                       dtype=np.float64)
            cast = {p: values[:, i] for i, p in enumerate(block)}
        return Read([cast[p] if p in cast else self.column(p) for p in positions], positions)

    def holed(self, read: Read, targets: list[int], marks: np.ndarray, table: Any) -> Any:
        """The caller's table with a null in every marked cell; columns without a marked cell are the
        caller's own column objects."""
        hit = [(self.labels[p], marks[:, i]) for i, p in enumerate(targets) if marks[:, i].any()]
        if not hit:
            return self.data
        # Written in the library's own terms: one expression per column in narwhals costs a
        # millisecond of its own per column, which a table of thousands of columns feels.
        if self.kind == "pyarrow":
            return _arrow_with_nulls(self.data, hit)
        return _polars_with_nulls(self.data, hit)

    def mask(self, targets: list[int], marks: np.ndarray) -> Any:
        """A table of booleans of the caller's kind and names; the columns outside `targets` all
        False. Built column by column (no rows x columns array of its own)."""
        where = {p: i for i, p in enumerate(targets)}
        false = np.zeros(self.rows, dtype=bool)
        columns = [np.ascontiguousarray(marks[:, where[p]]) if p in where else false for p in range(self.n_cols)]
        if self.kind == "pyarrow":
            pa = _pyarrow()
            return pa.Table.from_arrays([pa.array(c) for c in columns], names=self.labels)
        pl = sys.modules["polars"]
        return pl.DataFrame([pl.Series(label, c) for label, c in zip(self.labels, columns)])

    def nonfinite(self, positions: list[int]) -> list[Any]:
        return [self.labels[p] for p in positions if not np.isfinite(self.column(p)).all()]


def _pyarrow(part: str = "") -> Any:
    """pyarrow, or one of its modules, imported where a pyarrow table is in hand (it ships no type
    information, so it is held as Any)."""
    return importlib.import_module("pyarrow" + (f".{part}" if part else ""))


def _shown(labels: list[str], limit: int = 10) -> str:
    shown = ", ".join(repr(label) for label in labels[:limit])
    return shown + (f", ... ({len(labels)} in all)" if len(labels) > limit else "")


def _refuse_arrow_encodings(table: Any) -> None:
    """pyarrow's dictionary and extension columns carry an encoding or a meaning of their own that
    a null written by position would bypass; the caller decodes them first."""
    pa = _pyarrow()

    for field in table.schema:
        if pa.types.is_dictionary(field.type):
            raise TypeError(
                f"column {field.name!r} of the pyarrow table is dictionary-encoded ({field.type}): "
                f"cast it to its value type ({field.type.value_type}) first")
        if isinstance(field.type, pa.BaseExtensionType):
            raise TypeError(
                f"column {field.name!r} of the pyarrow table has the extension type "
                f"{field.type.extension_name!r} ({field.type}): gapkit cannot write nulls into it; "
                f"pass its storage (column.storage) or cast it to a plain type")


def _reader(nw: Any, frame: Any, name: str, dtype: Any, kind: str,
            native: Any) -> Callable[[Any], np.ndarray] | None:
    """How to read one column as float64: None for a cast to float64 in the table's library, else
    a function of the column; a TypeError for a column that cannot take nulls by position or has
    no order. Chosen for every column before any is read."""
    if kind == "pyarrow":
        arrow = _arrow_reader(native.schema.field(name).type)
        if arrow is not None:
            return arrow
    if dtype.is_integer() and kind == "pyarrow":
        return _integers  # pyarrow refuses to cast integers beyond 2**53 to float64
    if dtype.is_numeric() or dtype == nw.Boolean:
        return None
    if dtype in (nw.String, nw.Categorical) or isinstance(dtype, nw.Enum):
        return lambda series: _label_encoded(nw, series)
    if dtype in (nw.Date, nw.Datetime, nw.Duration):
        return _time_values
    if dtype == nw.Time:
        return lambda series: _as_float(nw, series.cast(nw.Int64))
    if dtype == nw.Unknown and frame.get_column(name).null_count() == len(frame):
        return None  # the null type: every cell null, so every cell missing
    if dtype in (nw.List, nw.Array, nw.Struct):
        what = "a nested column (list, array or struct)"
    elif dtype == nw.Object:
        what = "an object column"
    elif dtype == nw.Binary:
        what = "a binary column"
    else:
        what = "a column of a type gapkit does not know"
    raise TypeError(
        f"column {name!r} of the {kind} table is {what} ({dtype}): gapkit blanks cells of number, "
        f"boolean, text and time columns only; drop the column or convert it first")


def _arrow_reader(arrow_type: Any) -> Callable[[Any], np.ndarray] | None:
    """Readers of the pyarrow types that narwhals does not map or pyarrow does not cast to float64:
    times as their integer count of units, date64 as milliseconds, 256-bit decimals through float64,
    string views as strings."""
    pa = _pyarrow()

    def through(cast_to: Any, then: Callable[[Any], np.ndarray]) -> Callable[[Any], np.ndarray]:
        def read(series: Any) -> np.ndarray:
            column = series.to_native()
            return then(column.cast(cast_to))
        return read

    if pa.types.is_time32(arrow_type):
        return through(pa.int32(), _arrow_numbers)
    if pa.types.is_time64(arrow_type) or pa.types.is_date64(arrow_type):
        return through(pa.int64(), _arrow_numbers)
    if pa.types.is_decimal(arrow_type):
        return through(pa.float64(), _arrow_numbers)
    if _is_string_view(arrow_type):
        return through(pa.large_string(), _arrow_label_encoded)
    return None


def _is_string_view(arrow_type: Any) -> bool:
    pa = _pyarrow()

    test = getattr(pa.types, "is_string_view", None)
    return bool(test and test(arrow_type))


def _arrow_numbers(column: Any) -> np.ndarray:
    """A pyarrow column of numbers as float64 (rounded where a float64 cannot hold a value: the
    rounding decides no more than ties), NaN for null."""
    pa = _pyarrow()

    values = column.cast(pa.float64(), safe=False).fill_null(float("nan"))
    return np.asarray(values.to_numpy(), dtype=np.float64)


def _arrow_label_encoded(column: Any) -> np.ndarray:
    """Labels in code-point order of the distinct texts of a pyarrow text column, NaN for null."""
    pa, pc = _pyarrow(), _pyarrow("compute")

    distinct = sorted(v for v in pc.unique(column).to_pylist() if v is not None)
    if not distinct:
        return np.full(len(column), np.nan)
    codes = pc.index_in(column, value_set=pa.array(distinct, type=column.type))
    return np.asarray(codes.cast(pa.float64()).fill_null(float("nan")).to_numpy(), dtype=np.float64)


def _as_float(nw: Any, series: Any) -> np.ndarray:
    return np.asarray(series.cast(nw.Float64).to_numpy(), dtype=np.float64)


def _integers(series: Any) -> np.ndarray:
    """Integers through NumPy, which rounds values beyond 2**53 to the nearest float64 (the
    rounding decides no more than ties between such values; the values written back are the
    table's own)."""
    return np.asarray(series.to_numpy(), dtype=np.float64)


def _label_encoded(nw: Any, series: Any) -> np.ndarray:
    """Labels 0, 1, ... in code-point order of the distinct texts (UTF-8 byte order), NaN for null."""
    texts = series.cast(nw.String)
    distinct = sorted(texts.drop_nulls().unique().to_list())
    if not distinct:
        return np.full(len(series), np.nan)
    codes = texts.replace_strict(distinct, [float(i) for i in range(len(distinct))],
                                 return_dtype=nw.Float64)
    return np.asarray(codes.to_numpy(), dtype=np.float64)


def _time_values(series: Any) -> np.ndarray:
    """A date, datetime or duration as its integer count of units, NaN for null (NaT)."""
    values = series.to_numpy()
    out = values.view(np.int64).astype(np.float64)
    out[np.isnat(values)] = np.nan
    return out


def _arrow_with_nulls(table: Any, holes: list[tuple[str, np.ndarray]]) -> Any:
    """A pyarrow table with nulls where each named column's mask is True, in the column's own type
    (pyarrow copies each such column); the other columns are the table's own. Types that pyarrow's
    selection kernels do not take (string views) go through their plain form."""
    pa, pc = _pyarrow(), _pyarrow("compute")
    columns = list(table.columns)
    for name, blanked in holes:
        index = table.schema.get_field_index(name)
        column = columns[index]
        original = column.type
        work = column.cast(pa.large_string()) if _is_string_view(original) else column
        holed = pc.if_else(pa.array(blanked), pa.scalar(None, type=work.type), work)
        columns[index] = holed.cast(original) if work is not column else holed
    return pa.Table.from_arrays(columns, schema=table.schema)


def _polars_with_nulls(frame: Any, holes: list[tuple[str, np.ndarray]]) -> Any:
    """A polars DataFrame with nulls where each named column's mask is True: when(keep).then(column)
    leaves a null where keep is false, in the column's own dtype (validity only); the other columns
    are the frame's own."""
    pl = sys.modules["polars"]
    return frame.with_columns([
        pl.when(pl.lit(pl.Series(f"__gapkit_keep_{i}", ~blanked))).then(pl.col(name)).alias(name)
        for i, (name, blanked) in enumerate(holes)])


# ---- the native entry ----------------------------------------------------------------------------

# holes(generator, data, missing_rate, targets, drivers=None, *, want_table=False)
#   -> (marks, present, table, info): gapkit._core's one way in for every generator.
holes = _core.holes

