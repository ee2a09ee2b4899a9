"""gapkit's core: MCAR (construction, the call frame, exact counts, uniformity, seeds and workers)
and amputate (chosen columns, per-column rates, the mask, the report and the refusals before any
work)."""
import inspect
import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import gapforge
import gapkit
from gapforge import MAR, MNAR
from gapkit import MCAR, Report, amputate

NAN = float("nan")


def table_with_holes(rows=60, cols=5, seed=0, share=0.1):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random(size=data.shape) < share] = NAN
    return data


def frame_with_texts(rows=30):
    rng = np.random.default_rng(4)
    return pd.DataFrame({"x": rng.normal(size=rows), "word": rng.choice(["red", "blue", "teal"], rows),
                         "y": rng.normal(size=rows), "z": np.arange(rows, dtype=np.int64)},
                        index=pd.RangeIndex(100, 100 + rows))


def newly_missing(before, after):
    return np.asarray(pd.isna(after)) & ~np.asarray(pd.isna(before))


# ---- MCAR: the object ---------------------------------------------------------------------------

def test_mcar_surface():
    assert {"MCAR", "amputate", "Report", "ColumnReport"} <= set(gapkit.__all__)
    assert MCAR.__module__ == "gapkit" and MCAR.__name__ == "MCAR"
    assert str(inspect.signature(MCAR)) == "(random_seed=None)"
    assert repr(MCAR()) == str(MCAR(random_seed=3)) == "MCAR()"
    assert "missing completely at random" in MCAR.__doc__.lower()
    assert gapforge.__all__ == ["MNAR", "MAR"]  # gapforge does not grow


def test_mcar_shares_the_shared_object():
    from gapkit import _native
    assert _native.core.__file__ == gapforge.__file__
    assert sys.modules["gapkit._core"] is _native.core


def test_mcar_is_subclassable():
    class Counting(MCAR):
        calls = 0

        def __call__(self, data, missing_rate):
            type(self).calls += 1
            return super().__call__(data, missing_rate)

    data = table_with_holes()
    assert np.array_equal(Counting(random_seed=2)(data, 0.2), MCAR(random_seed=2)(data, 0.2), equal_nan=True)
    assert Counting.calls == 1


@pytest.mark.parametrize("seed, error, match", [
    (-1, OverflowError, ""), (2**64, OverflowError, ""), ("1", TypeError, ""), (1.5, TypeError, ""),
])
def test_mcar_seed_conversion_matches_mar(seed, error, match):
    with pytest.raises(error) as mcar_error:
        MCAR(random_seed=seed)
    with pytest.raises(error) as mar_error:
        MAR(random_seed=seed)
    assert str(mcar_error.value) == str(mar_error.value)
    assert mcar_error.value.__notes__ == ["while processing 'random_seed'"]


@pytest.mark.parametrize("call, message", [
    (lambda m: m(), "MCAR.__call__() missing 2 required positional arguments: 'data' and 'missing_rate'"),
    (lambda m: m(np.zeros((2, 2))), "MCAR.__call__() missing 1 required positional argument: 'missing_rate'"),
    (lambda m: m(np.zeros((2, 2)), 0.1, 3), "MCAR.__call__() takes 2 positional arguments but 3 were given"),
    (lambda m: MCAR(1, 2), "MCAR.__new__() takes from 0 to 1 positional arguments but 2 were given"),
])
def test_mcar_argument_binding(call, message):
    with pytest.raises(TypeError) as error:
        call(MCAR(random_seed=1))
    assert str(error.value) == message


# ---- MCAR: the call -----------------------------------------------------------------------------

@pytest.mark.parametrize("rows, cols, share, rate", [
    (60, 5, 0.0, 0.2), (60, 5, 0.1, 0.2), (60, 5, 0.3, 0.7), (7, 3, 0.0, 1.0), (1, 1, 0.0, 0.5),
    (1000, 2, 0.5, 0.45), (200, 4, 0.0, 1e-9),
])
def test_mcar_blanks_exactly_the_count_among_present_cells(rows, cols, share, rate):
    data = table_with_holes(rows, cols, share=share)
    kept = data.copy()
    holed = MCAR(random_seed=1)(data, rate)
    assert np.array_equal(data, kept, equal_nan=True)  # the input is never modified
    assert holed.dtype == np.float64 and holed.shape == data.shape
    new = newly_missing(data, holed)
    assert new.sum() == math.ceil(rate * rows * cols)
    present = ~np.isnan(holed)
    assert np.array_equal(holed[present], data[present])  # cells either stay or go


