"""``amputate``: one generator call on chosen columns, with one rate or a rate per column, and the
mask and report of what it blanked.

Everything here is checked before the generator runs, so a bad argument leaves the generator's
random stream where it was. The holes themselves come from the generators (C++); this module
only selects columns, writes them back into a copy of the input and counts.
"""
from __future__ import annotations

import math
import operator
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

import gapforge
from gapkit import _frames
from gapkit._native import core as _core

__all__ = ["amputate", "Report", "ColumnReport"]

# MNAR modes without a per-column meaning: a pattern is placed over the whole selection at once.
_PATTERN_MODES = {"Blocks": "BLOCK", "Blobs": "BLOB"}


@dataclass(frozen=True)
class ColumnReport:
    """What one column had and lost in an ``amputate`` call.

    Attributes
    ----------
    column
        The column's label (DataFrame) or index (array).
    present
        Cells of the column that were not missing before the call.
    blanked
        Cells of the column that this call set missing.
    driver
        For ``MAR``, the label or index of the column whose values decided this column's holes, when
        it is known; ``None`` otherwise (and always for ``MNAR`` and ``MCAR``).
    """

    column: Any
    present: int
    blanked: int
    driver: Any = None

    def to_dict(self) -> dict[str, Any]:
        return {"present": self.present, "blanked": self.blanked, "driver": self.driver}


class Report:
    """Per chosen column, the cells present before an ``amputate`` call and those it blanked.

    Iterating gives the ``ColumnReport`` entries in table order; ``report[column]`` looks one up by
    label or index; ``to_dict()`` gives ``{column: {"present": ..., "blanked": ..., "driver": ...}}``.
    ``present`` and ``blanked`` are the totals over the chosen columns.
    """

    def __init__(self, generator: str, columns: list[ColumnReport]):
        self.generator = generator
        self.columns = tuple(columns)

    @property
    def present(self) -> int:
        return sum(c.present for c in self.columns)

    @property
    def blanked(self) -> int:
        return sum(c.blanked for c in self.columns)

    def __iter__(self):
        return iter(self.columns)

    def __len__(self) -> int:
        return len(self.columns)

    def __getitem__(self, column: Any) -> ColumnReport:
        for entry in self.columns:
            if entry.column == column:
                return entry
        raise KeyError(column)

    def to_dict(self) -> dict[Any, dict[str, Any]]:
        return {entry.column: entry.to_dict() for entry in self.columns}

    def __repr__(self) -> str:
        rows = [("column", "present", "blanked", "driver")]
        rows += [(repr(c.column), str(c.present), str(c.blanked), "" if c.driver is None else repr(c.driver))
                 for c in self.columns]
        widths = [max(len(row[i]) for row in rows) for i in range(4)]
        lines = [f"Report({self.generator}: {self.blanked} of {self.present} present cells blanked)"]
        for row in rows:
            lines.append("  " + "  ".join(text.rjust(width) for text, width in zip(row, widths)).rstrip())
        return "\n".join(lines)


