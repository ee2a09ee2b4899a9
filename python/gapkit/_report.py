"""Report, ColumnReport and PatternReport: what each chosen column of an ``amputate`` call had and
lost, and for a generator with patterns (``Ampute``) what each pattern was given."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["Report", "ColumnReport", "OutageReport", "LogitReport", "PatternReport"]


class OutageReport:
    """The outages an ``Outages`` call placed in one column: ``count``, their ``lengths`` (an int64
    array, in the order they were placed; a blackout counts in every column it covers), and the
    ``shortest``, ``longest`` and ``mean`` length (``None`` and NaN without outages)."""

    __slots__ = ("lengths",)

    def __init__(self, lengths: Any):
        self.lengths = np.asarray(lengths, dtype=np.int64)

    @property
    def count(self) -> int:
        return int(self.lengths.size)

    @property
    def shortest(self) -> int | None:
        return int(self.lengths.min()) if self.lengths.size else None

    @property
    def longest(self) -> int | None:
        return int(self.lengths.max()) if self.lengths.size else None

    @property
    def mean(self) -> float:
        return float(self.lengths.mean()) if self.lengths.size else math.nan

    def histogram(self) -> dict[int, int]:
        """How many outages of each length, by length."""
        values, counts = np.unique(self.lengths, return_counts=True)
        return {int(v): int(c) for v, c in zip(values, counts)}

    def to_dict(self) -> dict[str, Any]:
        return {"count": self.count, "shortest": self.shortest, "longest": self.longest,
                "mean": self.mean, "lengths": self.histogram()}

    def __eq__(self, other: object) -> bool:
        return isinstance(other, OutageReport) and np.array_equal(self.lengths, other.lengths)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        if not self.count:
            return "OutageReport(count=0)"
        return (f"OutageReport(count={self.count}, shortest={self.shortest}, longest={self.longest}, "
                f"mean={self.mean:.4g})")


@dataclass(frozen=True)
class LogitReport:
    """What decided a column's holes in a call of ``LogisticMAR``, ``LogisticMNAR``,
    ``SelfMaskedMNAR`` or ``QuantileMNAR``: each of its cells that could be blanked went missing with
    probability ``sigmoid(score + intercept)``.

    Attributes
    ----------
    role
        ``"driven"`` (a logistic target, scored on the drivers), ``"driver"`` (a driver of
        ``LogisticMAR``, kept whole: intercept ``-inf``, no eligible cell), ``"at random"`` (a
        driver of ``LogisticMNAR``, blanked completely at random), ``"self-masked"`` (scored on its
        own values) or ``"beyond cut"`` (a quantile-censored column).
    weights
        ``{column: weight}`` of the standardized columns its score sums (the drivers, or the column
        itself when self-masked); empty for the other roles.
    intercept
        The fitted intercept ``b`` (for ``"at random"`` and ``"beyond cut"`` the logit of the cells'
        probability); ``-inf`` when no cell was asked, ``+inf`` when every eligible cell was.
    eligible
        Cells that could be blanked: present before the call and, beyond a cut, among the cut's
        candidates.
    low, high
        ``"beyond cut"`` only: the candidates lie at or below ``low`` and at or above ``high``
        (NaN for a side that is not cut); ``None`` for the other roles.
    """

    role: str
    weights: dict[Any, float]
    intercept: float
    eligible: int
    low: float | None = None
    high: float | None = None

    def to_dict(self) -> dict[str, Any]:
        entry = {"role": self.role, "weights": dict(self.weights), "intercept": self.intercept,
                 "eligible": self.eligible}
        if self.low is not None:
            entry.update(low=self.low, high=self.high)
        return entry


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
    outages
        For ``Outages``, an ``OutageReport``: how many outages the call placed in the column and
        their lengths; ``None`` for the other generators.
    logit
        For ``LogisticMAR``, ``LogisticMNAR``, ``SelfMaskedMNAR`` and ``QuantileMNAR``, a
        ``LogitReport`` (the column's role, weights, intercept and eligible cells) when the call
        made the column a candidate for holes or a driver; ``None`` otherwise (a column quantile
        censoring did not choose, the other generators).
    """

    column: Any
    present: int
    blanked: int
    driver: Any = None
    outages: OutageReport | None = None
    logit: LogitReport | None = None

    def to_dict(self) -> dict[str, Any]:
        entry = {"present": self.present, "blanked": self.blanked, "driver": self.driver}
        if self.outages is not None:
            entry["outages"] = self.outages.to_dict()
        if self.logit is not None:
            entry["logit"] = self.logit.to_dict()
        return entry


