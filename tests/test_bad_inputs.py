"""The catalogue of bad input, as one table. Every entry point, given what it must refuse or an
unusual value it must take in its stride, ends in its documented result or a clear exception, never
a crash; the caller's table is unchanged afterwards and the object that was called keeps working.

Each case was first run in a subprocess; all of them are known to be safe in-process. The cases
that exhaust memory need an allocator that can fail (not AddressSanitizer's, which aborts instead;
nor a kernel that never refuses memory), and are skipped otherwise."""
import math
import os
import pickle
import re
import warnings
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest

from datashim import Encoder
from gapforge import MAR, MNAR
from gapkit import MCAR, Ampute, LogisticMAR, LogisticMNAR, Outages, QuantileMNAR, SelfMaskedMNAR, amputate
from gapkit._native import core

NAN, INF = float("nan"), float("inf")
GOOD = np.random.default_rng(1).normal(size=(40, 5))
MAXIMUM = 0.8 - 0.8 / 5  # the largest rate a 5-column table takes with the default share
HUGE = (10**6, 10**6)  # 10^12 cells, 8 TB as doubles


def allocation_can_fail():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return False
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() != "1"
    except OSError:
        return False


needs_failing_allocator = pytest.mark.skipif(
    not allocation_can_fail(), reason="needs an allocator that refuses impossible sizes")


# ---- what a case expects ------------------------------------------------------------------------

@dataclass
class Raises:
    type: type
    match: str  # the start of the message
    internal: bool = False  # the internal-failure exception (derived from BaseException)
    note: str | None = None  # "while processing '<parameter>'"
    note_has: str | None = None  # a text one of the exception's notes contains


@dataclass
class Returns:
    check: Callable[[Any, Any], None]  # check(result, data)
    warns: bool = False


def same_as(make, rate):
    """The result a fresh object gives for the same table at `rate` (a plain float)."""
    def check(result, data):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            expected = make()(data, rate)
        assert_same_table(result, expected)
    return check


def nothing_blanked(result, data):
    assert_same_table(result, np.asarray(data, dtype=float))


def shape_is(shape, kind=np.ndarray, categorical=None):
    def check(result, data):
        if isinstance(result, tuple):  # Encoder.encode
            result, found = result
            assert found == categorical
        assert isinstance(result, kind) and result.shape == shape
    return check


def frame_with_columns(columns):
    def check(result, data):
        assert isinstance(result, pd.DataFrame) and list(result.columns) == columns
        assert list(result.index) == list(range(len(data)))
    return check


def texts_in_first_column(texts):
    def check(result, data):
        assert list(result[:, 0]) == texts
    return check


def labels_in_first_column(labels):
    def check(result, data):
        result, categorical = result
        assert categorical == [0] and list(result[:, 0]) == labels
    return check


def cells_are(rows, columns):
    def check(result, data):
        assert list(result.columns) == columns and result.values.tolist() == rows
        texts = [c for c, value in enumerate(rows[0]) if isinstance(value, str)]
        assert all(result.iloc[:, c].dtype == object for c in texts)
    return check


def assert_same_table(a, b):
    assert type(a) is type(b)
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    else:
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)  # NaN equals NaN here


# ---- objects that misbehave ---------------------------------------------------------------------

class FloatRaises:
    def __float__(self):
        raise ValueError("no float")

    def __str__(self):
        return "f"


class FloatNotAFloat:
    def __float__(self):
        return "1.0"

    def __str__(self):
        return "g"


class NothingConverts:
    def __float__(self):
        raise ValueError("no float")

    def __str__(self):
        raise RuntimeError("no str")


class StrNotAStr:
    def __float__(self):
        raise ValueError("no float")

    def __str__(self):
        return 5


class FloatStops:
    """A cell whose float conversion raises something that must stop the call, not be discarded."""
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __str__(self):
        return "s"


class StrStops(FloatStops):
    def __float__(self):
        raise ValueError("no float")

    def __str__(self):
        raise self.error


class LabelsRaise(list):
    """Column labels whose iteration raises `error`."""
    def __init__(self, error):
        super().__init__(["a", "b"])
        self.error = error

    def __iter__(self):
        raise self.error


class CellsRaise(np.ndarray):
    """An object table whose item lookup raises (its cells are read by item lookup)."""
    def __getitem__(self, key):
        raise self.error


class ReadRaises:
    """Taken for a DataFrame (the type's name is what counts): reading `part` of it (its column
    labels, its shape, its values, a cell) raises `error`."""
    def __init__(self, part, error):
        self.part, self.error = part, error
        self.cells = objects(1.0, 2.0)
        if part == "cell":
            self.cells = self.cells.view(CellsRaise)
            self.cells.error = error

    @property
    def columns(self):
        return LabelsRaise(self.error) if self.part == "columns" else ["a", "b"]

    @property
    def shape(self):
        if self.part == "shape":
            raise self.error
        return self.cells.shape

    @property
    def values(self):
        if self.part == "values":
            raise self.error
        return self.cells


ReadRaises.__name__ = "DataFrame"


class RateRaises:
    def __float__(self):
        raise ZeroDivisionError("rate")