def amputate(data, generator, missing_rate, *, columns=None, return_mask=False, return_report=False):
    """Blank cells of chosen columns of ``data`` with ``generator``; optionally say which.

    Parameters
    ----------
    data
        A NumPy array or a pandas DataFrame with two dimensions. It is never modified.
    generator
        A ``gapkit.MCAR``, ``gapforge.MAR`` or ``gapforge.MNAR`` object. Its random stream advances
        as a direct call would advance it.
    missing_rate
        A number, or a mapping from column to rate.

        A number is the share of the chosen columns' cells to blank: ``ceil(rate * rows *
        len(columns))`` cells (MAR and MNAR cap it with their usual warning, MAR at the whole
        table's cap, MNAR at the chosen columns' cap, which is 0 for a single column; and they
        accept any number as they do when called directly). The generator sees only the chosen columns, so a call
        with ``columns=None`` and a number gives exactly the holes ``generator(data, rate)`` gives.

        A mapping gives each column its own count, ``ceil(rate * rows)`` of that column's cells;
        every rate must lie in [0, 1]. When ``columns`` is None the mapping's keys are the
        columns; otherwise its keys must be exactly the chosen columns. The columns are drawn one
        after the other in table order. ``MCAR`` draws each column's cells among its present
        ones (asking for more is a ``ValueError``). ``MAR`` makes one call per column with that
        column as its only possible target (its driver chosen among all the others; the rate
        capped with the usual warning). ``MNAR`` in ``GM``, ``MAX`` and ``MIN`` blanks in each
        column its own count by the column's own values; each row keeps one cell, drawn as MNAR
        draws it but over all the table's columns, so that a single chosen column can lose cells
        (a count beyond a column's cells that may be blanked is a ``RuntimeError``; no cap). ``BLOCK`` and ``BLOB`` place one pattern over all chosen
        columns and have no per-column meaning (a ``ValueError``).
    columns
        The labels (DataFrame) or indices (array; negative ones count from the end) of the
        columns that may receive holes; None chooses every column. The other columns come back
        untouched. Unknown labels are a ``KeyError`` naming them, indices out of range an
        ``IndexError``; repeated, ambiguous (a label the DataFrame holds twice) and empty
        selections a ``ValueError``.
    return_mask
        Also return the boolean mask of the cells this call blanked: an array of ``data``'s
        shape, or a DataFrame with ``data``'s labels and index.
    return_report
        Also return a ``Report``: per chosen column, the cells present before and the cells
        blanked.

    Returns
    -------
    The holed table alone, or a tuple ``(holed, mask)``, ``(holed, report)`` or
    ``(holed, mask, report)``. The holed table is of ``data``'s kind: a float64 array (or the
    generator's output dtype) for an array, a DataFrame with ``data``'s labels, index and
    untouched columns for a DataFrame.

    Examples
    --------
    >>> import numpy as np
    >>> from gapkit import MCAR, amputate
    >>> data = np.arange(40.0).reshape(10, 4)
    >>> holed, mask = amputate(data, MCAR(random_seed=1), 0.5, columns=[0, 2], return_mask=True)
    >>> int(mask.sum()), bool(mask[:, [1, 3]].any())
    (10, False)
    """
    kind = _check_generator(generator)
    frame_kind = _frames.table_kind(data)
    if frame_kind is not None:  # polars, pyarrow: holes as nulls
        return _frames.amputate(data, frame_kind, generator, missing_rate, columns=columns,
                                return_mask=return_mask, return_report=return_report)
    table = _Table.of(data)
    positions = table.select(columns, missing_rate)
    rates = _rates(missing_rate, positions, kind, generator, table)
    counts_needed = rates is not None and kind == "MCAR"
    before = table.missing(positions, generator) if (return_mask or return_report or counts_needed) else None
    if rates is not None:
        _check_counts(table, positions, rates, before, kind)

    holed, drivers = _run(table, generator, kind, positions, missing_rate, rates)

    extras = []
    if return_mask or return_report:
        blanked = table.missing_in(holed, positions, generator) & ~before
        if return_mask:
            extras.append(table.mask(blanked, positions))
        if return_report:
            present = before.shape[0] - np.count_nonzero(before, axis=0)
            counts = np.count_nonzero(blanked, axis=0)
            extras.append(Report(kind, [
                ColumnReport(table.label(p), int(present[i]), int(counts[i]),
                             None if drivers.get(p) is None else table.label(drivers[p]))
                for i, p in enumerate(positions)]))
    return (holed, *extras) if extras else holed


