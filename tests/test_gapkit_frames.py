"""polars DataFrames and pyarrow Tables through MCAR and amputate: the same kind back, names and
dtypes kept, holes as nulls, cells null beforehand counted as missing, and bad tables refused."""
import datetime as dt
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")
pytest.importorskip("narwhals")

from gapforge import MAR, MNAR  # noqa: E402
from gapkit import MCAR, amputate  # noqa: E402

ROWS = 60


def mixed_polars():
    """Integer, float, string, boolean, date and categorical columns, each with nulls."""
    rng = np.random.default_rng(5)
    ints = [int(v) if i % 7 else None for i, v in enumerate(rng.integers(-50, 50, ROWS))]
    floats = [float(v) if i % 5 else None for i, v in enumerate(rng.normal(size=ROWS))]
    words = ["pear", "apple", "fig", "kiwi", "Äpfel", "date"]
    texts = [words[i % 6] if i % 4 else None for i in range(ROWS)]
    return pl.DataFrame({
        "count": pl.Series(ints, dtype=pl.Int32),
        "value": floats,
        "fruit": texts,
        "flag": [bool(i % 3) if i % 9 else None for i in range(ROWS)],
        "day": [dt.date(2024, 1, 1) + dt.timedelta(days=i) if i % 8 else None for i in range(ROWS)],
        "kind": pl.Series([("a", "b", "c")[i % 3] for i in range(ROWS)], dtype=pl.Categorical),
    })


def as_kind(frame, kind):
    if kind == "polars":
        return frame
    # A polars categorical becomes a dictionary column in pyarrow, which gapkit refuses.
    return frame.with_columns(pl.col(pl.Categorical).cast(pl.String)).to_arrow()


def as_polars(table):
    return pl.from_arrow(table) if isinstance(table, pa.Table) else table


def nulls(table):
    """Where a polars or pyarrow table holds nulls, as a rows x columns boolean array."""
    return np.column_stack([s.is_null().to_numpy() for s in as_polars(table).get_columns()])


def booleans(table):
    """A polars or pyarrow table of booleans as a NumPy array."""
    frame = as_polars(table)
    assert all(dtype == pl.Boolean for dtype in frame.dtypes)
    return frame.to_numpy().astype(bool)


def schema_of(table):
    return table.schema if isinstance(table, pa.Table) else dict(table.schema)


@pytest.fixture(params=["polars", "pyarrow"])
def kind(request):
    return request.param


@pytest.mark.parametrize("rate", [0.0, 0.1, 0.35])
def test_mcar_round_trip_keeps_names_dtypes_and_old_nulls(kind, rate):
    table = as_kind(mixed_polars(), kind)
    before = nulls(table)
    holed = MCAR(random_seed=4)(table, rate)

    assert type(holed) is type(table)
    assert schema_of(holed) == schema_of(table)  # an integer column stays integer, text stays text
    after = nulls(holed)
    assert after[before].all()  # null beforehand: still null
    # Exactly ceil(rate x cells) further cells, all of them present beforehand.
    assert (after & ~before).sum() == math.ceil(rate * before.size)
    for j, (old, new) in enumerate(zip(as_polars(table).get_columns(), as_polars(holed).get_columns())):
        kept = pl.Series(~after[:, j])
        assert new.filter(kept).equals(old.filter(kept))  # the rest: the same values


@pytest.mark.parametrize("call", [
    lambda mcar, table: mcar(table, 0.25),
    lambda mcar, table: mcar(table, missing_rate=0.25),
    lambda mcar, table: mcar(data=table, missing_rate=0.25),
], ids=["positional", "rate by keyword", "both by keyword"])
def test_mcar_takes_tables_however_the_arguments_are_passed(kind, call):
    table = as_kind(mixed_polars(), kind)
    holed = call(MCAR(random_seed=3), table)
    assert nulls(holed).sum() == nulls(table).sum() + math.ceil(0.25 * nulls(table).size)


