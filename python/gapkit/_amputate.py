"""``amputate``: the one orchestrator of gapkit. Every call of a generator on chosen columns, with
one rate or a rate per column, with its mask and report, and a generator's own call on a polars or
pyarrow table, goes through it:

    plan (columns, rates, checks)  ->  adapter.read  ->  holes  ->  adapter.holed / mask, Report

Everything is checked before the generator draws, so a bad argument leaves the generator's random
stream where it was. The holes come from the native entry ``holes`` (C++), which returns the cells it
blanked and the cells present before, counted by the one read it makes; nothing here looks for
missing cells before or after a call.

A new generator enters the same way: its class in _MECHANISMS, the columns it reads in READS
(only its targets, or every column when others drive its holes), its native dispatch in ``holes``,
and what the report shows from the ``info`` the native entry returns (as MAR's drivers here).
"""
from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

import gapforge
from gapkit import _tables
from gapkit._native import core as _core
from gapkit._report import ColumnReport, LogitReport, OutageReport, PatternReport, Report

__all__ = ["amputate"]

# Which columns a generator's native entry reads, by mechanism and by whether it is given a rate
# per column. "targets": only the columns that may receive holes (a polars table's other columns are
# not even read); "all": every column of the table (MAR's drivers are the columns outside its
# targets; MNAR with a rate per column draws the cell each row keeps over the whole table).
READS = {
    ("MCAR", False): "targets", ("MCAR", True): "targets",
    ("MNAR", False): "targets", ("MNAR", True): "all",
    ("MAR", False): "all", ("MAR", True): "all",
    ("Outages", False): "targets", ("Outages", True): "targets",
    ("Ampute", False): "targets",
    ("LogisticMAR", False): "targets", ("LogisticMAR", True): "targets",
    ("LogisticMNAR", False): "targets", ("LogisticMNAR", True): "targets",
    ("SelfMaskedMNAR", False): "targets", ("SelfMaskedMNAR", True): "targets",
    ("QuantileMNAR", False): "targets", ("QuantileMNAR", True): "targets",
}
# Besides those, the drivers a logistic generator was given by name are read (Plan.reads).

# The generators amputate runs, by class.
_MECHANISMS = ((_core.MCAR, "MCAR"), (gapforge.MAR, "MAR"), (gapforge.MNAR, "MNAR"), (_core.Outages, "Outages"),
               (_core.Ampute, "Ampute"), (_core.LogisticMAR, "LogisticMAR"), (_core.LogisticMNAR, "LogisticMNAR"),
               (_core.SelfMaskedMNAR, "SelfMaskedMNAR"), (_core.QuantileMNAR, "QuantileMNAR"))

# MNAR modes without a per-column meaning: a pattern is placed over the whole selection at once.
_PATTERN_MODES = ("BLOCK", "BLOB")


@dataclass(frozen=True)
class Generator:
    """What amputate needs to know of a generator: its mechanism and its mode ("" for MCAR)."""

    obj: Any
    mechanism: str
    mode: str

    @staticmethod
    def of(obj: Any, caller: str = "amputate()") -> Generator:
        for cls, name in _MECHANISMS:
            if isinstance(obj, cls):
                return Generator(obj, name, _mode(obj) if name in ("MAR", "MNAR") else "")
        raise TypeError(f"{caller} needs a gapkit.MCAR, gapkit.Outages, gapkit.Ampute, gapforge.MAR or gapforge.MNAR "
                        f"generator (or gapkit.LogisticMAR, LogisticMNAR, SelfMaskedMNAR, QuantileMNAR), "
                        f"not {type(obj).__name__}")

    def reads(self, per_column: bool) -> str:
        return READS[self.mechanism, per_column]


def _mode(generator: Any) -> str:
    """The mode of a MAR or MNAR object, read from its repr: MAR[0.5] (GM, by its mean), MAR[MAX],
    MNAR[Blocks(0.5, 0.5)], MNAR[Blobs(3)]."""
    inner = re.fullmatch(r"\w+\[(.*)\]", repr(generator), flags=re.S)
    text = inner.group(1) if inner else ""
    if text in ("MAX", "MIN"):
        return text
    if text.startswith("Blocks("):
        return "BLOCK"
    if text.startswith("Blobs("):
        return "BLOB"
    return "GM"