@pytest.mark.parametrize("rate", [0.0, -0.5, NAN, -math.inf])
def test_mcar_rates_that_blank_nothing(rate):
    data = table_with_holes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.array_equal(MCAR(random_seed=1)(data, rate), data, equal_nan=True)


@pytest.mark.parametrize("rate, asked", [(1.0, 300), (0.95, 285), (1.5, 450), (True, 300)])
def test_mcar_more_cells_than_present_is_an_error(rate, asked):
    data = table_with_holes()  # 300 cells, some already missing
    present = int((~np.isnan(data)).sum())
    mcar = MCAR(random_seed=1)
    with pytest.raises(ValueError) as error:
        mcar(data, rate)
    assert str(error.value) == (f"missing_rate asks for {asked} cells to be blanked, but only {present} cells "
                                f"are present")
    assert np.array_equal(mcar(data, 0.1), MCAR(random_seed=1)(data, 0.1), equal_nan=True)  # nothing drawn


def test_mcar_every_present_cell():
    data = table_with_holes()
    rate = (~np.isnan(data)).sum() / data.size
    assert np.isnan(MCAR(random_seed=1)(data, rate)).all()


@pytest.mark.parametrize("rate, error, note", [
    ("0.2", TypeError, "missing_rate"), (None, TypeError, "missing_rate"), (10**400, OverflowError, "missing_rate"),
])
def test_mcar_rate_conversion_matches_mar(rate, error, note):
    with pytest.raises(error) as mcar_error:
        MCAR(random_seed=1)(table_with_holes(), rate)
    with pytest.raises(error) as mar_error:
        MAR(random_seed=1)(table_with_holes(), rate)
    assert str(mcar_error.value) == str(mar_error.value)
    assert mcar_error.value.__notes__ == [f"while processing '{note}'"]


def test_mcar_frames_keep_texts_labels_and_kind():
    frame = frame_with_texts()
    kept = frame.copy()
    holed = MCAR(random_seed=3)(frame, 0.25)
    pd.testing.assert_frame_equal(frame, kept)
    assert isinstance(holed, pd.DataFrame) and list(holed.columns) == ["x", "word", "y", "z"]
    assert newly_missing(frame, holed).sum() == math.ceil(0.25 * frame.size)
    words = holed["word"].dropna()
    assert set(words) <= {"red", "blue", "teal"}


def test_mcar_seeds_and_streams():
    data = table_with_holes()
    first = MCAR(random_seed=7)
    a, b = first(data, 0.2), first(data, 0.2)
    assert np.array_equal(a, MCAR(random_seed=7)(data, 0.2), equal_nan=True)
    assert not np.array_equal(a, b, equal_nan=True)  # the stream advances
    assert not np.array_equal(MCAR()(data, 0.2), MCAR()(data, 0.2), equal_nan=True)  # seeds from the OS


def test_mcar_known_holes_for_a_seed():
    """Pins the draws: a change of the algorithm shows here first (and in every saved study)."""
    holed = MCAR(random_seed=0)(np.arange(20.0).reshape(5, 4), 0.25)
    assert np.flatnonzero(np.isnan(holed)).tolist() == KNOWN_HOLES


KNOWN_HOLES = [0, 11, 14, 15, 16]