@pytest.mark.parametrize("call, message", [
    (lambda mcar, table: mcar(table), "MCAR.__call__() missing 1 required positional argument: 'missing_rate'"),
    (lambda mcar, table: mcar(table, 0.1, 3), "MCAR.__call__() takes 2 positional arguments but 3 were given"),
])
def test_mcar_binds_table_calls_as_array_calls(kind, call, message):
    """The arguments of a table call are bound by the native call: the same messages."""
    with pytest.raises(TypeError) as error:
        call(MCAR(random_seed=3), as_kind(mixed_polars(), kind))
    assert str(error.value) == message


def test_float_nan_counts_as_missing_and_stays_nan(kind):
    """In polars and pyarrow a NaN is a value, not a null: never chosen, and never turned into a
    null, while the nulls beside it stay nulls."""
    values = [1.0, float("nan"), None, 4.0, float("nan"), 6.0, 7.0, None, 9.0, 10.0] * 3
    frame = pl.DataFrame({"x": values, "y": list(range(30))})
    table = as_kind(frame, kind)
    holed = MCAR(random_seed=5)(table, 0.5)
    x = as_polars(holed)["x"]
    nan_before = np.array([v is not None and v != v for v in values])
    null_before = np.array([v is None for v in values])
    assert np.array_equal(x.is_nan().fill_null(False).to_numpy(), nan_before)
    assert x.is_null().to_numpy()[null_before].all()
    assert nulls(holed).sum() - null_before.sum() == 30  # ceil(0.5 x 60) further cells


def chunked(table):
    """The same table held in several chunks, as a table built by concatenation is."""
    if isinstance(table, pa.Table):
        return pa.concat_tables([table.slice(0, 7), table.slice(7, 20), table.slice(27)])
    return pl.concat([table.slice(0, 7), table.slice(7, 20), table.slice(27)], rechunk=False)


@pytest.mark.parametrize("layout", [lambda table: table, chunked], ids=["one chunk", "chunks"])
@pytest.mark.parametrize("rate", [0.1, 0.5, 0.8])
def test_mcar_call_blanks_the_cells_of_the_array_call(kind, layout, rate):
    """A table call draws as the call on the table's float64 array: the same cells, in a float
    column with NaNs and nulls beforehand, an integer column with nulls and a float column without."""
    values = [1.0, float("nan"), None, 4.0, 5.0, 6.0] * 10
    frame = pl.DataFrame({"x": values, "n": pl.Series([i if i % 4 else None for i in range(60)], dtype=pl.Int64),
                          "z": np.linspace(0, 1, 60)})
    array = np.column_stack([np.array([np.nan if v is None else v for v in values]),
                             np.array([i if i % 4 else np.nan for i in range(60)]), np.linspace(0, 1, 60)])
    expected = np.isnan(MCAR(random_seed=8)(array, rate)) & ~np.isnan(array)
    holed = MCAR(random_seed=8)(layout(as_kind(frame, kind)), rate)
    assert np.array_equal(nulls(holed) & ~np.isnan(array), expected)


def test_input_table_is_unchanged(kind):
    table = as_kind(mixed_polars(), kind)
    copy = as_kind(mixed_polars(), kind)
    amputate(table, MCAR(random_seed=1), 0.3, return_mask=True, return_report=True)
    assert table.equals(copy)


@pytest.mark.parametrize("make", [
    lambda seed: MCAR(random_seed=seed),
    lambda seed: MNAR(mode="max", random_seed=seed),
    lambda seed: MNAR(mode="blob", n_blobs=2, random_seed=seed),
    lambda seed: MAR(mode="min", max_missing_per_column=0.4, random_seed=seed),
], ids=["MCAR", "MNAR MAX", "MNAR BLOB", "MAR MIN"])
def test_same_holes_as_the_pandas_frame_of_the_same_values(kind, make):
    """Numbers, nulls and texts reach the generator as they do from pandas: texts ranked in byte
    order of the distinct texts, nulls missing. MAX and MIN rank by value, so a wrong label order
    or a null read as a value would move the holes."""
    pd = pytest.importorskip("pandas")
    frame = mixed_polars().select("count", "value", "fruit")
    pandas_frame = pd.DataFrame({
        "count": frame["count"].cast(pl.Float64).to_numpy(),
        "value": frame["value"].to_numpy(),
        "fruit": np.array([np.nan if v is None else v for v in frame["fruit"].to_list()], dtype=object),
    })
    _, expected = amputate(pandas_frame, make(9), 0.2, return_mask=True)
    _, mask = amputate(as_kind(frame, kind), make(9), 0.2, return_mask=True)
    assert expected.to_numpy().any()
    assert np.array_equal(booleans(mask), expected.to_numpy())