@dataclass
class Plan:
    """A checked call: the target positions (increasing) and their rates (None: the one rate), and
    the drivers a generator was given by name (positions, increasing; None: its own choice)."""

    generator: Generator
    targets: list[int]
    rate: Any
    rates: list[float] | None
    chosen: bool  # the caller named the columns
    drivers: list[int] | None = None

    def reads(self) -> list[int] | None:
        """The columns the native entry is handed: None for all of them."""
        if self.generator.reads(self.rates is not None) == "all":
            return None
        if self.drivers:
            return sorted(set(self.targets) | set(self.drivers))
        return self.targets


def plan(table: _tables.Table, generator: Generator, missing_rate: Any, columns: Any,
         caller: str = "amputate()") -> Plan:
    """The call `amputate` would make, every argument checked against the table; nothing drawn."""
    _refuse_rate_sequence(missing_rate)
    targets, chosen, keyed = _targets(table, columns, missing_rate)
    rates = _rates(generator, missing_rate, targets, keyed)
    checked = Plan(generator, targets, missing_rate, rates, chosen, _named_drivers(table, generator))
    if rates is None:
        _refuse_mnar_on_one_column(table, checked)
    refuse_missing_for_gm(table, generator, targets, caller)
    return checked


def amputate(data, generator, missing_rate, *, columns=None, return_mask=False, return_report=False):
    """Blank cells of chosen columns of ``data`` with ``generator``; optionally say which.

    Parameters
    ----------
    data
        A NumPy array or a pandas DataFrame with two dimensions, or a polars DataFrame or a pyarrow
        Table. It is never modified.
    generator
        A ``gapkit.MCAR``, ``Outages``, ``Ampute``, ``LogisticMAR``, ``LogisticMNAR``,
        ``SelfMaskedMNAR`` or ``QuantileMNAR``, or a ``gapforge.MAR`` or ``gapforge.MNAR`` object.
        Its random stream advances as a direct call would advance it. For the probabilistic
        generators a rate is each target column's share of holes, as their documentation says.
    missing_rate
        A number, or a mapping from column to rate.

        A number is the share of the chosen columns' cells to blank: ``ceil(rate * rows *
        len(columns))`` cells (MAR and MNAR cap it with their usual warning, MAR at the whole
        table's cap, MNAR at the chosen columns' cap; and they accept any number as they do when
        called directly). The generator sees only the chosen columns, so a call with
        ``columns=None`` and a number gives exactly the holes ``generator(data, rate)`` gives.
        ``MNAR`` keeps one cell of every row among the columns it sees, so one rate over a single
        chosen column would blank nothing: that is a ``ValueError`` (give the column its own rate).

        A mapping gives each column its own count, ``ceil(rate * rows)`` of that column's cells;
        every rate must be a real number in [0, 1]. When ``columns`` is None the mapping's keys are
        the columns; otherwise its keys must be exactly the chosen columns. ``MCAR`` draws each
        column's cells among its present ones (asking for more is a ``ValueError``). ``MAR`` gives
        each column its count with that column as its target and its driver chosen among all the
        others (the rate capped with the usual warning). ``MNAR`` in ``GM``, ``MAX`` and ``MIN``
        blanks in each column its own count by the column's own values; each row keeps one cell,
        drawn as MNAR draws it but over all the table's columns, so that a single chosen column can
        lose cells (a count beyond a column's cells that may be blanked is a ``RuntimeError``; no
        cap). ``BLOCK`` and ``BLOB`` place one pattern over all chosen columns and have no
        per-column meaning (a ``ValueError``).
    columns
        The labels (DataFrame, polars, pyarrow) or indices (array; negative ones count from the
        end) of the columns that may receive holes; None chooses every column. The other columns
        come back untouched. Unknown labels are a ``KeyError`` naming them, indices out of range an
        ``IndexError``; repeated, ambiguous (a label the DataFrame holds twice) and empty
        selections a ``ValueError``.
    return_mask
        Also return the boolean mask of the cells this call blanked: an array of ``data``'s
        shape, or a table of ``data``'s kind with its labels (and a DataFrame's index).
    return_report
        Also return a ``Report``: per chosen column, the cells present before and the cells
        blanked.

    Returns
    -------
    The holed table alone, or a tuple ``(holed, mask)``, ``(holed, report)`` or
    ``(holed, mask, report)``. The holed table is of ``data``'s kind: a float64 array (or the
    generator's output dtype) for an array, a DataFrame with ``data``'s labels, index and
    untouched columns for a DataFrame (a chosen integer column comes back as float64 with NaN, as
    in a direct call), a polars or pyarrow table with nulls for holes and every dtype kept. Where a
    float64 result cannot hold an integer of ``data`` exactly (beyond 2**53), a ``UserWarning``
    says so.

    Raises
    ------
    ValueError
        Besides the argument checks above: in ``GM`` mode (``MAR`` or ``MNAR``), when a column the
        generator reads holds NaN or an infinite value (GM fits a Gaussian to each column's values,
        which needs them finite), naming the columns; before any draw.

    Examples
    --------
    >>> import numpy as np
    >>> from gapkit import MCAR, amputate
    >>> data = np.arange(40.0).reshape(10, 4)
    >>> holed, mask = amputate(data, MCAR(random_seed=1), 0.5, columns=[0, 2], return_mask=True)
    >>> int(mask.sum()), bool(mask[:, [1, 3]].any())
    (10, False)
    """
    kind = Generator.of(generator)
    table = _tables.adapter_for(data)
    checked = plan(table, kind, missing_rate, columns)
    holed, marks, present, drivers, outages, info = run(table, checked)
    extras = []
    if return_mask:
        extras.append(table.mask(checked.targets, marks))
    if return_report:
        counts = np.count_nonzero(marks, axis=0)
        logits = _logit_reports(table, info)
        extras.append(Report(kind.mechanism, [
            ColumnReport(table.label(p), int(present[i]), int(counts[i]),
                         None if drivers.get(p) is None else table.label(drivers[p]),
                         None if p not in outages else OutageReport(outages[p]), logits.get(p))
            for i, p in enumerate(checked.targets)], _pattern_reports(table, checked.targets, info),
            [table.label(d) for d in info.get("logistic_drivers", ())], missing_rate, table.rows))
    return (holed, *extras) if extras else holed