def test_mcar_is_uniform_over_rows_and_columns():
    """Chi-square over rows and over columns of how often each cell went missing in 400 calls on a
    60 x 25 table with holes already (30 % of its present cells a call). Fixed seeds make it
    deterministic; the bound is the 1e-12 tail of the statistic, far from anything a uniform draw
    gives, while a bias of a few percent on a row or a column exceeds it."""
    data = table_with_holes(60, 25, seed=5, share=0.2)
    present = ~np.isnan(data)
    mcar = MCAR(random_seed=11)
    calls = 400
    rate = 0.3 * present.sum() / data.size
    hits = np.zeros(data.shape)
    for _ in range(calls):
        hits += newly_missing(data, mcar(data, rate))
    p = math.ceil(rate * data.size) / present.sum()  # the chance of each present cell
    for axis in (0, 1):
        observed = hits.sum(axis=axis)
        expected = present.sum(axis=axis) * calls * p
        chi2 = (((observed - expected) ** 2) / expected).sum()
        dof = len(observed) - 1
        # Wilson-Hilferty: chi2 with dof degrees of freedom at the 1e-12 tail (z = 7.03).
        bound = dof * (1 - 2 / (9 * dof) + 7.03 * math.sqrt(2 / (9 * dof))) ** 3
        assert chi2 < bound, (axis, chi2, bound)
    assert hits[~present].sum() == 0


def run_with_threads(threads, code):
    env = dict(os.environ, GAPFORGE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                         timeout=300, check=True)
    return out.stdout


def test_same_holes_for_one_and_two_workers():
    code = """
        import hashlib, sys
        import numpy as np
        from gapforge import MAR, MNAR
        from gapkit import MCAR, amputate
        data = np.random.default_rng(1).normal(size=(300000, 4))
        data[::7, 1] = np.nan
        mcar = MCAR(random_seed=5)
        parts = [mcar(data, 0.3), mcar(data, 0.6), amputate(data, mcar, {0: 0.2, 3: 0.9}),
                 amputate(data, MNAR(mode="gm", variance=0.3, random_seed=2), {0: 0.2, 3: 0.4}),
                 amputate(data, MNAR(mode="max", random_seed=2), 0.3, columns=[1, 3]),
                 amputate(data, MAR(mode="min", random_seed=2), 0.3, columns=[2, 3])]
        sys.stdout.write(hashlib.sha256(b"".join(np.isnan(p).tobytes() for p in parts)).hexdigest())
    """
    assert run_with_threads(1, code) == run_with_threads(2, code)


# ---- amputate: what it does ---------------------------------------------------------------------

GENERATORS = {
    "MCAR": lambda: MCAR(random_seed=3),
    "MNAR-max": lambda: MNAR(mode="max", random_seed=3),
    "MNAR-gm": lambda: MNAR(random_seed=3),
    "MNAR-block": lambda: MNAR(mode="block", random_seed=3),
    "MAR-min": lambda: MAR(mode="min", random_seed=3),
}


