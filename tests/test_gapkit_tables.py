"""The one way of every gapkit call: the native entry's marks and counts, and the table adapters
(NumPy, pandas, polars, pyarrow) on the tables that used to break them: text and time columns
under copy-on-write, integers beyond 2**53, empty tables, wide tables, pyarrow's newer types,
GM on tables with holes, and names in every message."""
import importlib.metadata
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import gapforge
import gapkit
from gapforge import MAR, MNAR
from gapkit import MCAR, amputate
from gapkit import _tables

NAN = float("nan")


def stream_of(make):
    """Holes of a fresh call, to tell whether a generator's stream moved."""
    data = np.random.default_rng(0).normal(size=(30, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.isnan(make(data, 0.3))


# ---- the native entry: marks, present-before, info ----------------------------------------------

def test_holes_marks_what_the_call_blanked_and_counts_what_was_there():
    data = np.random.default_rng(2).normal(size=(50, 5))
    data[::4, 1] = NAN
    direct = MCAR(random_seed=6)(data[:, [1, 3]], 0.3)
    marks, present, table, info = _tables.holes(MCAR(random_seed=6), data, 0.3, [1, 3], want_table=True)
    assert marks.dtype == bool and marks.shape == (50, 2) and marks.flags.f_contiguous
    assert np.array_equal(marks, np.isnan(direct) & ~np.isnan(data[:, [1, 3]]))
    assert present.dtype == np.int64 and present.tolist() == [50 - 13, 50]
    assert info == {} and table.shape == data.shape
    columns = [np.ascontiguousarray(data[:, j]) for j in range(5)]
    again, _, none, _ = _tables.holes(MCAR(random_seed=6), columns, 0.3, [1, 3], want_table=True)
    assert none is None and np.array_equal(again, marks)


def test_holes_per_target_rates_and_mar_drivers():
    rng = np.random.default_rng(3)
    base = rng.normal(size=200)
    data = np.column_stack([base, rng.normal(size=200), base + 0.01 * rng.normal(size=200)])
    marks, present, _, info = _tables.holes(MAR(mode="max", random_seed=1), data, [0.1, 0.25], [1, 2])
    assert marks.sum(axis=0).tolist() == [20, 50] and present.tolist() == [200, 200]
    assert info["drivers"][2] == 0


# ---- pandas: text, time and category columns, copy-on-write -------------------------------------

def frame_of(kind):
    rows = 8
    column = {
        "text": pd.Series(["Oslo", "Lima", "Pune", "Oslo", "Lima", "Rome", "Pune", "Kyiv"]),
        "object": pd.Series(["Oslo", "Lima", "Pune", "Oslo", "Lima", "Rome", "Pune", "Kyiv"], dtype=object),
        "datetime": pd.Series(pd.date_range("2024-01-01", periods=rows, freq="D")),
        "category": pd.Series(["a", "b", "a", "c", "b", "a", "c", "b"], dtype="category"),
    }[kind]
    return pd.DataFrame({"x": np.arange(rows, dtype=float), "city": column})


@pytest.mark.parametrize("kind", ["text", "object", "datetime", "category"])
@pytest.mark.parametrize("call", [
    lambda frame: amputate(frame, MCAR(random_seed=0), 0.5, columns=["city"], return_mask=True,
                           return_report=True),
    lambda frame: amputate(frame, MCAR(random_seed=0), {"city": 0.5}, return_mask=True, return_report=True),
    lambda frame: amputate(frame[["city"]], MCAR(random_seed=0), 0.5, return_mask=True, return_report=True),
], ids=["columns", "mapping", "only-that-column"])
def test_one_non_number_column_of_a_frame(kind, call):
    frame = frame_of(kind)
    kept = frame.copy()
    holed, mask, report = call(frame)
    pd.testing.assert_frame_equal(frame, kept)
    assert mask["city"].sum() == 4 and report["city"].blanked == 4 and report["city"].present == 8
    assert holed["city"].isna().tolist() == mask["city"].tolist()
    if "x" in holed:
        pd.testing.assert_series_equal(holed["x"], frame["x"])


def test_amputer_rate_for_one_text_column():
    pytest.importorskip("sklearn")
    frame = frame_of("text")
    holed = gapkit.Amputer(missing_rate={"city": 0.5}, random_state=0).fit_transform(frame)
    assert holed["city"].isna().sum() == 4 and not holed["x"].isna().any()


def test_frame_without_columns():
    frame = pd.DataFrame(index=range(3))
    holed, mask, report = amputate(frame, MCAR(random_seed=0), 0.5, return_mask=True, return_report=True)
    assert holed.shape == mask.shape == (3, 0) and len(report) == 0


# ---- integers a float64 cannot hold -------------------------------------------------------------

BIG = [2**53 + 1, 2**62 + 3, 5, 7, -(2**60) - 1, 11, 13, 17]


@pytest.mark.parametrize("call", [
    lambda data: amputate(data, MCAR(random_seed=1), {1: 0.25}),
    lambda data: amputate(data, MCAR(random_seed=1), 0.25),
    lambda data: amputate(data, MNAR(mode="max", random_seed=1), 0.25),
    lambda data: MCAR(random_seed=1)(data, 0.25),
], ids=["mapping", "one-rate", "MNAR", "MCAR-call"])
def test_numpy_integers_beyond_float64_are_kept(call):
    """An integer array comes back as an array of objects, which holds the caller's integers: the
    cells that keep their value keep it exactly."""
    data = np.array([BIG, list(range(8))], dtype=np.int64).T
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        holed = call(data)
    assert holed.dtype == object
    kept = ~np.array([[isinstance(v, float) and math.isnan(v) for v in row] for row in holed])
    assert kept.sum() < data.size
    assert all(int(v) == d for v, d in zip(holed[kept], data[kept]))
    big = [v for v in holed[:, 0] if not (isinstance(v, float) and math.isnan(v)) and abs(v) > 2**53]
    assert all(type(v) is int for v in big)


def test_pandas_keeps_integers_outside_the_chosen_columns_and_warns_inside():
    frame = pd.DataFrame({"id": pd.Series(BIG, dtype=np.int64), "n": np.arange(8, dtype=np.int64),
                          "x": np.linspace(0, 1, 8)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        holed = amputate(frame, MCAR(random_seed=2), 0.5, columns=["x", "n"])
    pd.testing.assert_series_equal(holed["id"], frame["id"])  # untouched: the caller's own values
    assert holed["n"].dtype == np.float64  # a chosen integer column: float64 with NaN, as a direct call
    with pytest.warns(UserWarning, match="cannot be held exactly"):
        amputate(frame, MCAR(random_seed=2), 0.5, columns=["id"])


def test_polars_keeps_integers_beyond_float64():
    pl = pytest.importorskip("polars")
    table = pl.DataFrame({"id": pl.Series(BIG, dtype=pl.Int64), "x": np.linspace(0, 1, 8)})
    holed = MCAR(random_seed=3)(table, 0.25)
    kept = holed["id"].is_not_null()
    assert holed["id"].filter(kept).to_list() == table["id"].filter(kept).to_list()


# ---- GM on tables with holes; MNAR with one rate on one column ----------------------------------

@pytest.mark.parametrize("make", [
    lambda: MNAR(random_seed=1), lambda: MAR(random_seed=1), lambda: MNAR(mode="gm", variance=0.5, random_seed=1),
])
@pytest.mark.parametrize("table", [
    lambda: np.array([[1.0, 2.0], [NAN, 3.0], [4.0, 5.0], [6.0, 7.0]] * 5),
    lambda: np.array([[1.0, 2.0], [np.inf, 3.0], [4.0, 5.0], [6.0, 7.0]] * 5),
    lambda: pd.DataFrame({"a": ["u", "nan", "v", "w"] * 5, "b": np.arange(20.0)}),
    lambda: pd.DataFrame({"a": ["u", "<NA>", "v", "w"] * 5, "b": np.arange(20.0)}),
], ids=["nan", "inf", "text-nan", "text-NA"])
def test_gm_on_a_table_with_holes_is_a_value_error_before_any_draw(make, table):
    generator = make()
    data = table()
    with pytest.raises(ValueError, match=r"^amputate\(\) with mode GM: the table holds NaN or inf in columns \[(0|'a')\]"):
        amputate(data, generator, 0.3)
    assert np.array_equal(stream_of(generator), stream_of(make()))  # nothing drawn
    # Only the columns GM fits count: a hole outside the chosen ones is no obstacle.
    chosen = ["b"] if isinstance(data, pd.DataFrame) else [1]
    amputate(data, make(), {chosen[0]: 0.2} if isinstance(generator, MNAR) else 0.2, columns=chosen)


def test_amputer_gm_on_a_frame_with_missing_texts():
    pytest.importorskip("sklearn")
    frame = pd.DataFrame({"a": ["u", "<NA>", "v", "w"] * 5, "b": np.arange(20.0)})
    with pytest.raises(ValueError, match="mode GM: the table holds NaN or inf"):
        gapkit.Amputer("MNAR", random_state=0).fit_transform(frame)


@pytest.mark.parametrize("data, column", [
    (np.random.default_rng(0).normal(size=(20, 3)), 1),
    (pd.DataFrame(np.random.default_rng(0).normal(size=(20, 3)), columns=["a", "b", "c"]), "b"),
])
def test_mnar_one_rate_on_one_column_says_so(data, column):
    generator = MNAR(mode="max", random_seed=1)
    with pytest.raises(ValueError, match=rf"Give the column its own rate, missing_rate=\{{{column!r}: 0.2\}}"):
        amputate(data, generator, 0.2, columns=[column])
    assert np.array_equal(stream_of(generator), stream_of(MNAR(mode="max", random_seed=1)))
    holed = amputate(data, generator, {column: 0.2})
    assert np.asarray(pd.isna(holed)).sum() == 4
    amputate(data, generator, 0.0, columns=[column])  # a rate that asks for nothing


def test_version():
    assert isinstance(gapkit.__version__, str)
    try:
        assert gapkit.__version__ == importlib.metadata.version("gapforge")
    except importlib.metadata.PackageNotFoundError:
        assert gapkit.__version__ == "unknown"


# ---- names in messages; rate mappings -----------------------------------------------------------

def polars_or_arrow(kind):
    pl = pytest.importorskip("polars")
    table = pl.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0)[::-1], "c": np.ones(10)})
    if kind == "pyarrow":
        pytest.importorskip("pyarrow")
        return table.to_arrow()
    return table


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("make, rate, columns, error, words", [
    (lambda: MCAR(random_seed=0), {"a": 0.1, "b": 1.5}, None, ValueError, "missing_rate['b'] must lie in [0, 1], not 1.5"),
    (lambda: MCAR(random_seed=0), {"a": 0.1}, ["a", "b"], ValueError, "missing_rate gives no rate for the chosen columns ['b']"),
    (lambda: MCAR(random_seed=0), {"a": "0.3"}, None, TypeError, "missing_rate['a'] must be a real number, not str"),
    (lambda: MNAR(mode="max", random_seed=0), {"a": 0.5, "b": 1.0}, None, RuntimeError,
     "The missing rate of column 'b' cannot be reached"),
])
def test_messages_name_columns_as_the_caller_wrote_them(kind, make, rate, columns, error, words):
    if kind == "pandas":
        table = pd.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0)[::-1], "c": np.ones(10)})
    else:
        table = polars_or_arrow(kind)
    with pytest.raises(error) as raised:
        amputate(table, make(), rate, columns=columns)
    assert str(raised.value).startswith(words), str(raised.value)