def quietly(make, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make(*args)


def objects(*cells):
    """A two-column object table: the given cells, then numbers."""
    table = np.empty((len(cells), 2), dtype=object)
    table[:, 0] = cells
    table[:, 1] = [float(i) for i in range(len(cells))]
    return table


# ---- the catalogue ------------------------------------------------------------------------------

def mnar():
    return MNAR(mode="max", random_seed=5)


def mar():
    return MAR(mode="max", random_seed=5)


def mcar():
    return MCAR(random_seed=5)


def outages():
    return Outages(random_seed=5)


def ampute():
    return Ampute(exact=True, random_seed=5)


ENTRIES = {"MNAR": mnar, "MAR": mar, "MCAR": mcar, "encode": Encoder, "decode": Encoder, "amputate": mcar,
           "holes": mcar, "Outages": outages, "Ampute": ampute}
# amputate and gapkit's native way in, holes (every column, with the holed table), are called with an
# MCAR object; amputate checks the table kind itself (its own message), holes also takes a list of
# float64 columns. Ampute's calls take amputate's path.
TABLE_ENTRIES = [entry for entry in ENTRIES if entry not in ("amputate", "holes", "Outages", "Ampute")]


@dataclass
class Case:
    id: str
    entry: str  # a key of ENTRIES: which object is called, and how
    data: Callable[[], Any]
    expect: Any
    rate: Any = 0.25
    make: Callable[[], Any] | None = None  # overrides the entry's default object
    marks: tuple = field(default_factory=tuple)


CASES = []

WRONG_CONTAINERS = [
    ("NoneType", lambda: None), ("int", lambda: 3), ("float", lambda: 2.5), ("str", lambda: "table"),
    ("bytes", lambda: b"table"), ("list", lambda: [[1.0, 2.0]]), ("tuple", lambda: ((1.0,),)),
    ("dict", lambda: {"a": [1.0]}), ("set", lambda: {1.0}), ("range", lambda: range(3)),
    ("Series", lambda: pd.Series([1.0])), ("Index", lambda: pd.Index([1.0])),
    ("matrix", lambda: quietly(np.matrix, [[1.0]])), ("float64", lambda: np.float64(1.0)),
    ("memoryview", lambda: memoryview(b"ab")), ("generator", lambda: (x for x in [1.0])),
]
for entry in TABLE_ENTRIES:
    for name, data in WRONG_CONTAINERS:
        CASES.append(Case(f"{entry}-container-{name}", entry, data,
                          Raises(TypeError, f"Unsupported type: '{name}'. Supported types are")))
    for name, data in [("1d-float64", lambda: np.zeros(4)), ("1d-object", lambda: np.array(["a"], dtype=object)),
                       ("3d", lambda: np.zeros((2, 2, 2))), ("0d", lambda: np.array(1.0))]:
        if entry == "MCAR":  # gapkit takes 3-D arrays as batches of tables, and says which it takes
            ndim = data().ndim
            expect = (Returns(shape_is((2, 2, 2))) if ndim == 3 else
                      Raises(ValueError, f"MCAR.__call__() takes a two-dimensional table, not {ndim}-dimensional "
                                         f"(or a three-dimensional array of samples x steps x features)"))
        else:
            expect = Raises(BaseException, "the table's shape is not a pair", internal=True)
        CASES.append(Case(f"{entry}-shape-{name}", entry, data, expect))
    for name, data in [("float64", lambda: np.broadcast_to(np.float64(1.0), HUGE)),
                       ("int64", lambda: np.broadcast_to(np.int64(1), HUGE))]:
        CASES.append(Case(f"{entry}-10^12-cells-{name}", entry, data,
                          Raises(BaseException, "memory allocation of 1000000 x 1000000 doubles failed",
                                 internal=True),
                          marks=(needs_failing_allocator,)))

CASES += [
    # Zero rows and zero columns.
    Case("MNAR-zero-rows", "MNAR", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("MNAR-zero-rows-frame", "MNAR", lambda: pd.DataFrame({"a": pd.Series([], dtype=object), "b": []}),
         Returns(frame_with_columns(["a", "b"]))),
    Case("MNAR-zero-rows-GM", "MNAR", lambda: np.zeros((0, 3)),
         Raises(BaseException, "index out of range", internal=True), make=lambda: MNAR(random_seed=5)),
    Case("MNAR-zero-columns", "MNAR", lambda: np.zeros((3, 0)),
         Raises(BaseException, "cannot sample empty range", internal=True)),
    Case("MNAR-no-cells", "MNAR", lambda: np.zeros((0, 0)), Returns(shape_is((0, 0)), warns=True)),
    Case("MAR-zero-rows", "MAR", lambda: np.zeros((0, 3)),
         Raises(BaseException, "Failed to calculate pearson_correlation: EmptyInput", internal=True)),
    Case("MAR-zero-columns", "MAR", lambda: np.zeros((3, 0)),
         Raises(BaseException, "Failed to calculate pearson_correlation: EmptyInput", internal=True)),
    Case("encode-zero-rows", "encode", lambda: np.zeros((0, 2), dtype=object), Returns(shape_is((0, 2), categorical=[]))),
    Case("encode-zero-columns", "encode", lambda: np.zeros((3, 0)), Returns(shape_is((3, 0)))),

    # Object cells whose conversions fail: a refused float makes the column textual, a failing
    # str() of a textual cell is an internal failure.
    Case("MNAR-float-raises", "MNAR", lambda: objects(FloatRaises(), FloatRaises()),
         Returns(texts_in_first_column(["f", "f"])), rate=0.0),
    Case("MNAR-float-not-a-float", "MNAR", lambda: objects(FloatNotAFloat(), 2.0),
         Returns(texts_in_first_column(["g", "2.0"])), rate=0.0),
    Case("MNAR-nothing-converts", "MNAR", lambda: objects(1.0, NothingConverts()),
         Raises(BaseException, "cant convert to str: RuntimeError: no str", internal=True)),
    Case("MNAR-str-not-a-str", "MNAR", lambda: objects(StrNotAStr()),
         Raises(BaseException, "cant convert to str: TypeError", internal=True)),
    Case("MNAR-int-beyond-double", "MNAR", lambda: objects(10**400, 1.0),
         Returns(texts_in_first_column(["1" + "0" * 400, "1.0"])), rate=0.0),
    Case("encode-float-raises", "encode", lambda: objects(FloatRaises(), 1.5), Returns(labels_in_first_column([1.0, 0.0]))),
    Case("encode-nothing-converts", "encode", lambda: objects(NothingConverts()),
         Raises(BaseException, "cant convert to str: RuntimeError: no str", internal=True)),
    # Ctrl-C, SystemExit and MemoryError are not refusals: they stop the call.
    *[Case(f"{entry}-{how.__name__}-{error.__name__}", entry, lambda how=how, error=error: objects(1.0, how(error("x"))),
           Raises(error, "x"))
      for entry in ("MNAR", "encode") for how in (FloatStops, StrStops)
      for error in (KeyboardInterrupt, SystemExit, MemoryError)],
    # Nor while the table itself is read (its labels, shape, values, a cell by item lookup): Ctrl-C
    # there used to become the internal failure "cannot read the DataFrame's values: KeyboardInterrupt".
    *[Case(f"{entry}-read-{part}-{error.__name__}", entry, lambda part=part, error=error: ReadRaises(part, error("x")),
           Raises(error, "x"))
      for entry in TABLE_ENTRIES for part in ("columns", "shape", "values", "cell")
      for error in (KeyboardInterrupt, SystemExit, MemoryError)],
    # Any other error there is what it always was.
    Case("MNAR-read-columns-ValueError", "MNAR", lambda: ReadRaises("columns", ValueError("x")),
         Raises(AttributeError, "'LabelsRaise' object has no attribute 'tolist'")),
    Case("MNAR-read-shape-ValueError", "MNAR", lambda: ReadRaises("shape", ValueError("x")),
         Raises(BaseException, "cannot read the table's shape: ValueError: x", internal=True)),
    Case("encode-read-values-ValueError", "encode", lambda: ReadRaises("values", ValueError("x")),
         Raises(BaseException, "cannot read the DataFrame's values: ValueError: x", internal=True)),
    Case("decode-read-cell-ValueError", "decode", lambda: ReadRaises("cell", ValueError("x")),
         Raises(BaseException, "cannot read cell (0, 0) of the table: ValueError: x", internal=True)),

    # DataFrame labels: all texts or all integers, each column decoded by position even when
    # labels repeat; a refused label is named in a note.
    Case("MNAR-frame-duplicate-labels", "MNAR", lambda: pd.DataFrame(GOOD[:, :3], columns=["x", "x", "y"]),
         Returns(frame_with_columns(["x", "x", "y"]))),
    Case("MNAR-frame-duplicate-text-labels", "MNAR",
         lambda: pd.DataFrame([["a", "b", 1.0]] * 4, columns=["x", "x", "y"]),
         Returns(cells_are([["a", "b", 1.0]] * 4, ["x", "x", "y"])), rate=0.0),
    Case("MNAR-frame-duplicate-label-text-and-number", "MNAR",
         lambda: pd.DataFrame([["u", 1.0], ["v", 2.0]], columns=["a", "a"]),
         Returns(cells_are([["u", 1.0], ["v", 2.0]], ["a", "a"])), rate=0.0),
    Case("decode-frame-duplicate-labels", "decode", lambda: pd.DataFrame(GOOD[:, :2], columns=["x", "x"]),
         Returns(frame_with_columns(["x", "x"]))),
    Case("MNAR-frame-tuple-labels", "MNAR",
         lambda: pd.DataFrame(GOOD[:, :2], columns=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
         Raises(TypeError, "'tuple' object cannot be interpreted as an integer",
                note_has="column label ('a', 1) at position 0 is a tuple of a MultiIndex")),
    Case("MNAR-frame-tuple-labels-flat", "MNAR", lambda: pd.DataFrame(GOOD[:, :2], columns=[("a", 1), ("b", 2)]),
         Raises(TypeError, "'tuple' object cannot be interpreted as an integer",
                note_has="column label ('a', 1) at position 0 is a tuple: column labels must be all str or all integers")),
    Case("MAR-frame-mixed-labels", "MAR", lambda: pd.DataFrame(GOOD[:, :2], columns=["a", 1]),
         Raises(TypeError, "'str' object cannot be interpreted as an integer",
                note_has="column label 'a' at position 0 is a str while other labels are not")),
    Case("MNAR-frame-mixed-labels-int-first", "MNAR", lambda: pd.DataFrame(GOOD[:, :2], columns=[0, "b"]),
         Raises(TypeError, "'str' object cannot be interpreted as an integer",
                note_has="column label 'b' at position 1 is a str while other labels are not")),
    Case("encode-frame-float-labels", "encode", lambda: pd.DataFrame(GOOD[:, :2], columns=[1.5, 2.5]),
         Raises(TypeError, "'float' object cannot be interpreted as an integer",
                note_has="column label 1.5 at position 0 is a float")),
    Case("decode-frame-surrogate-label", "decode",
         lambda: pd.DataFrame(GOOD[:, :2], columns=pd.Index(["a\ud800", "b"], dtype=object)),
         Raises(TypeError, "'str' object cannot be interpreted as an integer",
                note_has="column label 'a\\ud800' at position 0 holds a lone surrogate")),
    Case("MNAR-frame-label-beyond-int64", "MNAR", lambda: pd.DataFrame(GOOD[:, :2], columns=[2**63, 0]),
         Raises(OverflowError, "", note_has=f"column label {2**63} at position 0 does not fit a 64-bit")),
    Case("MNAR-frame-shuffled-index", "MNAR", lambda: pd.DataFrame(GOOD[:, :2], index=range(80, 0, -2), columns=["a", "b"]),
         Returns(frame_with_columns(["a", "b"]))),
]

# Outages: shapes, containers, rates, and requests no placement can meet (before any draw).
BEYOND_OUTAGES = ("missing_rate asks for 300 cells to be blanked, but outages of length 5 to 50 can cover at most "
                  "200 cells of the chosen columns")
CASES += [
    Case("Outages-1d", "Outages", lambda: np.zeros(4),
         Raises(ValueError, "Outages.__call__() takes a two-dimensional table, not 1-dimensional")),
    Case("Outages-0d", "Outages", lambda: np.array(1.0),
         Raises(ValueError, "Outages.__call__() takes a two-dimensional table, not 0-dimensional")),
    Case("Outages-4d", "Outages", lambda: np.zeros((2, 2, 2, 2)),
         Raises(ValueError, "Outages.__call__() takes a two-dimensional table, not 4-dimensional")),
    Case("Outages-3d", "Outages", lambda: GOOD.reshape(4, 10, 5),
         Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum(), 50))),
    Case("Outages-list", "Outages", lambda: [[1.0]],
         Raises(TypeError, "Outages.__call__() takes a NumPy array or a pandas DataFrame, not builtins.list")),
    Case("Outages-series", "Outages", lambda: pd.Series([1.0]),
         Raises(TypeError, "Outages.__call__() takes a NumPy array or a pandas DataFrame, not pandas")),
    Case("Outages-zero-rows", "Outages", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("Outages-all-missing", "Outages", lambda: np.full((4, 3), NAN),
         Raises(ValueError, "missing_rate asks for 3 cells to be blanked, but outages of length 5 to 50 can cover at "
                            "most 0 cells")),
    Case("Outages-all-missing-rate-0", "Outages", lambda: np.full((4, 3), NAN), Returns(shape_is((4, 3))), rate=0.0),
    Case("Outages-rate-nan", "Outages", lambda: GOOD, Returns(nothing_blanked), rate=NAN),
    Case("Outages-rate-negative", "Outages", lambda: GOOD, Returns(nothing_blanked), rate=-0.5),
    Case("Outages-rate-beyond", "Outages", lambda: GOOD, Raises(ValueError, BEYOND_OUTAGES), rate=1.5),
    Case("Outages-rate-str", "Outages", lambda: GOOD,
         Raises(TypeError, "must be real number", note="missing_rate"), rate="0.25"),
    Case("Outages-rate-list", "Outages", lambda: GOOD,
         Raises(TypeError, "must be real number", note="missing_rate"), rate=[0.25]),
    Case("Outages-longer-than-the-table", "Outages", lambda: GOOD,
         Raises(ValueError, "missing_rate asks for 50 cells to be blanked, but outages of length 41 can cover at most "
                            "0 cells"), make=lambda: Outages(41, random_seed=5)),
    Case("Outages-protected-start-too-long", "Outages", lambda: GOOD,
         Raises(ValueError, "missing_rate asks for 50 cells to be blanked, but outages of length 5 to 50 can cover at "
                            "most 40 cells"), make=lambda: Outages(protect_start=0.8, random_seed=5)),
    Case("Outages-blackout-rate-beyond", "Outages", lambda: GOOD,
         Raises(ValueError, "missing_rate asks for 36 rows to be blanked, but blackouts of length 3 can cover at most "
                            "30 rows"), rate=0.9, make=lambda: Outages(3, blackout=True, random_seed=5)),
]

for entry in ("MNAR", "MAR", "MCAR", "amputate", "holes", "Ampute"):
    make = ENTRIES[entry]
    # MCAR has no cap: a rate asking for more cells than there are is an error, 1 blanks them all.
    # Ampute counts rows: beyond 1 is an error, 1 gives every row its pattern (one cell each here).
    beyond = (Raises(ValueError, "missing_rate asks for 18446744073709551615 cells to be blanked")
              if entry in ("MCAR", "amputate", "holes") else
              Raises(ValueError, "missing_rate asks for 18446744073709551615 incomplete rows, but the table has "
                                 "only 40 rows") if entry == "Ampute" else Returns(same_as(make, MAXIMUM), warns=True))
    every_cell = (Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).all(), True))
                  if entry in ("MCAR", "amputate", "holes") else
                  Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum(axis=1), np.ones(40)))
                  if entry == "Ampute" else Returns(same_as(make, 1.0), warns=True))
    # holes takes a rate per target column as a list: this one is one short.
    rate_list = (Raises(ValueError, "holes(): missing_rate gives 1 rates for 5 target columns") if entry == "holes"
                 else Raises(TypeError, "must be real number", note="missing_rate"))
    CASES += [
        # Rates that blank nothing, rates beyond the maximum (clamped, with the warning), and
        # numbers of every kind that have a float conversion.
        Case(f"{entry}-rate-nan", entry, lambda: GOOD, Returns(nothing_blanked), rate=NAN),
        Case(f"{entry}-rate-minus-inf", entry, lambda: GOOD, Returns(nothing_blanked), rate=-INF),
        Case(f"{entry}-rate-negative", entry, lambda: GOOD, Returns(nothing_blanked), rate=-0.5),
        Case(f"{entry}-rate-plus-inf", entry, lambda: GOOD, beyond, rate=INF),
        Case(f"{entry}-rate-huge", entry, lambda: GOOD, beyond, rate=1e308),
        Case(f"{entry}-rate-true", entry, lambda: GOOD, every_cell, rate=True),
        Case(f"{entry}-rate-decimal", entry, lambda: GOOD, Returns(same_as(make, 0.25)), rate=Decimal("0.25")),
        Case(f"{entry}-rate-fraction", entry, lambda: GOOD, Returns(same_as(make, 0.25)), rate=Fraction(1, 4)),
        Case(f"{entry}-rate-float32", entry, lambda: GOOD, Returns(same_as(make, 0.25)), rate=np.float32(0.25)),
        Case(f"{entry}-rate-int-beyond-double", entry, lambda: GOOD,
             Raises(OverflowError, "int too large to convert to float", note="missing_rate"), rate=10**400),
        Case(f"{entry}-rate-str", entry, lambda: GOOD, Raises(TypeError, "must be real number", note="missing_rate"),
             rate="0.25"),
        Case(f"{entry}-rate-none", entry, lambda: GOOD, Raises(TypeError, "must be real number", note="missing_rate"),
             rate=None),
        Case(f"{entry}-rate-list", entry, lambda: GOOD, rate_list, rate=[0.25]),
        Case(f"{entry}-rate-complex", entry, lambda: GOOD, Raises(TypeError, "must be real number", note="missing_rate"),
             rate=0.25 + 0j),
        Case(f"{entry}-rate-float-raises", entry, lambda: GOOD, Raises(ZeroDivisionError, "rate", note="missing_rate"),
             rate=RateRaises()),
    ]