@pytest.mark.parametrize("name", GENERATORS)
def test_amputate_without_columns_is_the_generator(name):
    data = table_with_holes(40, 5, share=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = GENERATORS[name]()(data, 0.2)
        holed = amputate(data, GENERATORS[name](), 0.2)
    assert np.array_equal(holed, expected, equal_nan=True)


@pytest.mark.parametrize("name", ["MCAR", "MNAR-max", "MNAR-gm", "MNAR-block"])
@pytest.mark.parametrize("columns", [[1, 3], [4, 0, 2], [-1]])
def test_amputate_chosen_columns_show_the_generator_only_those(name, columns):
    data = table_with_holes(40, 5, share=0.0 if name == "MNAR-gm" else 0.05)  # GM fits need whole columns
    kept = data.copy()
    chosen = sorted(c % 5 for c in columns)
    if name.startswith("MNAR") and len(chosen) == 1:
        # MNAR keeps a cell of every row among the columns it sees: one rate over one column
        # would blank nothing, and is refused in those words.
        with pytest.raises(ValueError, match="Give the column its own rate"):
            amputate(data, GENERATORS[name](), 0.3, columns=columns)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected_part = GENERATORS[name]()(data[:, chosen], 0.3)
        holed, mask = amputate(data, GENERATORS[name](), 0.3, columns=columns, return_mask=True)
    assert np.array_equal(data, kept, equal_nan=True)
    others = [c for c in range(5) if c not in chosen]
    assert np.array_equal(holed[:, others], data[:, others], equal_nan=True)
    assert np.array_equal(holed[:, chosen], expected_part, equal_nan=True)
    assert np.array_equal(mask, newly_missing(data, holed))


def test_amputate_frames_keep_labels_index_dtypes_and_untouched_columns():
    frame = frame_with_texts()
    kept = frame.copy()
    holed, mask, report = amputate(frame, MCAR(random_seed=2), 0.5, columns=["word", "z"],
                                   return_mask=True, return_report=True)
    pd.testing.assert_frame_equal(frame, kept)
    assert list(holed.columns) == list(frame.columns) and holed.index.equals(frame.index)
    pd.testing.assert_series_equal(holed["x"], frame["x"])
    pd.testing.assert_series_equal(holed["y"], frame["y"])
    assert isinstance(mask, pd.DataFrame) and mask.index.equals(frame.index)
    assert list(mask.columns) == list(frame.columns) and (mask.dtypes == bool).all()
    assert mask.values.sum() == 30 and not mask[["x", "y"]].values.any()
    assert np.array_equal(mask.values, newly_missing(frame, holed))
    assert report.to_dict() == {"word": {"present": 30, "blanked": int(mask["word"].sum()), "driver": None},
                                "z": {"present": 30, "blanked": int(mask["z"].sum()), "driver": None}}
    assert set(holed["word"].dropna()) <= {"red", "blue", "teal"}


@pytest.mark.parametrize("make", [lambda: MNAR(mode="min", random_seed=5), lambda: MCAR(random_seed=5)])
def test_amputate_frames_match_the_generator_on_the_chosen_columns(make):
    frame = frame_with_texts()
    expected = make()(frame[["word", "y"]], 0.3)
    holed = amputate(frame, make(), 0.3, columns=["y", "word"])
    assert np.array_equal(holed["y"].to_numpy(), expected["y"].to_numpy(), equal_nan=True)
    assert holed["word"].isna().tolist() == expected["word"].isna().tolist()
    assert holed["word"].dropna().tolist() == expected["word"].dropna().tolist()


@pytest.mark.parametrize("rates", [{0: 0.5, 2: 0.1}, {2: 1.0, 0: 0.0}, {1: 0.25}])
def test_amputate_per_column_rates(rates):
    data = table_with_holes(40, 3, share=0.0)
    holed, report = amputate(data, MCAR(random_seed=9), rates, return_report=True)
    for column in range(3):
        asked = math.ceil(rates.get(column, 0.0) * 40)
        assert np.isnan(holed[:, column]).sum() == asked
        if column in rates:
            assert report[column].blanked == asked and report[column].present == 40
    assert [entry.column for entry in report] == sorted(rates)


@pytest.mark.parametrize("mode", ["max", "min", "gm"])
def test_amputate_mnar_per_column_rates(mode):
    data = correlated_table(300)
    holed, mask = amputate(data, MNAR(mode=mode, random_seed=3), {0: 0.3, 1: 0.05, 3: 0.5}, return_mask=True)
    assert mask.sum(axis=0).tolist() == [90, 15, 0, 150]
    assert (~np.isnan(holed)).any(axis=1).all()  # every row keeps a cell
    again = amputate(data, MNAR(mode=mode, random_seed=3), {0: 0.3, 1: 0.05, 3: 0.5})
    assert np.array_equal(holed, again, equal_nan=True)


def test_amputate_mnar_per_column_rate_on_one_column():
    """The cell each row keeps is drawn over the whole table: one chosen column can lose cells."""
    data = correlated_table(400)
    holed, report = amputate(data, MNAR(mode="max", random_seed=4), {2: 0.5}, return_report=True)
    assert report[2].blanked == 200 and np.isnan(holed).sum() == 200


def test_amputate_mnar_per_column_rate_beyond_the_blankable_cells():
    data = correlated_table(50)
    generator = MNAR(mode="max", random_seed=3)
    with pytest.raises(RuntimeError, match="The missing rate of column 2 cannot be reached: it asks for 50 cells"):
        amputate(data, generator, {0: 0.1, 2: 1.0})


def test_amputate_per_column_rates_with_columns_and_frames():
    frame = frame_with_texts()
    holed = amputate(frame, MCAR(random_seed=1), {"y": 0.5, "x": 0.1}, columns=["x", "y"])
    assert holed["y"].isna().sum() == 15 and holed["x"].isna().sum() == 3
    assert holed["word"].equals(frame["word"])


def test_amputate_report_names_integer_labels_plainly():
    frame = pd.DataFrame(correlated_table(), columns=[10, 20, 30, 40])
    _, report = amputate(frame, MAR(mode="max", random_seed=1), 0.25, columns=[30], return_report=True)
    assert report.to_dict() == {30: {"present": 200, "blanked": 50, "driver": 10}}
    assert type(report[30].column) is int and "np." not in repr(report)


def test_amputate_report():
    data = table_with_holes(50, 4, share=0.2)
    holed, mask, report = amputate(data, MNAR(mode="max", random_seed=1), 0.2, columns=[0, 2],
                                   return_mask=True, return_report=True)
    assert isinstance(report, Report) and len(report) == 2
    assert report.present == int((~np.isnan(data[:, [0, 2]])).sum())
    assert report.blanked == int(mask.sum()) == math.ceil(0.2 * 50 * 2)
    assert [e.blanked for e in report] == mask[:, [0, 2]].sum(axis=0).tolist()
    text = repr(report)
    assert text.splitlines()[0] == f"Report(MNAR: {report.blanked} of {report.present} present cells blanked)"
    assert "column" in text and "present" in text and "blanked" in text


# Texts that the generators read as missing in a text column, a None (the text "None") and a
# number column with one NaN: 4 and 7 cells present before a call.
MISSING_TEXTS = ["nan", "red", "NaN", "blue", "<NA>", "None", "NaT", "teal"]
NUMBERS = [0.5, NAN, 2.0, 3.5, 1.0, 4.0, 2.5, 3.0]
TEXT_TABLES = {
    "frame-object": lambda: pd.DataFrame({"word": pd.Series(MISSING_TEXTS, dtype=object), "x": NUMBERS}),
    "frame-default": lambda: pd.DataFrame({"word": MISSING_TEXTS, "x": NUMBERS}),
    "frame-string": lambda: pd.DataFrame({"word": pd.Series(MISSING_TEXTS, dtype="string"), "x": NUMBERS}),
    "array-object": lambda: np.array([[w, x] for w, x in zip(MISSING_TEXTS, NUMBERS)], dtype=object),
    "array-str": lambda: np.array([[w, "nan" if np.isnan(x) else str(x)] for w, x in zip(MISSING_TEXTS, NUMBERS)]),
}


@pytest.mark.parametrize("kind", TEXT_TABLES)
@pytest.mark.parametrize("make, rate, asked", [
    (lambda: MCAR(random_seed=3), 0.125, [1, 1]),          # 2 of 16 cells, one per column here
    (lambda: MCAR(random_seed=3), {0: 0.125, 1: 0.25}, [1, 2]),
    (lambda: MNAR(mode="min", random_seed=3), 0.125, None),
    (lambda: MNAR(mode="max", random_seed=4), {0: 0.125, 1: 0.125}, [1, 1]),
    (lambda: MAR(mode="max", random_seed=3), 0.125, None),
])
def test_amputate_counts_only_its_own_holes_in_text_columns(kind, make, rate, asked):
    """A text the generators read as missing ("nan", "<NA>", ...) is missing before the call: the
    mask and the report leave it out, whatever the table's kind."""
    data = TEXT_TABLES[kind]()
    if isinstance(data, pd.DataFrame) and isinstance(rate, dict):
        rate = {data.columns[c]: r for c, r in rate.items()}
    holed, mask, report = amputate(data, make(), rate, return_mask=True, return_report=True)
    mask = np.asarray(mask)
    before = np.array([[w in ("nan", "NaN", "<NA>", "NaT") for w in MISSING_TEXTS], np.isnan(NUMBERS)]).T
    assert [entry.present for entry in report] == [4, 7]
    assert not (mask & before).any()
    if asked is not None:
        assert mask.sum(axis=0).tolist() == asked
    else:
        assert mask.sum() == 2
    assert [entry.blanked for entry in report] == mask.sum(axis=0).tolist()
    cells = np.asarray(holed, dtype=object)
    assert all(cell is None or cell == "NaN" or (isinstance(cell, float) and np.isnan(cell))
               for cell in cells[mask])


def test_amputate_return_shapes():
    data = table_with_holes()
    assert isinstance(amputate(data, MCAR(random_seed=1), 0.1), np.ndarray)
    holed, mask = amputate(data, MCAR(random_seed=1), 0.1, return_mask=True)
    assert mask.dtype == bool and mask.shape == data.shape
    holed2, report = amputate(data, MCAR(random_seed=1), 0.1, return_report=True)
    assert np.array_equal(holed, holed2, equal_nan=True) and isinstance(report, Report)
    assert len(amputate(data, MCAR(random_seed=1), 0.1, return_mask=True, return_report=True)) == 3


# ---- amputate: refusals, before any work --------------------------------------------------------

FRAME = frame_with_texts()
ARRAY = table_with_holes()


@pytest.mark.parametrize("data, make, rate, columns, error, message", [
    (FRAME, MCAR, 0.2, ["x", "nope", "gone"], KeyError, "columns not in the DataFrame: ['nope', 'gone']"),
    (ARRAY, MCAR, 0.2, [0, 5], IndexError, "columns out of range for an array of 5 columns: [5]"),
    (ARRAY, MCAR, 0.2, [0, -6], IndexError, "columns out of range"),
    (ARRAY, MCAR, 0.2, ["a"], TypeError, "columns of an array are integer indices, not str"),
    (ARRAY, MCAR, 0.2, [True], TypeError, "columns of an array are integer indices, not bool"),
    (ARRAY, MCAR, 0.2, [], ValueError, "columns: the selection is empty"),
    (ARRAY, MCAR, 0.2, "x", TypeError, "columns must be a list"),
    (ARRAY, MCAR, 0.2, [1, 1], ValueError, "columns: 1 is chosen more than once"),
    (ARRAY, MCAR, 0.2, [1, -4], ValueError, "columns: -4 is chosen more than once"),
    (FRAME, MCAR, 0.2, ["x", "x"], ValueError, "columns: 'x' is chosen more than once"),
    (FRAME.rename(columns={"y": "x"}), MCAR, 0.2, ["x"], ValueError, "columns: the DataFrame holds the label 'x' 2 times"),
    (FRAME, MCAR, {"x": 0.2, "y": 0.1}, ["x"], ValueError, "missing_rate names columns outside columns: ['y']"),
    (FRAME, MCAR, {"x": 0.2}, ["x", "y"], ValueError, "missing_rate gives no rate for the chosen columns ['y']"),
    (FRAME, MCAR, {"nope": 0.2}, None, KeyError, "columns not in the DataFrame: ['nope']"),
    (FRAME, MCAR, {}, None, ValueError, "missing_rate: an empty mapping chooses no column"),
    (ARRAY, MCAR, {0: 1.5}, None, ValueError, "missing_rate[0] must lie in [0, 1], not 1.5"),
    (ARRAY, MCAR, {0: -0.1}, None, ValueError, "missing_rate[0] must lie in [0, 1], not -0.1"),
    (ARRAY, MCAR, {0: NAN}, None, ValueError, "missing_rate[0] must lie in [0, 1], not nan"),
    (ARRAY, MCAR, {0: "a"}, None, TypeError, "missing_rate[0] must be a real number, not str"),
    (ARRAY, MCAR, {0: 0.1, 1: 1.0}, None, ValueError, "missing_rate[1] asks for 60 cells to be blanked, but only"),
    (ARRAY, lambda **k: MNAR(mode="block", **k), {0: 0.1}, None, ValueError,
     "missing_rate: a rate per column has no meaning for mode BLOCK"),
    (ARRAY, lambda **k: MNAR(mode="blob", **k), {0: 0.1}, None, ValueError,
     "missing_rate: a rate per column has no meaning for mode BLOB"),
    (ARRAY, lambda **k: "MCAR", 0.2, None, TypeError, "amputate() needs a gapkit.MCAR, gapkit.Outages, gapkit.Ampute, gapforge.MAR or gapforge.MNAR"),
    ([[1.0]], MCAR, 0.2, None, TypeError, "amputate() takes a NumPy array or a pandas DataFrame, not builtins.list"),
    (np.zeros(3), MCAR, 0.2, None, ValueError, "amputate() takes a two-dimensional table, not 1-dimensional"),
    (ARRAY, MCAR, 2.0, [0], ValueError, "missing_rate asks for 120 cells to be blanked, but only"),
])
def test_amputate_refuses_before_any_work(data, make, rate, columns, error, message):
    generator = make(random_seed=4)
    kept = data.copy() if hasattr(data, "copy") else data
    with pytest.raises(error) as raised:
        amputate(data, generator, rate, columns=columns)
    text = raised.value.args[0] if error is KeyError else str(raised.value)
    assert text.startswith(message), text
    if isinstance(data, pd.DataFrame):
        pd.testing.assert_frame_equal(data, kept)
    elif isinstance(data, np.ndarray):
        assert np.array_equal(data, kept, equal_nan=True)
    if not isinstance(generator, str) and data is ARRAY:  # the generator's stream has not moved
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert np.array_equal(generator(ARRAY, 0.1), make(random_seed=4)(ARRAY, 0.1), equal_nan=True)


# ---- amputate with MAR: targets from the chosen columns, drivers from anywhere ------------------

def correlated_table(rows=200, seed=3):
    """Column 2 follows column 0 closely; columns 1 and 3 are noise."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    return np.column_stack([base, rng.normal(size=rows), base + 0.01 * rng.normal(size=rows), rng.normal(size=rows)])


@pytest.mark.parametrize("mode", ["max", "min", "gm"])
@pytest.mark.parametrize("columns", [[2], [1, 2], [3, 0, 2]])
def test_amputate_mar_holes_only_in_chosen_columns(mode, columns):
    data = correlated_table()
    holed, mask, report = amputate(data, MAR(mode=mode, random_seed=4), 0.3, columns=columns,
                                   return_mask=True, return_report=True)
    others = [c for c in range(4) if c not in columns]
    assert not mask[:, others].any()
    assert mask.sum() == math.ceil(0.3 * 200 * len(columns))
    for entry in report:
        if entry.blanked:
            assert entry.driver is not None and entry.driver != entry.column


def test_amputate_mar_driver_decides_the_holes():
    """Column 2's only strong partner is column 0, outside the chosen columns: MAX blanks the rows
    where column 0 is largest."""
    data = correlated_table()
    holed, report = amputate(data, MAR(mode="max", random_seed=1), 0.25, columns=[2], return_report=True)
    assert report[2].driver == 0 and report[2].blanked == 50
    expected_rows = np.sort(np.argsort(-data[:, 0], kind="stable")[:50])
    assert np.flatnonzero(np.isnan(holed[:, 2])).tolist() == expected_rows.tolist()


def test_amputate_mar_whole_table_reports_the_generators_own_drivers():
    data = correlated_table()
    holed, report = amputate(data, MAR(mode="min", random_seed=6), 0.2, return_report=True)
    assert np.array_equal(holed, MAR(mode="min", random_seed=6)(data, 0.2), equal_nan=True)
    targets = [e for e in report if e.blanked]
    assert targets and all(e.driver is not None for e in targets)
    assert all(e.driver is None for e in report if not e.blanked)


def test_amputate_mar_frames_report_labels():
    frame = pd.DataFrame(correlated_table(), columns=["a", "b", "c", "d"], index=range(500, 700))
    holed, report = amputate(frame, MAR(mode="max", random_seed=1), 0.25, columns=["c"], return_report=True)
    assert report["c"].driver == "a" and report["c"].blanked == 50
    assert holed.index.equals(frame.index) and holed["a"].equals(frame["a"])


def test_amputate_mar_per_column_rates():
    data = correlated_table()
    holed, report = amputate(data, MAR(mode="max", random_seed=2), {1: 0.1, 2: 0.4}, return_report=True)
    assert (report[1].blanked, report[2].blanked) == (20, 80)
    assert report[2].driver == 0
    assert not np.isnan(holed[:, [0, 3]]).any()


def test_amputate_mar_rate_cap_is_the_tables():
    data = correlated_table()
    with pytest.warns(UserWarning, match="Maximum missing rate: 0.6000000000000001"):
        holed = amputate(data, MAR(mode="max", random_seed=2), 0.9, columns=[2])
    assert np.isnan(holed[:, 2]).sum() == math.ceil(0.6000000000000001 * 200)


# ---- one call at a time per object --------------------------------------------------------------

class CallsBack:
    """An object cell whose float conversion calls back into the generator being called."""

    def __init__(self, action):
        self.action = action
        self.seen = []

    def __float__(self):
        try:
            self.action()
            self.seen.append("ok")
        except RuntimeError as error:
            self.seen.append(str(error))
        return 0.5


@pytest.mark.parametrize("make, call", [
    (lambda: MCAR(random_seed=1), lambda g, data: g(data, 0.1)),
    (lambda: MCAR(random_seed=1), lambda g, data: amputate(data, g, 0.1, columns=[1])),
    (lambda: MCAR(random_seed=1), lambda g, data: amputate(data, g, {0: 0.1})),
    (lambda: MNAR(mode="max", random_seed=1), lambda g, data: amputate(data, g, 0.1, columns=[1, 0])),
    (lambda: MNAR(mode="max", random_seed=1), lambda g, data: amputate(data, g, {1: 0.1})),
    (lambda: MAR(mode="max", random_seed=1), lambda g, data: amputate(data, g, 0.1, columns=[1])),
])
def test_a_call_holds_its_generator(make, call):
    generator = make()
    cell = CallsBack(lambda: generator(ARRAY, 0.1))
    def table(first):
        return np.array([[first, 1.0]] + [[float(i), float(i * i % 7)] for i in range(2, 30)], dtype=object)

    call(generator, table(cell))
    assert cell.seen and set(cell.seen) == {"Already borrowed"}
    repr_cell = CallsBack(lambda: repr(generator))
    call(generator, table(repr_cell))
    assert set(repr_cell.seen) == {"Already mutably borrowed"}


# ---- random small tables: every call answers with its count or a documented error ---------------

def random_case(rng):
    rows, cols = int(rng.integers(0, 25)), int(rng.integers(0, 6))
    table = rng.normal(size=(rows, cols))
    table[rng.random(table.shape) < rng.choice([0.0, 0.2, 0.7, 1.0])] = NAN
    table[rng.random(table.shape) < 0.05] = rng.choice([math.inf, -math.inf, 0.0, -0.0])
    rate = float(rng.choice([0.0, 0.1, 0.5, 0.99, 1.0, 1.5, -1.0, NAN]))
    return table, rate


def test_random_small_tables_always_answer():
    rng = np.random.default_rng(2026)
    outcomes = {"blanked": 0, "refused": 0}
    for seed in range(300):
        table, rate = random_case(rng)
        kept = table.copy()
        present = int((~np.isnan(table)).sum())
        asked = 0 if not rate > 0 else math.ceil(rate * table.size)
        try:
            holed = MCAR(random_seed=seed)(table, rate)
        except ValueError as error:
            assert asked > present and str(error).startswith(f"missing_rate asks for {asked} cells"), (seed, error)
            outcomes["refused"] += 1
        else:
            assert asked <= present and newly_missing(table, holed).sum() == asked, seed
            outcomes["blanked"] += 1
        if table.shape[1]:
            columns = sorted(set(rng.integers(0, table.shape[1], size=2).tolist()))
            rates = {c: float(rng.choice([0.0, 0.3, 1.0])) for c in columns}
            counts = [math.ceil(rates[c] * table.shape[0]) for c in columns]
            free = [int((~np.isnan(table[:, c])).sum()) for c in columns]
            try:
                holed, mask = amputate(table, MCAR(random_seed=seed), rates, return_mask=True)
            except ValueError as error:
                assert any(n > f for n, f in zip(counts, free)) and "cells to be blanked" in str(error)
            else:
                assert mask[:, columns].sum(axis=0).tolist() == counts, seed
            for generator in (MNAR(mode="max", random_seed=seed), MAR(mode="min", random_seed=seed)):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        amputate(table, generator, min(abs(rate), 0.5) if rate == rate else 0.2, columns=columns)
                    except (RuntimeError, gapforge.InternalFailure) as error:  # the documented stops
                        assert ("cannot be reached" in str(error) or "iterations" in str(error)
                                or "EmptyInput" in str(error)), error
                    except ValueError as error:  # MNAR with one rate over one column
                        assert len(columns) == 1 and "its own rate" in str(error), error
        assert np.array_equal(table, kept, equal_nan=True)
    assert outcomes["blanked"] > 100 and outcomes["refused"] > 20, outcomes
