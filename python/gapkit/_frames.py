"""polars DataFrames and pyarrow Tables: read into the generators' float64 table, holes back as nulls.

One path for both libraries, through narwhals' stable API. A table is read column by column as
float64 (nulls become NaN, so cells null beforehand count as missing); the generator runs on those
columns; the cells it blanked are then written into the caller's table as nulls, column by column,
so every column keeps its name and dtype (an integer column stays integer, a string column stays
string) and columns without a missing cell are passed on untouched.

An MCAR call hands the columns themselves to the native part (a float64 column without nulls is
the library's own buffer, not a copy), which draws on them in place, with no table of its own,
and returns which cells it blanked: a cell that was NaN beforehand (null, or a float NaN, which is
a value in these libraries) is never among them, so no NaN needs to be looked for. amputate and the transformer
take the columns as one float64 array. The nulls: polars writes them as validity only; pyarrow
copies each column that received holes.

How columns are read:
- numbers (integers, floats, decimals) and booleans: as float64;
- strings, polars categoricals and enums: label-encoded, the labels in code-point (UTF-8 byte)
  order of the distinct texts, as the generators encode text columns of pandas DataFrames;
- dates, datetimes, durations, times: their integer value (days, or time units since the epoch or
  midnight), so they are ranked by time;
- a column of the null type (all null): all missing.
Nested (list, array, struct), object and binary columns, and pyarrow dictionary and extension
columns, are refused before any work with a TypeError naming the column and its type.
"""
from __future__ import annotations

import dataclasses
import functools
import sys
from collections.abc import Mapping
from typing import Any, Callable

import numpy as np

# The optional extra that brings each table library's support, for the ImportError.
_EXTRA = {"polars": "polars", "pyarrow": "pyarrow"}


def table_kind(data: object) -> str | None:
    """'polars' or 'pyarrow' for a table of those libraries, None for anything else.

    Looks only at libraries already imported (a table of a library cannot exist before it is), so
    that asking never imports polars or pyarrow. A polars LazyFrame is refused: it holds no rows
    until it is collected."""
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


def narwhals(kind: str) -> Any:
    """narwhals' stable API, or an ImportError that names the extra to install."""
    try:
        import narwhals.stable.v2 as nw
    except ImportError as error:
        raise ImportError(
            f"gapkit reads {kind} tables through narwhals, which is not installed: "
            f'pip install "gapforge[{_EXTRA[kind]}]"') from error
    return nw


class Table:
    """A caller's polars or pyarrow table, read into the float64 array the generators take.

    `columns()` are the columns as float64 arrays, `matrix` the same as one rows x columns array,
    NaN where the table holds a null (or a float NaN); `labels` are the column names in order. Each
    column's reader is chosen, and a column gapkit cannot take refused, before any is read."""

    def __init__(self, data: Any, kind: str) -> None:
        nw = narwhals(kind)
        self._nw = nw
        if kind == "pyarrow":
            _refuse_arrow_encodings(data)
        self.frame = nw.from_native(data, eager_only=True)
        self.labels: list[str] = list(self.frame.columns)
        self._positions = {label: position for position, label in enumerate(self.labels)}
        schema = self.frame.schema
        self._kind = kind
        self._readers = [_reader(nw, self.frame, name, schema[name], kind) for name in self.labels]

    def columns(self) -> list[np.ndarray]:
        """The columns as contiguous float64 arrays; a float64 column is the library's own buffer
        where it holds no null."""
        columns = []
        for name, read in zip(self.labels, self._readers):
            series = self.frame.get_column(name)
            values = _as_float(self._nw, series) if read is None else read(series)
            columns.append(np.ascontiguousarray(values, dtype=np.float64))
        return columns

    @functools.cached_property
    def matrix(self) -> np.ndarray:
        """The float64 array, in column order: each column one contiguous write (the generators
        copy a table of either order equally fast)."""
        names, readers, kind = self.labels, self._readers, self._kind
        # polars casts and converts a block of number columns to one array on all its threads:
        # about twice as fast as column by column.
        block = [j for j, read in enumerate(readers) if read is None] if kind == "polars" else []
        if block:
            nw = self._nw
            values = self.frame.select([nw.col(names[j]).cast(nw.Float64) for j in block]).to_numpy()
            if len(block) == len(names) and values.dtype == np.float64 and values.flags.f_contiguous:
                return values
        matrix = np.empty((len(self.frame), len(names)), dtype=np.float64, order="F")
        if block:
            matrix[:, block] = values
        in_block = set(block)
        for position, (name, read) in enumerate(zip(names, readers)):
            if position not in in_block:
                series = self.frame.get_column(name)
                matrix[:, position] = _as_float(self._nw, series) if read is None else read(series)
        return matrix

    def position(self, label: Any) -> int:
        """The position of a column name, or a KeyError naming it."""
        try:
            return self._positions[label]
        except (KeyError, TypeError):
            raise KeyError(f"{label!r} is not a column of the table (its columns: "
                           f"{_shown(self.labels)})") from None

    def positions(self, labels: list[Any]) -> list[int]:
        """The positions of chosen column names: unknown names a KeyError, a name chosen twice a
        ValueError, each naming the column."""
        found = []
        for label in labels:
            position = self.position(label)
            if position in found:
                raise ValueError(f"columns: {label!r} is chosen more than once")
            found.append(position)
        return found

    def with_nulls(self, mask: np.ndarray) -> Any:
        """The caller's table with a null in every cell that `mask` marks; columns without a marked
        cell are the caller's own column objects."""
        nw = self._nw
        marked = np.flatnonzero(mask.any(axis=0))
        if marked.size == 0:
            return nw.to_native(self.frame)
        backend = self.frame.implementation
        holes = [nw.new_series(f"__gapkit_keep_{position}", ~mask[:, position], nw.Boolean, backend=backend)
                 for position in marked]
        # when(keep).then(column) leaves a null where keep is false, in the column's own dtype.
        updated = [nw.when(keep).then(nw.col(self.labels[position])).alias(self.labels[position])
                   for keep, position in zip(holes, marked)]
        return nw.to_native(self.frame.with_columns(updated))

    def mask_table(self, mask: np.ndarray) -> Any:
        """`mask` as a table of booleans of the caller's kind, with the caller's column names."""
        nw = self._nw
        frame = nw.from_numpy(np.ascontiguousarray(mask, dtype=bool), schema=self.labels,
                              backend=self.frame.implementation)
        return nw.to_native(frame)