def test_mcar_count_refusal_names_the_label_before_any_draw():
    frame = pd.DataFrame({"a": [1.0, NAN, 3.0, 4.0], "b": np.arange(4.0)})
    generator = MCAR(random_seed=4)
    with pytest.raises(ValueError, match=r"^missing_rate\['a'\] asks for 4 cells to be blanked, but only 3"):
        amputate(frame, generator, {"b": 0.5, "a": 1.0})
    assert np.array_equal(stream_of(generator), stream_of(MCAR(random_seed=4)))


def test_a_rate_mapping_over_thousands_of_columns():
    data = np.random.default_rng(1).normal(size=(6, 4000))
    frame = pd.DataFrame(data, columns=[f"c{j}" for j in range(4000)])
    holed, report = amputate(frame, MCAR(random_seed=1), {f"c{j}": 0.5 for j in range(4000)}, return_report=True)
    assert holed.isna().sum().tolist() == [3] * 4000 and report["c3999"].blanked == 3


@pytest.mark.parametrize("near, words", [
    (lambda pa, pl: pa.RecordBatch.from_pydict({"x": [1.0, 2.0]}), "pyarrow.Table.from_batches([batch])"),
    (lambda pa, pl: pl.Series("x", [1.0, 2.0]), "series.to_frame()"),
], ids=["record-batch", "polars-series"])
@pytest.mark.parametrize("call", [lambda data: MCAR(random_seed=0)(data, 0.5),
                                  lambda data: amputate(data, MCAR(random_seed=0), 0.5)],
                         ids=["MCAR", "amputate"])