def _run(table, generator, kind, positions, missing_rate, rates):
    """The holed table and, for MAR, each target's driver position: {target: driver}.

    MCAR and MNAR see only the chosen columns (on one conversion of the whole table:
    gapkit._core.mcar_in, mnar_in). MAR sees the whole table and draws its targets from the chosen
    columns (gapkit._core.mar_in), so that any other column may drive them. A rate per column is
    one call per column, each on the table as the caller gave it, for MAR; for MNAR one call in
    which each column loses its own count (gapkit._core.mnar_each).
    """
    if kind == "MCAR":
        if rates is None:
            out = _core.mcar_in(generator, table.data, missing_rate, positions)
        else:
            out = _core.mcar_each(generator, table.data, rates, positions)
        return table.merge_from(out, positions, positions), {}
    if kind == "MAR":
        if rates is None:
            out, pairs = _core.mar_in(generator, table.data, missing_rate, positions)
            return table.merge_from(out, positions, positions), dict(pairs)
        columns, drivers = [], {}
        for p, rate in zip(positions, rates):
            out, pairs = _core.mar_in(generator, table.data, rate, [p])
            columns.append(table.column_of(out, p))
            drivers.update(pairs)
        return table.merge(columns, positions), drivers
    if rates is not None:
        out = _core.mnar_each(generator, table.data, rates, positions)
    elif len(positions) == table.n_cols and table.direct:
        return generator(table.data, missing_rate), {}
    else:
        out = _core.mnar_in(generator, table.data, missing_rate, positions)
    return table.merge_from(out, positions, positions), {}


def _check_generator(generator) -> str:
    for cls in (_core.MCAR, gapforge.MAR, gapforge.MNAR):
        if isinstance(generator, cls):
            return cls.__name__
    raise TypeError(f"amputate() needs a gapkit.MCAR, gapforge.MAR or gapforge.MNAR generator, "
                    f"not {type(generator).__name__}")


def _pattern_mode(generator) -> str | None:
    """BLOCK or BLOB when an MNAR generator places patterns, else None (read from its repr)."""
    if not isinstance(generator, gapforge.MNAR):
        return None
    match = re.fullmatch(r"MNAR\[(\w+)\(.*\)\]", repr(generator))
    return _PATTERN_MODES.get(match.group(1)) if match else None


def _rates(missing_rate, positions, kind, generator, table):
    """The per-column rates in selection order, or None for a single rate (passed on unchanged)."""
    if not isinstance(missing_rate, Mapping):
        return None
    mode = _pattern_mode(generator)
    if mode is not None:
        raise ValueError(f"missing_rate: a rate per column has no meaning for mode {mode}, which "
                         f"places its pattern over all chosen columns at once; pass one rate")
    rates = []
    for p in positions:
        key = table.key_of(missing_rate, p)
        value = missing_rate[key]
        try:
            rate = float(value)
        except (TypeError, ValueError) as error:
            raise TypeError(f"missing_rate[{key!r}] must be a real number, not "
                            f"{type(value).__name__}") from error
        if not 0.0 <= rate <= 1.0:  # NaN fails too
            raise ValueError(f"missing_rate[{key!r}] must lie in [0, 1], not {rate!r}")
        rates.append(rate)
    return rates


def _check_counts(table, positions, rates, before, kind):
    """MCAR: every column has the cells its rate asks for, checked for all before any draw (MAR
    caps each rate with its warning instead)."""
    if kind != "MCAR":
        return
    rows = table.data.shape[0]
    present = rows - np.count_nonzero(before, axis=0)
    for i, (p, rate) in enumerate(zip(positions, rates)):
        asked = math.ceil(rate * rows)
        if asked > present[i]:
            raise ValueError(f"missing_rate[{table.label(p)!r}] asks for {asked} cells to be blanked, "
                             f"but only {int(present[i])} cells are present")