CASES += [
    # MCAR and amputate on empty and odd tables.
    Case("MCAR-zero-rows", "MCAR", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("MCAR-zero-columns", "MCAR", lambda: np.zeros((3, 0)), Returns(shape_is((3, 0)))),
    Case("MCAR-no-cells", "MCAR", lambda: np.zeros((0, 0)), Returns(shape_is((0, 0)))),
    Case("MCAR-all-missing", "MCAR", lambda: np.full((4, 3), NAN),
         Raises(ValueError, "missing_rate asks for 3 cells to be blanked, but only 0 cells are present")),
    Case("MCAR-all-missing-rate-0", "MCAR", lambda: np.full((4, 3), NAN), Returns(shape_is((4, 3))), rate=0.0),
    # None in a text column is the text "None", present (an object column keeps it under every
    # pandas: pandas 3 would make it NaN in its default text dtype); a NaN there is missing.
    Case("MCAR-frame-texts-and-none", "MCAR",
         lambda: pd.DataFrame({"a": pd.Series(["x", None, "y", "x"], dtype=object), "b": [1.0, 2.0, NAN, 4.0]}),
         Returns(lambda r, d: np.testing.assert_equal(int(r.isna().values.sum()), 3)), rate=0.25),
    Case("MCAR-frame-texts-and-nan", "MCAR",
         lambda: pd.DataFrame({"a": ["x", NAN, "y", "x"], "b": [1.0, 2.0, NAN, 4.0]}),
         Returns(lambda r, d: np.testing.assert_equal(int(r.isna().values.sum()), 4)), rate=0.25),
    Case("holes-zero-rows", "holes", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("holes-zero-columns", "holes", lambda: np.zeros((3, 0)), Returns(shape_is((3, 0)))),
    Case("holes-1d", "holes", lambda: np.zeros(4), Raises(BaseException, "the table's shape is not a pair", internal=True)),
    Case("holes-container-None", "holes", lambda: None, Raises(TypeError, "Unsupported type: 'NoneType'")),
    Case("holes-columns-not-float64", "holes", lambda: [np.zeros(3), np.zeros(3, dtype=np.int64)],
         Raises(TypeError, "holes(): column 1 is not a float64 column of the table's length")),
    Case("holes-columns-of-two-lengths", "holes", lambda: [np.zeros(3), np.zeros(4)],
         Raises(TypeError, "holes(): column 1 is not a float64 column of the table's length")),
    Case("holes-columns-2d", "holes", lambda: [np.zeros((3, 2))],
         Raises(TypeError, "holes(): column 0 is not a float64 column of the table's length")),
    Case("holes-columns-not-buffers", "holes", lambda: [[1.0, 2.0]], Raises(TypeError, "a bytes-like object")),
    Case("holes-rate-per-column-too-many", "holes", lambda: np.array([[1.0, NAN], [2.0, 3.0]]),
         Raises(ValueError, "missing_rate[1] asks for 2 cells to be blanked, but only 1 cells are present"),
         rate=[0.5, 1.0]),
    Case("amputate-zero-rows", "amputate", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("amputate-zero-columns", "amputate", lambda: np.zeros((3, 0)), Returns(shape_is((3, 0)))),
    Case("amputate-1d", "amputate", lambda: np.zeros(4),
         Raises(ValueError, "amputate() takes a two-dimensional table, not 1-dimensional")),
    Case("amputate-3d", "amputate", lambda: np.ones((2, 2, 2)), Returns(shape_is((2, 2, 2)))),
    Case("amputate-4d", "amputate", lambda: np.zeros((2, 2, 2, 2)),
         Raises(ValueError, "amputate() takes a two-dimensional table, not 4-dimensional (or a three-dimensional "
                            "array of samples x steps x features)")),
    Case("amputate-list", "amputate", lambda: [[1.0]],
         Raises(TypeError, "amputate() takes a NumPy array or a pandas DataFrame, not builtins.list")),
    Case("amputate-rate-mapping-huge", "amputate", lambda: GOOD,
         Raises(ValueError, "missing_rate[0] must lie in [0, 1], not 1e+308"), rate={0: 1e308}),
    Case("amputate-rate-mapping-nan", "amputate", lambda: GOOD,
         Raises(ValueError, "missing_rate[1] must lie in [0, 1], not nan"), rate={1: NAN}),
    Case("amputate-rate-mapping-raises", "amputate", lambda: GOOD,
         Raises(TypeError, "missing_rate[0] must be a real number, not FloatRaises"), rate={0: FloatRaises()}),
    Case("amputate-rate-mapping-key-unknown", "amputate", lambda: GOOD,
         Raises(IndexError, "columns out of range for an array of 5 columns: [7]"), rate={7: 0.1}),
    # Ampute on empty and odd tables: its default patterns need two columns; cells missing before
    # leave a pattern short of rows (a warning); a column its scores read must be finite.
    Case("Ampute-zero-rows", "Ampute", lambda: np.zeros((0, 3)), Returns(shape_is((0, 3)))),
    Case("Ampute-zero-columns", "Ampute", lambda: np.zeros((3, 0)),
         Raises(ValueError, "the default patterns (one per column, each blanking that column) need at least two "
                            "columns; the table has 0")),
    Case("Ampute-one-column", "Ampute", lambda: GOOD[:, :1], Raises(ValueError, "the default patterns")),
    Case("Ampute-1d", "Ampute", lambda: np.zeros(4),
         Raises(ValueError, "Ampute.__call__() takes a two-dimensional table, not 1-dimensional")),
    Case("Ampute-list", "Ampute", lambda: [[1.0]], Raises(TypeError, "Ampute.__call__() takes a NumPy array")),
    Case("Ampute-all-missing", "Ampute", lambda: np.full((4, 3), NAN), Returns(shape_is((4, 3)))),
    Case("Ampute-infinite-value", "Ampute", lambda: np.vstack([GOOD[:4], [[INF, 0, 0, 0, 0]]]),
         Raises(ValueError, "column 0 holds an infinite value")),
    Case("Ampute-wrong-pattern-width", "Ampute", lambda: GOOD, Raises(ValueError, "patterns have 2 columns but the "
                                                                                "table has 5"),
         make=lambda: Ampute([[0, 1]], random_seed=5)),
    Case("Ampute-cells-unreachable", "Ampute", lambda: GOOD,
         Raises(ValueError, "missing_rate 0.5 of the cells cannot be met with by=\"cells\""), rate=0.5,
         make=lambda: Ampute(by="cells", random_seed=5)),
    Case("Ampute-frame-texts", "Ampute",
         lambda: pd.DataFrame({"a": ["x", "y", "z", "x"], "b": [1.0, 2.0, 3.0, 4.0]}),
         Returns(lambda r, d: np.testing.assert_equal(int(r.isna().values.sum()), 1))),
    Case("Ampute-rate-mapping", "amputate", lambda: GOOD, Raises(TypeError, "Ampute takes one missing_rate"),
         rate={0: 0.1}, make=ampute),
    # Settings that are accepted at construction and meet the table at the call.
    Case("MNAR-blob-count-0", "MNAR", lambda: GOOD, Raises(ValueError, "n_blobs must be at least 1"),
         make=lambda: MNAR(mode="blob", n_blobs=0, random_seed=5)),
    Case("MNAR-blob-count-2^32-1", "MNAR", lambda: GOOD, Raises(MemoryError, ""),
         make=lambda: MNAR(mode="blob", n_blobs=2**32 - 1, random_seed=5), marks=(needs_failing_allocator,)),
    Case("MNAR-block-size-nan-inf", "MNAR", lambda: GOOD,
         Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum(), 50)),
         make=lambda: MNAR(mode="block", block_size=(NAN, INF), random_seed=5)),
    Case("MNAR-block-size-huge-negative", "MNAR", lambda: GOOD,
         Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum(), 50)),
         make=lambda: MNAR(mode="block", block_size=(1e308, -1e308), random_seed=5)),
    Case("MNAR-mean-inf", "MNAR", lambda: GOOD, Raises(BaseException, "index out of range", internal=True),
         make=lambda: MNAR(mean=INF, random_seed=5)),
    Case("MNAR-mean-nan", "MNAR", lambda: GOOD, Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum(), 50)),
         make=lambda: MNAR(mean=NAN, random_seed=5)),
    Case("MNAR-variance-nan", "MNAR", lambda: GOOD, Raises(BaseException, "Sample is nan", internal=True),
         make=lambda: MNAR(variance=NAN, random_seed=5)),
    Case("MAR-GM-column-with-nan", "MAR", lambda: np.vstack([np.full((1, 5), NAN), GOOD]),
         Raises(BaseException, "Sample is nan", internal=True), rate=0.6, make=lambda: MAR(random_seed=5)),
    Case("MAR-share-negative", "MAR", lambda: GOOD[:, :2], Raises(BaseException, "MAR: ", internal=True),
         rate=-10.0, make=lambda: MAR(max_missing_per_column=-0.01, random_seed=5)),
    Case("MAR-share-nan", "MAR", lambda: GOOD, Raises(RuntimeError, "After 500000 iterations"),
         make=lambda: MAR(max_missing_per_column=NAN, random_seed=5)),
    Case("MAR-share-inf", "MAR", lambda: GOOD, Raises(RuntimeError, "After 500000 iterations"),
         make=lambda: MAR(max_missing_per_column=INF, random_seed=5)),
    Case("MNAR-share-huge", "MNAR", lambda: GOOD, Raises(RuntimeError, "The missing rate cannot be reached"),
         rate=0.9, make=lambda: MNAR(mode="max", max_missing_per_column=1e308, random_seed=5)),
]