def test_mask_and_report_speak_of_the_table_columns(kind):
    table = as_kind(mixed_polars(), kind)
    holed, mask, report = amputate(table, MCAR(random_seed=2), {"count": 0.25, "fruit": 0.5},
                                   return_mask=True, return_report=True)
    assert type(mask) is type(table)
    names = list(table.column_names) if kind == "pyarrow" else table.columns
    assert list(mask.column_names if kind == "pyarrow" else mask.columns) == names
    marked = booleans(mask)
    assert np.array_equal(marked, nulls(holed) & ~nulls(table))
    assert [entry.column for entry in report] == ["count", "fruit"]
    assert report["count"].blanked == math.ceil(0.25 * ROWS)
    assert report["fruit"].present == int((~nulls(table)[:, 2]).sum())
    assert not marked[:, [1, 3, 4, 5]].any()  # columns outside the selection untouched


def test_mar_report_names_the_driver_column(kind):
    rng = np.random.default_rng(0)
    base = rng.normal(size=ROWS)
    frame = pl.DataFrame({"x": base, "y": base * 2 + rng.normal(0, 0.01, ROWS), "z": rng.normal(size=ROWS)})
    _, report = amputate(as_kind(frame, kind), MAR(mode="max", random_seed=3), 0.2, return_report=True)
    for entry in report:
        assert entry.column in ("x", "y", "z")
        assert entry.driver is None or entry.driver in ("x", "y", "z")


@pytest.mark.parametrize("columns, error, words", [
    (["count", "nope"], KeyError, "'nope' is not a column"),
    ("count", TypeError, "columns=['count']"),
    (["fruit", "count", "fruit"], ValueError, "columns: 'fruit' is chosen more than once"),
])
def test_bad_column_selection_is_refused(kind, columns, error, words):
    table = as_kind(mixed_polars(), kind)
    generator = MCAR(random_seed=0)
    with pytest.raises(error, match=re.escape(words)):
        amputate(table, generator, 0.1, columns=columns)


class Labelled(pa.ExtensionType):
    """An extension type over integers: its meaning is its own, so nulls by position are refused."""

    def __init__(self):
        super().__init__(pa.int64(), "gapkit_test.labelled")

    def __arrow_ext_serialize__(self):
        return b""

    @classmethod
    def __arrow_ext_deserialize__(cls, storage_type, serialized):
        return cls()


@pytest.mark.parametrize("build, words", [
    (lambda: pl.DataFrame({"x": [1.0, 2.0], "l": [[1], [2, 3]]}), "'l' of the polars table is a nested column"),
    (lambda: pl.DataFrame({"x": [1.0, 2.0], "s": [{"a": 1}, {"a": 2}]}), "'s' of the polars table is a nested column"),
    (lambda: pl.DataFrame({"x": [1.0, 2.0], "a": pl.Series([[1, 2], [3, 4]], dtype=pl.Array(pl.Int64, 2))}),
     "'a' of the polars table is a nested column"),
    (lambda: pl.DataFrame({"x": [1.0, 2.0], "o": pl.Series([object(), object()], dtype=pl.Object)}),
     "'o' of the polars table is an object column"),
    (lambda: pl.DataFrame({"x": [1.0, 2.0], "b": [b"a", b"b"]}), "'b' of the polars table is a binary column"),
    (lambda: pa.table({"x": [1.0, 2.0], "d": pa.array(["a", "b"]).dictionary_encode()}),
     "'d' of the pyarrow table is dictionary-encoded"),
    (lambda: pa.table({"x": [1.0, 2.0], "u": pa.ExtensionArray.from_storage(Labelled(), pa.array([3, 4]))}),
     "'u' of the pyarrow table has the extension type 'gapkit_test.labelled'"),
    (lambda: pl.DataFrame({"x": [1.0, 2.0]}).lazy(), "LazyFrame holds no rows yet"),
], ids=["list", "struct", "array", "object", "binary", "dictionary", "extension", "lazy"])
@pytest.mark.parametrize("call", [
    lambda table: MCAR(random_seed=0)(table, 0.2),
    lambda table: amputate(table, MCAR(random_seed=0), 0.2, return_mask=True),
], ids=["MCAR", "amputate"])
def test_tables_that_cannot_take_nulls_are_refused(build, words, call):
    table = build()
    with pytest.raises(TypeError, match=re.escape(words)):
        call(table)