def test_almost_tables_are_refused_with_the_way_to_a_table(capfd, near, words, call):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    with pytest.raises(TypeError, match=words.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[").replace("]", r"\]")):
        call(near(pa, pl))
    assert capfd.readouterr().out == ""


# ---- pyarrow's other types ----------------------------------------------------------------------

@pytest.mark.parametrize("build", [
    lambda pa: pa.array(["b", "a", None, "c", "b", "a", "z", "y"], type=pa.string_view()),
    lambda pa: pa.array([1, 2, None, 4, 5, 6, 7, 8], type=pa.time32("s")),
    lambda pa: pa.array([1, 2, None, 4, 5, 6, 7, 8], type=pa.time64("us")),
    lambda pa: pa.array([86400000 * d for d in (1, 2, 3, 4, 5, 6, 7)] + [None], type=pa.date64()),
    lambda pa: pa.array([__import__("decimal").Decimal(v) for v in ("1.5", "2", "3.25", "4", "5", "6", "7")] + [None],
                        type=pa.decimal256(40, 2)),
], ids=["string_view", "time32", "time64", "date64", "decimal256"])
def test_pyarrow_types_keep_their_type(build):
    pa = pytest.importorskip("pyarrow")
    try:
        column = build(pa)
    except AttributeError:  # string views came with pyarrow 16
        pytest.skip("this pyarrow has no such type")
    table = pa.table({"v": column, "other": np.arange(8.0)})
    holed, mask = amputate(table, MCAR(random_seed=7), {"v": 0.25}, return_mask=True)
    assert holed.schema == table.schema
    nulls = np.array(holed.column("v").is_null().to_pylist())
    assert nulls.sum() == 3 and nulls[2]
    assert np.array(mask.column("v").to_pylist()).sum() == 2