# The probabilistic generators: what they refuse at the call (before any draw) and the odd tables
# they take. Each case names its own object, so the object is checked afterwards by a plain call.
PROBABILISTIC = {
    "LogisticMAR": lambda: LogisticMAR(random_seed=5),
    "LogisticMNAR": lambda: LogisticMNAR(random_seed=5),
    "SelfMaskedMNAR": lambda: SelfMaskedMNAR(random_seed=5),
    "QuantileMNAR": lambda: QuantileMNAR(0.5, random_seed=5),
}
ENTRIES.update(PROBABILISTIC)
ONE_COLUMN_EMPTY = np.vstack([GOOD[:, :4].T, np.full(40, NAN)]).T
for entry, make in PROBABILISTIC.items():
    CASES += [
        Case(f"{entry}-rate-nan", entry, lambda: GOOD, Raises(ValueError, "missing_rate must be between 0 and 1, got NaN"),
             rate=NAN, make=make),
        Case(f"{entry}-rate-negative", entry, lambda: GOOD,
             Raises(ValueError, "missing_rate must be between 0 and 1, got -0.5"), rate=-0.5, make=make),
        Case(f"{entry}-rate-str", entry, lambda: GOOD, Raises(TypeError, "must be real number, not str"),
             rate="0.25", make=make),
        Case(f"{entry}-rate-0", entry, lambda: GOOD, Returns(nothing_blanked), rate=0.0, make=make),
        Case(f"{entry}-1d", entry, lambda: np.zeros(4),
             Raises(ValueError, f"{entry}.__call__() takes a two-dimensional table, not 1-dimensional"), make=make),
        Case(f"{entry}-objects", entry, lambda: objects(1.0, 2.0), Returns(shape_is((2, 2))), make=make),
        Case(f"{entry}-zero-rows", entry, lambda: np.zeros((0, 5)), Returns(shape_is((0, 5))), make=make),
        Case(f"{entry}-column-all-missing", entry, lambda: ONE_COLUMN_EMPTY,
             Raises(ValueError, "missing_rate asks for 10 cells of column 4 to be blanked, but it has only 0"),
             make=make),
    ]