@pytest.mark.parametrize("kind, extra", [("polars", "polars"), ("pyarrow", "pyarrow")])
def test_missing_narwhals_names_the_extra(kind, extra):
    """narwhals hidden in a child process: the table's library is there, the layer is not."""
    code = textwrap.dedent(f"""
        import sys
        sys.modules["narwhals"] = None
        import polars as pl
        from gapkit import MCAR
        table = pl.DataFrame({{"x": [1.0, 2.0, 3.0]}})
        if {kind!r} == "pyarrow":
            table = table.to_arrow()
        try:
            MCAR(random_seed=0)(table, 0.3)
        except ImportError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f'pip install "gapforge[{extra}]"' in done.stdout
    assert "narwhals" in done.stdout


def test_gapkit_imports_without_the_optional_libraries():
    """Neither polars, pyarrow, narwhals, scikit-learn nor matplotlib is needed to import gapkit
    (a star import included) and blank an array."""
    code = textwrap.dedent("""
        import sys
        for name in ("polars", "pyarrow", "narwhals", "sklearn", "matplotlib"):
            sys.modules[name] = None
        import numpy as np
        from gapkit import *
        holed = MCAR(random_seed=0)(np.zeros((10, 2)), 0.5)
        print(int(np.isnan(holed).sum()))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "10"


@pytest.mark.parametrize("column, values, dtype", [
    ("int8", [1, None, 3, 4, 5, 6, 7, 8], pl.Int8),
    ("uint64", [2**63 + 1, 2, None, 4, 5, 6, 7, 8], pl.UInt64),
    ("float32", [1.5, None, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], pl.Float32),
    ("bool", [True, False, None, True, False, True, False, True], pl.Boolean),
    ("text", ["b", "a", None, "c", "b", "a", "é", "z"], pl.String),
    ("enum", ["x", "y", None, "x", "y", "x", "y", "x"], pl.Enum(["y", "x"])),
    ("datetime", [dt.datetime(2020, 1, d) for d in range(1, 8)] + [None], pl.Datetime("us")),
    ("duration", [dt.timedelta(seconds=s) for s in range(7)] + [None], pl.Duration("ms")),
    ("time", [dt.time(h) for h in range(7)] + [None], pl.Time),
    ("null", [None] * 8, pl.Null),
])
def test_each_column_type_keeps_its_dtype(kind, column, values, dtype):
    frame = pl.DataFrame({column: pl.Series(values, dtype=dtype), "other": np.arange(8.0)})
    if kind == "pyarrow" and isinstance(dtype, pl.Enum):
        pytest.skip("a polars enum becomes a pyarrow dictionary column, which is refused")
    table = as_kind(frame, kind)
    before = nulls(table)
    # Two of the column's seven present cells (for the all-null column: two of "other").
    target = column if not before[:, 0].all() else "other"
    holed = amputate(table, MCAR(random_seed=7), {target: 2 / 8})
    assert schema_of(holed) == schema_of(table)
    after = nulls(holed)
    assert after[before].all()
    assert (after & ~before).sum() == 2