class _Table:
    """The caller's table seen as columns: selection, sub-tables, write-back and missing cells."""

    direct = False  # a generator's output on the whole table is the result as it stands

    @staticmethod
    def of(data):
        if isinstance(data, np.ndarray):
            return _ArrayTable(data)
        if type(data).__name__ == "DataFrame" and type(data).__module__.startswith("pandas"):
            return _FrameTable(data)
        raise TypeError(f"amputate() takes a NumPy array or a pandas DataFrame, "
                        f"not {type(data).__module__}.{type(data).__qualname__}")

    def __init__(self, data):
        if data.ndim != 2:
            raise ValueError(f"amputate() takes a two-dimensional table, not {data.ndim}-dimensional")
        self.data = data
        self.n_cols = data.shape[1]

    def select(self, columns, missing_rate) -> list[int]:
        """The chosen columns as positions in table order, checked."""
        if columns is None and isinstance(missing_rate, Mapping):
            columns = list(missing_rate.keys())
            if not columns:
                raise ValueError("missing_rate: an empty mapping chooses no column")
        if columns is None:
            return list(range(self.n_cols))
        if isinstance(columns, (str, bytes)) or not _is_sequence(columns):
            raise TypeError(f"columns must be a list of column labels or indices, "
                            f"not {type(columns).__name__}")
        columns = list(columns)
        if not columns:
            raise ValueError("columns: the selection is empty")
        positions = self.positions(columns)
        seen = {}
        for column, p in zip(columns, positions):
            if p in seen:
                raise ValueError(f"columns: {column!r} is chosen more than once")
            seen[p] = column
        if isinstance(missing_rate, Mapping):
            outside = [key for key in missing_rate if not any(self.names(key, p) for p in seen)]
            if outside:
                raise ValueError(f"missing_rate names columns outside columns: {outside!r}")
            unrated = [seen[p] for p in seen if not any(self.names(key, p) for key in missing_rate)]
            if unrated:
                raise ValueError(f"missing_rate gives no rate for the chosen columns {unrated!r}")
        return sorted(positions)

    # What each kind of table provides.
    def positions(self, columns) -> list[int]:
        """The positions of the given labels or indices, in the given order."""
        raise NotImplementedError

    def names(self, key, position) -> bool:
        """Whether `key` names the column at `position`."""
        raise NotImplementedError

    def label(self, position):
        raise NotImplementedError

    @staticmethod
    def column_of(out, position) -> np.ndarray:
        raise NotImplementedError

    def merge(self, columns, positions):
        """A copy of the input with the column at positions[i] replaced by columns[i]."""
        raise NotImplementedError

    @staticmethod
    def missing_in(table, positions, generator) -> np.ndarray:
        """Which cells of those columns of `table`, a result of this kind, are missing, as a
        boolean array (a read through the generators holds `generator`)."""
        raise NotImplementedError

    def mask(self, blanked, positions):
        """The mask of the caller's kind and shape, from the chosen columns' blanked cells."""
        raise NotImplementedError

    def key_of(self, mapping, position):
        for key in mapping:
            if self.names(key, position):
                return key
        raise ValueError(f"missing_rate gives no rate for column {self.label(position)!r}")

    def missing(self, positions, generator) -> np.ndarray:
        """Which cells of those columns of the input the generators read as missing (a text
        such as "nan" or "<NA>" in a text column among them), as a boolean array."""
        return self.missing_in(self.data, positions, generator)

    def merge_from(self, out, from_positions, positions):
        """A copy of the input with column positions[i] taken from out's column from_positions[i].
        An array that a generator returned for the whole table is that copy already: its other
        columns are the input's, converted as a direct call converts them."""
        if self.direct and out.shape == self.data.shape and list(from_positions) == list(positions):
            return out
        return self.merge([self.column_of(out, q) for q in from_positions], positions)


class _ArrayTable(_Table):
    direct = True

    def positions(self, columns) -> list[int]:
        out, unknown = [], []
        for column in columns:
            if isinstance(column, (bool, np.bool_)):
                raise TypeError(f"columns of an array are integer indices, not bool: {column!r}")
            try:
                index = operator.index(column)
            except TypeError:
                raise TypeError(f"columns of an array are integer indices, not "
                                f"{type(column).__name__}: {column!r}") from None
            if not -self.n_cols <= index < self.n_cols:
                unknown.append(column)
            else:
                out.append(index % self.n_cols)
        if unknown:
            raise IndexError(f"columns out of range for an array of {self.n_cols} columns: {unknown!r}")
        return out

    def names(self, key, position) -> bool:
        if isinstance(key, (bool, np.bool_)):
            return False
        try:
            index = operator.index(key)
        except TypeError:
            return False
        return -self.n_cols <= index < self.n_cols and index % self.n_cols == position

    def label(self, position):
        return position

    @staticmethod
    def column_of(out, position):
        return out[:, position]

    def merge(self, columns, positions):
        dtype = np.result_type(*[c.dtype for c in columns]) if columns else np.float64
        holed = np.array(self.data, dtype=dtype, copy=True, order="C")
        for p, values in zip(positions, columns):
            holed[:, p] = values
        return holed

    @staticmethod
    def missing_in(table, positions, generator) -> np.ndarray:
        values = table if len(positions) == table.shape[1] else table[:, positions]
        if values.dtype.kind in "fc":
            return np.isnan(values)
        if values.dtype.kind in "biu":
            return np.zeros(values.shape, dtype=bool)
        # Objects and texts: read as the generators read them, so that a text such as "nan" is
        # missing and None is the text "None"; a blanked text of a result is the text "NaN".
        return _read_missing(generator, values)

    def mask(self, blanked, positions):
        if len(positions) == self.n_cols:
            return blanked
        mask = np.zeros(self.data.shape, dtype=bool)
        mask[:, positions] = blanked
        return mask