@dataclass(frozen=True)
class PatternReport:
    """What one pattern of an ``Ampute`` call was given.

    Attributes
    ----------
    pattern
        ``{column: 1 or 0}`` over the chosen columns: 1 where the pattern keeps the column, 0 where
        it blanks it.
    freq
        The pattern's share of the incomplete rows (the freqs divided by their sum).
    mechanism, shape
        As given: ``"MAR"``, ``"MNAR"`` or ``"MCAR"``; ``"right"``, ``"left"``, ``"mid"`` or ``"tail"``.
    candidates
        Rows of the pattern's candidate group.
    eligible
        Of those, rows with at least one present cell that the pattern blanks.
    asked
        Rows the pattern should get: exactly (``exact=True``) or on average.
    rows
        Rows that got the pattern.
    shift
        The fitted shift b of the logistic function (-inf when no row was asked, +inf when every
        eligible row got the pattern).
    """

    pattern: dict[Any, int]
    freq: float
    mechanism: str
    shape: str
    candidates: int
    eligible: int
    asked: int
    rows: int
    shift: float

    def to_dict(self) -> dict[str, Any]:
        return {"pattern": dict(self.pattern), "freq": self.freq, "mechanism": self.mechanism,
                "shape": self.shape, "candidates": self.candidates, "eligible": self.eligible,
                "asked": self.asked, "rows": self.rows, "shift": self.shift}


class Report:
    """Per chosen column, the cells present before an ``amputate`` call and those it blanked.

    Iterating gives the ``ColumnReport`` entries in table order; ``report[column]`` looks one up by
    label or index; ``to_dict()`` gives ``{column: {"present": ..., "blanked": ..., "driver": ...}}``.
    ``present`` and ``blanked`` are the totals over the chosen columns. For ``Ampute``,
    ``patterns`` holds a ``PatternReport`` per pattern (empty for the other generators). For
    ``LogisticMAR`` and ``LogisticMNAR``, ``drivers`` holds the columns that drove the holes, given
    or drawn (empty for the other generators); ``rate`` is the missing rate as given, each target
    column's share for the probabilistic generators; ``rows`` the table's rows and ``share`` the
    share of the chosen columns' cells the call blanked.
    """

    def __init__(self, generator: str, columns: list[ColumnReport], patterns: list[PatternReport] | None = None,
                 drivers: list[Any] | None = None, rate: Any = None, rows: int | None = None):
        self.generator = generator
        self.columns = tuple(columns)
        self.patterns = tuple(patterns or ())
        self.drivers = tuple(drivers or ())
        self.rate = rate
        self.rows = rows
        self._index: dict[Any, ColumnReport] | None = None  # built on the first lookup

    @property
    def present(self) -> int:
        return sum(c.present for c in self.columns)

    @property
    def blanked(self) -> int:
        return sum(c.blanked for c in self.columns)

    @property
    def share(self) -> float:
        """The share of the chosen columns' cells that the call blanked (NaN when the rows are not
        known, or there are no cells)."""
        cells = self.rows * len(self.columns) if self.rows is not None else 0
        return self.blanked / cells if cells else math.nan

    def __iter__(self):
        return iter(self.columns)

    def __len__(self) -> int:
        return len(self.columns)

    def __getitem__(self, column: Any) -> ColumnReport:
        if self._index is None:
            index: dict[Any, ColumnReport] = {}
            for entry in self.columns:
                try:
                    index.setdefault((isinstance(entry.column, bool), entry.column), entry)
                except TypeError:  # an unhashable label is looked up by a scan
                    pass
            self._index = index
        try:
            found = self._index.get((isinstance(column, bool), column))
        except TypeError:
            found = next((entry for entry in self.columns if entry.column == column), None)
        if found is None:
            raise KeyError(column)
        return found

    def to_dict(self) -> dict[Any, dict[str, Any]]:
        return {entry.column: entry.to_dict() for entry in self.columns}

    def __repr__(self) -> str:
        rows: list[tuple[str, ...]] = [("column", "present", "blanked", "driver")]
        rows += [(repr(c.column), str(c.present), str(c.blanked), "" if c.driver is None else repr(c.driver))
                 for c in self.columns]
        if any(c.outages is not None for c in self.columns):  # Outages: no drivers, outages instead
            rows = [row[:3] + extra for row, extra in zip(rows, [("outages", "mean length")] + [
                ("", "") if c.outages is None else
                (str(c.outages.count), "" if not c.outages.count else f"{c.outages.mean:.4g}")
                for c in self.columns])]
        if any(c.logit is not None for c in self.columns):  # the probabilistic generators: roles instead
            rows = [row[:3] + extra for row, extra in zip(rows, [("role", "intercept")] + [
                ("", "") if c.logit is None else (c.logit.role, f"{c.logit.intercept:.4g}")
                for c in self.columns])]
        widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
        lines = [f"Report({self.generator}: {self.blanked} of {self.present} present cells blanked)"]
        if self.drivers:
            lines.append(f"  drivers: {', '.join(repr(d) for d in self.drivers)}")
        for row in rows:
            lines.append("  " + "  ".join(text.rjust(width) for text, width in zip(row, widths)).rstrip())
        if self.patterns:
            table = [("pattern", "freq", "mechanism", "shape", "asked", "rows", "shift")]
            table += [("".join(str(v) for v in p.pattern.values()), f"{p.freq:.4g}", p.mechanism, p.shape,
                       str(p.asked), str(p.rows), f"{p.shift:.4g}") for p in self.patterns]
            widths = [max(len(row[i]) for row in table) for i in range(7)]
            lines.append(f"  {len(self.patterns)} patterns (1 kept, 0 blanked, over the columns above):")
            for line in table:
                lines.append("  " + "  ".join(text.rjust(width) for text, width in zip(line, widths)).rstrip())
        return "\n".join(lines)
