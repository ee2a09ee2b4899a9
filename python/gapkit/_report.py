"""Report and ColumnReport: what each chosen column of an ``amputate`` call had and lost."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["Report", "ColumnReport"]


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
        self._index: dict[Any, ColumnReport] | None = None  # built on the first lookup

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
        rows = [("column", "present", "blanked", "driver")]
        rows += [(repr(c.column), str(c.present), str(c.blanked), "" if c.driver is None else repr(c.driver))
                 for c in self.columns]
        widths = [max(len(row[i]) for row in rows) for i in range(4)]
        lines = [f"Report({self.generator}: {self.blanked} of {self.present} present cells blanked)"]
        for row in rows:
            lines.append("  " + "  ".join(text.rjust(width) for text, width in zip(row, widths)).rstrip())
        return "\n".join(lines)