def _refuse_arrow_encodings(table: Any) -> None:
    """pyarrow's dictionary and extension columns carry an encoding or a meaning of their own that
    a null written by position would bypass; the caller decodes them first."""
    import pyarrow as pa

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


def _reader(nw: Any, frame: Any, name: str, dtype: Any, kind: str) -> Callable[[Any], np.ndarray] | None:
    """How to read one column as float64: None for a cast to float64 in the table's library, else
    a function of the column; a TypeError for a column that cannot take nulls by position or has
    no order. Chosen for every column before any is read."""
    if dtype.is_integer() and kind == "pyarrow":
        return _integers  # pyarrow refuses to cast integers beyond 2**53 to float64
    if dtype.is_numeric() or dtype == nw.Boolean:
        return None
    if dtype in (nw.String, nw.Categorical) or isinstance(dtype, nw.Enum):
        return functools.partial(_label_encoded, nw)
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


def call(holes: Callable[[list[np.ndarray]], np.ndarray], data: Any, kind: str) -> Any:
    """A generator's call for a polars or pyarrow table: `holes` takes the table's float64 columns
    and returns which cells it blanked (rows x columns booleans); the caller gets its own table
    with nulls in those cells (the cells null already stay null)."""
    table = Table(data, kind)
    return table.with_nulls(holes(table.columns()))


def amputate(data: Any, kind: str, generator: Any, missing_rate: Any, *, columns: Any = None,
             return_mask: bool = False, return_report: bool = False) -> Any:
    """gapkit.amputate for a polars or pyarrow table: the core call runs on the table's float64
    array with column names turned into positions, and the holes come back as nulls; the mask is a
    table of booleans of the caller's kind."""
    from ._amputate import amputate as amputate_array

    table = Table(data, kind)
    rates = missing_rate
    if isinstance(missing_rate, Mapping):
        rates = {table.position(label): rate for label, rate in missing_rate.items()}
    positions = None if columns is None else table.positions(_labels(columns))
    result = amputate_array(table.matrix, generator, rates, columns=positions, return_mask=True,
                            return_report=return_report)
    holed, mask = result[0], result[1]
    del holed  # the cells are in the mask; the caller's table takes them as nulls
    out: list[Any] = [table.with_nulls(mask)]
    if return_mask:
        out.append(table.mask_table(mask))
    if return_report:
        out.append(_relabelled(result[2], table.labels))
    return out[0] if len(out) == 1 else tuple(out)


def _labels(columns: Any) -> list[Any]:
    if isinstance(columns, (str, bytes)):
        raise TypeError(f"columns must be a list of column names, not the single name {columns!r}: "
                        f"write columns=[{columns!r}]")
    return list(columns)


def _relabelled(report: Any, labels: list[str]) -> Any:
    """The core's report speaks of positions; a table's columns have names."""
    from ._amputate import Report

    def name(position: Any) -> Any:
        return None if position is None else labels[position]

    return Report(report.generator, [dataclasses.replace(entry, column=name(entry.column),
                                                         driver=name(entry.driver))
                                     for entry in report])


def _shown(labels: list[str], limit: int = 10) -> str:
    shown = ", ".join(repr(label) for label in labels[:limit])
    return shown + (f", ... ({len(labels)} in all)" if len(labels) > limit else "")