CASES += [
    Case("LogisticMAR-drivers-unknown", "LogisticMAR", lambda: GOOD,
         Raises(IndexError, "columns out of range for an array of 5 columns: [9]"),
         make=lambda: LogisticMAR(drivers=[9], random_seed=5)),
    Case("LogisticMNAR-drivers-every-column", "LogisticMNAR", lambda: GOOD,
         Raises(ValueError, "the drivers cover every column that may receive holes"),
         make=lambda: LogisticMNAR(drivers=range(5), random_seed=5)),
    Case("LogisticMAR-weights-shape", "LogisticMAR", lambda: GOOD,
         Raises(ValueError, "weights must have the shape (drivers, targets) = (1, 4), got (4, 1)"),
         make=lambda: LogisticMAR(weights=np.ones((4, 1)), random_seed=5)),
    Case("LogisticMAR-infinite-driver", "LogisticMAR", lambda: np.where(GOOD > 1.5, INF, GOOD),
         Raises(ValueError, "column 0 holds infinite values"), make=lambda: LogisticMAR(random_seed=5)),
    Case("QuantileMNAR-rate-above-q", "QuantileMNAR", lambda: GOOD,
         Raises(ValueError, "missing_rate 0.3 is above q = 0.25"), rate=0.3, make=lambda: QuantileMNAR(random_seed=5)),
    Case("QuantileMNAR-infinite-cells", "QuantileMNAR", lambda: np.where(GOOD > 1.5, INF, GOOD),
         Returns(lambda r, d: np.testing.assert_equal(np.isnan(r).sum() > 0, True)), make=lambda: QuantileMNAR(0.5, random_seed=5)),
]