def test_pyarrow_max_ranks_times_by_value():
    pa = pytest.importorskip("pyarrow")
    seconds = [7, 3, 9, 0, 4, 8, 1, 6, 2, 5] * 3
    table = pa.table({"t": pa.array(seconds, type=pa.time32("s")), "x": np.zeros(30)})
    numbers = pa.table({"t": pa.array(seconds, type=pa.int64()), "x": np.zeros(30)})
    holed = amputate(table, MNAR(mode="max", random_seed=0), {"t": 0.3})
    expected = amputate(numbers, MNAR(mode="max", random_seed=0), {"t": 0.3})
    assert holed.column("t").is_null().to_pylist() == expected.column("t").is_null().to_pylist()
    assert holed.column("t").null_count == 9


# ---- empty tables and their masks ---------------------------------------------------------------

@pytest.mark.parametrize("kind", ["polars", "pyarrow"])
def test_masks_of_empty_tables_can_be_drawn(kind):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    pl = pytest.importorskip("polars")
    table = pl.DataFrame({"x": pl.Series([], dtype=pl.Float64)})
    if kind == "pyarrow":
        pytest.importorskip("pyarrow")
        table = table.to_arrow()
    holed, mask = amputate(table, MCAR(random_seed=0), 0.5, return_mask=True)
    assert type(mask) is type(table) and mask.shape == (0, 1)
    gapkit.plot_mask(mask)
    import matplotlib.pyplot as plt

    plt.close("all")


def test_generators_are_what_amputate_takes():
    with pytest.raises(TypeError, match="needs a gapkit.MCAR, gapkit.Outages, gapkit.Ampute, gapforge.MAR or gapforge.MNAR"):
        amputate(np.zeros((2, 2)), gapforge, 0.1)