def _pattern_reports(table: _tables.Table, targets: list[int], info: dict[str, Any]) -> list[PatternReport]:
    """Ampute's patterns from the native entry's info, their columns named as the caller names them."""
    labels = [table.label(p) for p in targets]
    return [PatternReport(dict(zip(labels, entry["pattern"])), entry["freq"], entry["mechanism"], entry["shape"],
                          entry["candidates"], entry["eligible"], entry["asked"], entry["rows"], entry["shift"])
            for entry in info.get("patterns", ())]


def _logit_reports(table: _tables.Table, info: dict[str, Any]) -> dict[int, LogitReport]:
    """The probabilistic generators' columns from the native entry's info, by position, weights by
    the caller's column names."""
    drivers = [table.label(d) for d in info.get("logistic_drivers", ())]
    reports = {}
    for p, entry in info.get("hole_columns", {}).items():
        if entry["role"] == "driven":
            weights = dict(zip(drivers, entry["weights"]))
        elif entry["role"] == "self-masked":
            weights = {table.label(p): entry["weights"][0]}
        else:
            weights = {}
        reports[p] = LogitReport(entry["role"], weights, entry["intercept"], entry["eligible"],
                                 entry.get("low"), entry.get("high"))
    for p in info.get("logistic_drivers", ()):  # LogisticMAR's drivers: kept whole
        reports.setdefault(p, LogitReport("driver", {}, -math.inf, 0))
    return reports


def call(generator: Any, data: Any, missing_rate: Any) -> Any:
    """A generator's own call on a polars or pyarrow table: every column a target, one rate, the
    rate converted by the native entry as a direct call converts it."""
    table = _tables.adapter_for(data, caller=f"{type(generator).__name__}.__call__()")
    _refuse_rate_sequence(missing_rate)
    kind = Generator.of(generator)
    checked = Plan(kind, list(range(table.n_cols)), missing_rate, None, False, _named_drivers(table, kind))
    return run(table, checked)[0]


def run(table: _tables.Table, checked: Plan) -> tuple[Any, np.ndarray, np.ndarray, dict[int, int],
                                                     dict[int, np.ndarray], dict[str, Any]]:
    """One native call for a checked plan: the holed table, the marks (rows x targets), the cells
    of each target present before, MAR's {target: driver} and Outages' {target: lengths of its
    outages} (caller's positions), and the native entry's info (what the mechanism decided)."""
    read = table.read(checked.reads())
    rate = checked.rate if checked.rates is None else checked.rates
    try:
        batch = {"samples": table.samples} if table.samples != 1 else {}
        named = None if checked.drivers is None else read.targets(checked.drivers)
        marks, present, out, info = _tables.holes(checked.generator.obj, read.data, rate,
                                                  read.targets(checked.targets), named,
                                                  want_table=table.want_table, **batch)
    except (ValueError, RuntimeError) as error:
        relabelled = _relabelled(error, table, read)
        if relabelled is None:
            raise
        raise relabelled from None
    drivers = {read.position(t): read.position(d) for t, d in info.get("drivers", {}).items()}
    outages = {read.position(t): lengths for t, lengths in info.get("outage_lengths", {}).items()}
    if "hole_columns" in info:  # the probabilistic generators: in the caller's positions too
        info["logistic_drivers"] = [read.position(d) for d in info["logistic_drivers"]]
        info["hole_columns"] = {read.position(c): entry for c, entry in info["hole_columns"].items()}
    return table.holed(read, checked.targets, marks, out), marks, present, drivers, outages, info