class _FrameTable(_Table):
    def positions(self, columns) -> list[int]:
        labels = list(self.data.columns)
        out, unknown = [], []
        for column in columns:
            found = [i for i, label in enumerate(labels) if _same_label(label, column)]
            if not found:
                unknown.append(column)
            elif len(found) > 1:
                raise ValueError(f"columns: the DataFrame holds the label {column!r} "
                                 f"{len(found)} times; the selection is ambiguous")
            else:
                out.append(found[0])
        if unknown:
            raise KeyError(f"columns not in the DataFrame: {unknown!r}")
        return out

    def names(self, key, position) -> bool:
        return _same_label(self.data.columns[position], key)

    def label(self, position):
        label = self.data.columns[position]
        return label.item() if isinstance(label, np.generic) else label  # np.int64(3) reads as 3

    @staticmethod
    def column_of(out, position):
        return out.iloc[:, position].to_numpy()

    def merge(self, columns, positions):
        holed = self.data.copy(deep=True)
        for p, values in zip(positions, columns):
            holed.isetitem(p, values)
        return holed

    @staticmethod
    def missing_in(table, positions, generator) -> np.ndarray:
        # A result's blanked text cells hold None, which isna() sees.
        return np.asarray(table.iloc[:, list(positions)].isna())

    def missing(self, positions, generator) -> np.ndarray:
        missing = self.missing_in(self.data, positions, generator)
        # Text (and time) columns as the generators read them: a text such as "nan" or "<NA>" is
        # missing there, a None the text "None". Number columns read as isna() sees them.
        texts = [i for i, p in enumerate(positions) if not _numeric(self.data.dtypes.iloc[p])]
        if texts:
            missing[:, texts] = _read_missing(generator, self.data.iloc[:, [positions[i] for i in texts]])
        return missing

    def mask(self, blanked, positions):
        import pandas as pd
        values = np.zeros(self.data.shape, dtype=bool)
        values[:, positions] = blanked
        return pd.DataFrame(values, index=self.data.index, columns=self.data.columns)


def _read_missing(generator, table) -> np.ndarray:
    """Which cells of `table` (an array or DataFrame) the generators' conversion reads as missing;
    the read holds `generator` as its call does."""
    rows, cols = table.shape
    cells = _core.missing_cells(generator, table, range(cols))
    return np.frombuffer(cells, dtype=bool).reshape(rows, cols).copy()


def _numeric(dtype) -> bool:
    """A pandas column dtype the generators read as numbers (NumPy or nullable numbers, booleans)."""
    return getattr(dtype, "kind", "O") in "biufc"


def _same_label(label, key) -> bool:
    """A label names a column when it equals it (True is not taken for the label 1)."""
    if isinstance(label, (bool, np.bool_)) != isinstance(key, (bool, np.bool_)):
        return False
    try:
        return bool(label == key)
    except (TypeError, ValueError):  # a comparison that fails or is ambiguous never matches
        return False


def _is_sequence(obj) -> bool:
    if isinstance(obj, np.ndarray):
        return obj.ndim == 1
    return hasattr(obj, "__iter__") and hasattr(obj, "__len__") and not isinstance(obj, Mapping)