# ---- the table's owner must see no change ------------------------------------------------------

def snapshot(data):
    if isinstance(data, np.ndarray):
        if data.size > 10**6:  # a broadcast view: its one element and its geometry
            return ("view", data.shape, data.strides, data.dtype, data.base.tobytes())
        if data.dtype == object:
            return ("objects", data.shape, [id(cell) for cell in data.flat], data.flags.writeable)
        return ("array", data.shape, data.dtype, data.tobytes(), data.flags.writeable)
    if isinstance(data, pd.DataFrame):
        return ("frame", pickle.dumps(data))
    return ("other", id(data), repr(data) if not hasattr(data, "__next__") else None)


def invoke(entry, obj, data, rate):
    if entry in ("encode", "decode"):
        return getattr(obj, entry)(data)
    if entry == "amputate":
        return amputate(data, obj, rate)
    if entry == "holes":
        marks, present, table, info = core.holes(obj, data, rate, None, want_table=True)
        return marks if table is None else table
    return obj(data, rate)


def assert_still_usable(entry, obj, standard):
    if isinstance(obj, Encoder):
        obj.__getstate__()  # shared
        out, categorical = obj.encode(np.array([["a"], ["b"]], dtype=object))  # exclusive
        assert categorical == [0] and out.tolist() == [[0.0], [1.0]]
        return
    repr(obj)  # a borrow left behind would make this "Already mutably borrowed"
    if standard and isinstance(obj, Ampute):  # a quarter of the rows, one cell each
        assert np.isnan(obj(GOOD, 0.25)).sum(axis=1).tolist().count(1) == math.ceil(0.25 * len(GOOD))
    elif standard:
        assert np.isnan(obj(GOOD, 0.25)).sum() == math.ceil(0.25 * GOOD.size)
    else:
        try:
            quietly(obj, GOOD, 0.25)
        except BaseException as error:  # noqa: B036 - the internal failure is a BaseException
            assert str(error) not in ("Already borrowed", "Already mutably borrowed")


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id, marks=c.marks) for c in CASES])
def test_bad_input(case):
    obj = (case.make or ENTRIES[case.entry])()
    data = case.data()
    before = snapshot(data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if isinstance(case.expect, Raises):
            with pytest.raises(case.expect.type) as excinfo:
                invoke(case.entry, obj, data, case.rate)
            error = excinfo.value
            assert str(error).startswith(case.expect.match), str(error)
            assert (type(error).__name__ == "InternalFailure") == case.expect.internal
            if case.expect.note is not None:
                assert f"while processing '{case.expect.note}'" in getattr(error, "__notes__", [])
            if case.expect.note_has is not None:
                assert any(case.expect.note_has in n for n in getattr(error, "__notes__", [])), error.__notes__
        else:
            result = invoke(case.entry, obj, data, case.rate)
            case.expect.check(result, data)
            assert bool([w for w in caught if "Missing rate too high" in str(w.message)]) == case.expect.warns
    assert snapshot(data) == before
    assert_still_usable(case.entry, obj, standard=case.make is None)


# ---- the internal failure between processes -----------------------------------------------------

def sample_is_nan(_=None):
    """An internal failure that ordinary input reaches: GM on a column that holds a NaN."""
    return MNAR(mode="gm", random_seed=0)(np.array([[NAN, 1.0], [2.0, 3.0]]), 0.2)


def internal_failure_returned(_=None):
    # A BaseException that leaves a multiprocessing.Pool task kills its worker, and the pool waits
    # for that task forever: a Pool task catches the failure and hands it back as a value.
    try:
        sample_is_nan()
    except BaseException as error:  # noqa: B036 - the internal failure is a BaseException
        return error
    return None


def test_internal_failure_is_reachable_by_name_and_pickles():
    import gapforge

    with pytest.raises(BaseException) as excinfo:
        sample_is_nan()
    failure = excinfo.value
    assert type(failure) is gapforge.InternalFailure and not isinstance(failure, Exception)
    assert (type(failure).__module__, type(failure).__qualname__) == ("gapforge", "InternalFailure")
    assert "InternalFailure" not in gapforge.__all__
    failure.add_note("kept")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(failure, protocol))
        assert type(copy) is gapforge.InternalFailure
        assert (copy.args, copy.__notes__) == (("Sample is nan",), ["kept"])
    with pytest.raises(AttributeError, match="module 'gapforge' has no attribute 'Nothing'"):
        gapforge.Nothing  # noqa: B018