# Messages of the native entry that name a column by its position in what it read: MCAR's refusal
# of a per-target count beyond a column's present cells ("missing_rate[3] asks for ...") and MNAR's
# unreachable per-target count ("The missing rate of column 3 cannot be reached ..."). The caller
# reads them with the column's name (its label or index).
_POSITION_IN_MESSAGE = (re.compile(r"^(missing_rate\[)(\d+)(\])"),
                        re.compile(r"^(The missing rate of column )(\d+)( )"))


def _relabelled(error: Exception, table: _tables.Table, read: _tables.Read) -> Exception | None:
    """The native error with the caller's name of the column it names by position, or None when
    it names none (or the name is the position already)."""
    if not error.args or not isinstance(error.args[0], str):
        return None
    for pattern in _POSITION_IN_MESSAGE:
        found = pattern.match(error.args[0])
        if found:
            try:
                label = table.label(read.position(int(found.group(2))))
            except IndexError:  # not a column of what was read: the message as it is
                return None
            text = pattern.sub(lambda m: f"{m.group(1)}{label!r}{m.group(3)}", error.args[0], count=1)
            if text == error.args[0]:
                return None
            new = type(error)(text, *error.args[1:])
            for note in getattr(error, "__notes__", []):
                new.add_note(note)
            return new
    return None


# ---- the checks, before any draw ----------------------------------------------------------------

def _refuse_rate_sequence(missing_rate: Any) -> None:
    """One rate is a number: a list, tuple or array (which the native entry would read as a rate per
    target) is refused with the error a direct call gives, raised by the conversion of a direct call
    on an empty table (no generator of the caller's draws)."""
    if isinstance(missing_rate, (list, tuple, np.ndarray)) and np.ndim(missing_rate) != 0:
        _core.MCAR(random_seed=0)(np.empty((0, 0)), missing_rate)
        raise TypeError(f"missing_rate must be a real number or a mapping, not {type(missing_rate).__name__}")


def _targets(table: _tables.Table, columns: Any, missing_rate: Any) -> tuple[list[int], bool, list[int]]:
    """The chosen columns as positions in table order, checked; whether the caller named them; and
    for a rate mapping, the position each key names, in the mapping's order (each key looked up
    once)."""
    mapping = isinstance(missing_rate, Mapping)
    if columns is None and mapping:
        keys = list(missing_rate.keys())
        if not keys:
            raise ValueError("missing_rate: an empty mapping chooses no column")
        positions = _distinct(table, keys)
        return sorted(positions), True, positions
    if columns is None:
        return list(range(table.n_cols)), False, []
    if isinstance(columns, (str, bytes)):
        if table.kind in ("polars", "pyarrow"):
            raise TypeError(f"columns must be a list of column names, not the single name {columns!r}: "
                            f"write columns=[{columns!r}]")
        raise TypeError(f"columns must be a list of column labels or indices, not {type(columns).__name__}")
    if not _is_sequence(columns):
        raise TypeError(f"columns must be a list of column labels or indices, not {type(columns).__name__}")
    columns = list(columns)
    if not columns:
        raise ValueError("columns: the selection is empty")
    positions = _distinct(table, columns)
    keyed: list[int] = []
    if mapping:
        chosen = dict(zip(positions, columns))
        outside = []
        for key in missing_rate:
            p = table.position(key)
            if p is None or p not in chosen:
                outside.append(key)
            else:
                keyed.append(p)
        if outside:
            raise ValueError(f"missing_rate names columns outside columns: {outside!r}")
        rated = set(keyed)
        unrated = [chosen[p] for p in positions if p not in rated]
        if unrated:
            raise ValueError(f"missing_rate gives no rate for the chosen columns {unrated!r}")
    return sorted(positions), True, keyed


def _distinct(table: _tables.Table, keys: list[Any]) -> list[int]:
    """The positions of `keys`, each column named once."""
    positions = table.positions(keys)
    if len(set(positions)) == len(positions):
        return positions
    seen: set[int] = set()
    for key, p in zip(keys, positions):
        if p in seen:
            raise ValueError(f"columns: {key!r} is chosen more than once")
        seen.add(p)
    return positions