def test_internal_failure_crosses_process_pools():
    import concurrent.futures
    import multiprocessing

    import gapforge

    context = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            with pytest.raises(gapforge.InternalFailure, match="^Sample is nan$"):
                pool.submit(sample_is_nan).result(timeout=120)
        with context.Pool(1) as pool:
            (returned,) = pool.map_async(internal_failure_returned, [0]).get(timeout=120)
    assert type(returned) is gapforge.InternalFailure and str(returned) == "Sample is nan"


def warning_that_fails():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        MAR(mode="max", mean=1.0)


@pytest.mark.parametrize("fail, text", [
    (sample_is_nan, "Sample is nan"),            # raised in the engine
    (warning_that_fails, "Something went wrong.."),  # raised at the interpreter boundary
])
def test_internal_failure_diagnostic_names_a_path_within_the_source_tree(capfd, fail, text):
    """The line on standard error says where the check failed as a path relative to the source tree:
    a wheel must not carry (nor show users) the folder of the machine that built it."""
    with pytest.raises(BaseException, match=f"^{re.escape(text)}"):
        fail()
    err = capfd.readouterr().err
    [line] = [line for line in err.splitlines() if line.startswith("gapforge: internal failure at ")]
    where = re.match(r"gapforge: internal failure at (\S+):(\d+): ", line)
    assert where, line
    assert re.fullmatch(r"src/(engine|binding|interchange|modules)/[\w/]+\.[ch]pp", where.group(1)), line
    assert line[where.end():].startswith(text)