def _rates(generator: Generator, missing_rate: Any, targets: list[int],
           keyed: list[int]) -> list[float] | None:
    """The per-column rates in target order, or None for a single rate (passed on unchanged).
    `keyed`: the position each key of the mapping names, in the mapping's order."""
    if not isinstance(missing_rate, Mapping):
        return None
    if generator.mechanism == "Ampute":
        raise TypeError("Ampute takes one missing_rate (a share of the rows, or of the cells with "
                        "by='cells'), not a rate per column: its patterns say which columns go missing")
    if generator.mode in _PATTERN_MODES:
        raise ValueError(f"missing_rate: a rate per column has no meaning for mode {generator.mode}, "
                         f"which places its pattern over all chosen columns at once; pass one rate")
    values = list(missing_rate.values())
    if set(map(type, values)) == {float}:  # the common mapping, checked in one pass
        rates = np.array(values, dtype=np.float64)
        if ((rates >= 0.0) & (rates <= 1.0)).all():
            return rates[np.argsort(keyed, kind="stable")].tolist()
    by_position = {p: item for p, item in zip(keyed, missing_rate.items())}
    return [_rate(*by_position[p]) for p in targets]


def _rate(key: Any, value: Any) -> float:
    """One rate of a mapping: a real number in [0, 1] (a text is not a number here either)."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"missing_rate[{key!r}] must be a real number, not {type(value).__name__}")
    try:
        rate = float(value)
    except (TypeError, ValueError, ArithmeticError) as error:
        raise TypeError(f"missing_rate[{key!r}] must be a real number, not "
                        f"{type(value).__name__}") from error
    if not 0.0 <= rate <= 1.0:  # NaN fails too
        raise ValueError(f"missing_rate[{key!r}] must lie in [0, 1], not {rate!r}")
    return rate


def _refuse_mnar_on_one_column(table: _tables.Table, checked: Plan) -> None:
    """MNAR with one rate keeps a cell of every row among the columns it sees: over a single chosen
    column it could blank nothing. Said in its own words, before any draw."""
    if checked.generator.mechanism != "MNAR" or not checked.chosen or len(checked.targets) != 1:
        return
    try:
        asks = float(checked.rate) > 0.0
    except (TypeError, ValueError, OverflowError):
        return  # the native entry refuses the rate in its own words
    if asks:
        label = table.label(checked.targets[0])
        raise ValueError(
            f"amputate() with MNAR and one rate over the single column {label!r} would blank nothing: "
            f"MNAR keeps one cell of every row among the columns it sees. Give the column its own "
            f"rate, missing_rate={{{label!r}: {checked.rate!r}}}, which blanks that share of it and "
            f"keeps each row's cell among all the table's columns")


def refuse_missing_for_gm(table: _tables.Table, generator: Generator, targets: list[int],
                          caller: str) -> None:
    """GM fits a Gaussian to each target column's values (MAR: to those of the targets it draws
    among them), which a NaN or an infinity leaves without a finite spread: the generators would
    stop with an internal failure (a BaseException, which takes a whole search or pipeline down).
    A ValueError before any draw says which columns and what to do."""
    if generator.mode != "GM":
        return
    bad = table.nonfinite(targets)
    if bad:
        shown = bad if len(bad) <= 10 else bad[:10] + ["..."]
        raise ValueError(
            f"{caller} with mode GM: the table holds NaN or inf in columns {shown!r} (cells missing "
            f"beforehand, or infinite values), and GM fits a Gaussian to each column's values, "
            f"which needs them finite; use mode MAX or MIN, MCAR, or a table without them (impute "
            f"or drop those cells first)")


def _named_drivers(table: _tables.Table, generator: Generator) -> list[int] | None:
    """The positions of the drivers a logistic generator was given (labels of the caller's table,
    or indices of an array), increasing; None when it draws them. Unknown names are the KeyError or
    IndexError of ``columns``, a column named twice a ValueError."""
    names = getattr(generator.obj, "_drivers", None)
    if names is None:
        return None
    positions = table.positions(list(names))
    if len(set(positions)) != len(positions):
        raise ValueError(f"drivers names a column twice: {list(names)!r}")
    return sorted(positions)


def _is_sequence(obj: Any) -> bool:
    if isinstance(obj, np.ndarray):
        return obj.ndim == 1
    return hasattr(obj, "__iter__") and hasattr(obj, "__len__") and not isinstance(obj, Mapping)

