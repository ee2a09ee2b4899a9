"""Table conversions: recognising tables, reading them into numbers (label-encoding text columns)
and writing them back in the caller's container kind. Exercised through datashim.Encoder and
through a generator call that blanks nothing (MNAR(mode="max")(table, 0.0))."""
import math
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import datashim
from gapforge import MNAR

NAN = float("nan")


def encode(table):
    return datashim.Encoder().encode(table)


def roundtrip(table):
    """The table as a generator returns it when it blanks nothing."""
    return MNAR(mode="max", random_seed=0)(table, 0.0)


def assert_internal_failure(excinfo, starts_with=""):
    assert type(excinfo.value).__name__ == "InternalFailure"
    assert not isinstance(excinfo.value, Exception)
    assert str(excinfo.value).startswith(starts_with)


def same(a, b):
    """Element-wise equality with NaN equal to NaN."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def column_labels(cells):
    """Encoded labels and decoded texts of one object column."""
    enc = datashim.Encoder()
    labels, categorical = enc.encode(np.array(cells, dtype=object).reshape(-1, 1))
    decoded = enc.decode(labels)
    return labels[:, 0], categorical, list(decoded[:, 0])


# ---- recognising the container ------------------------------------------------------------------

class NamedDataFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize("obj, name", [
    ([[1.0, 2.0]], "list"),
    (np.matrix([[1.0, 2.0]]), "matrix"),
    (NamedDataFrame({"a": [1.0]}), "NamedDataFrame"),
    (pd.Series([1.0]), "Series"),
    (3, "int"),
    (None, "NoneType"),
])
def test_unsupported_types_are_rejected_and_named_on_stdout(obj, name, capsys):
    for through in (encode, roundtrip):
        with pytest.raises(TypeError) as excinfo:
            through(obj)
        assert str(excinfo.value) == (
            f"Unsupported type: '{name}'. Supported types are: numpy.ndarray, pandas.DataFrame")
        assert capsys.readouterr().out == name + "\n"


class DataFrame:
    """Not pandas, but called DataFrame: accepted as long as its attributes serve."""

    def __init__(self, values, columns, shape=None):
        self.values = values
        self.columns = columns
        self.shape = values.shape if shape is None else shape


def test_only_the_type_name_decides():
    out, categorical = encode(DataFrame(np.array([[1.0, "a"]], dtype=object), ["p", "q"]))
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["p", "q"] and categorical == [1]
    assert same(out.to_numpy(), [[1.0, 0.0]])


@pytest.mark.parametrize("columns, expected", [
    (["a", "b"], ["a", "b"]),
    (pd.RangeIndex(2), ["0", "1"]),
    (pd.Index([-3, 17]), ["-3", "17"]),
    (pd.Index([0, 2**63 - 1], dtype="uint64"), ["0", str(2**63 - 1)]),
    (pd.Index(["\u00e9t\u00e9", "x"]), ["\u00e9t\u00e9", "x"]),
])
def test_dataframe_labels_become_texts(columns, expected):
    frame = pd.DataFrame(np.array([[1.0, 2.0]]), columns=columns)
    out, _ = encode(frame)
    assert list(out.columns) == expected
    assert list(roundtrip(frame).columns) == expected


@pytest.mark.parametrize("columns, error", [
    (["a", 1], TypeError),
    ([1.5, 2.5], TypeError),
    ([("a", 1), ("b", 2)], TypeError),
    (pd.Index([2**64 - 1, 0], dtype="uint64"), OverflowError),
])
def test_dataframe_labels_neither_texts_nor_integers_fail(columns, error):
    frame = pd.DataFrame(np.array([[1.0, 2.0]]), columns=columns)
    with pytest.raises(error):
        encode(frame)


def test_dataframe_label_object_that_is_a_str_is_not_a_sequence():
    # A str is never read as a sequence of labels; it has no tolist() either.
    with pytest.raises(AttributeError, match="tolist"):
        encode(DataFrame(np.array([[1.0, 2.0]]), "ab"))


@pytest.mark.parametrize("make, text", [
    (lambda: np.arange(3.0), "the table's shape"),
    (lambda: np.arange(3), "the table's shape"),
    (lambda: np.zeros((1, 2, 2)), "the table's shape"),
    (lambda: np.array(1.0), "the table's shape"),
    (lambda: DataFrame(np.zeros((1, 1)), ["a"], shape=[1, 1]), "the table's shape"),
    (lambda: DataFrame(np.zeros((1, 1)), ["a"], shape=(-1, 1)), "the table's shape"),
    (lambda: DataFrame(np.zeros((1, 1)), ["a"], shape=(1.0, 1)), "the table's shape"),
    (lambda: DataFrame(np.zeros((1, 1)), ["a"], shape=(2, 1)), "cannot read cell (1, 0)"),
])
def test_shapes_that_are_not_pairs_are_internal_failures(make, text):
    with pytest.raises(BaseException) as excinfo:
        encode(make())
    assert_internal_failure(excinfo, text)


def test_dataframe_without_values_is_an_internal_failure():
    frame = DataFrame(np.zeros((1, 1)), ["a"])
    del frame.values
    with pytest.raises(BaseException) as excinfo:
        encode(frame)
    assert_internal_failure(excinfo, "cannot read the DataFrame's values")


# ---- the direct float64 path --------------------------------------------------------------------

BASE = np.arange(24.0).reshape(4, 6) * 1.5 - 7


@pytest.mark.parametrize("view", [
    BASE,
    np.asfortranarray(BASE),
    BASE.T,
    BASE[::-1, ::-2],
    BASE[1:3, 2:],
    np.frombuffer(b"\0" + BASE.tobytes(), dtype=np.float64, offset=1).reshape(4, 6),  # unaligned
], ids=["c", "fortran", "transposed", "negative-steps", "slice", "unaligned"])
def test_float64_arrays_are_copied_cell_for_cell(view):
    out, categorical = encode(view)
    assert categorical is None
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert np.array_equal(out, view)
    assert np.array_equal(roundtrip(view), view)


def test_float64_memmap_takes_the_direct_path(tmp_path):
    mm = np.memmap(tmp_path / "t.bin", dtype=np.float64, mode="w+", shape=(3, 2))
    mm[:] = [[1, 2], [3, NAN], [5, 6]]
    out, categorical = encode(mm)
    assert categorical is None and type(out) is np.ndarray
    assert same(out, mm)


def test_the_caller_table_is_never_written():
    table = np.array([[1.0, 2.0], [3.0, 4.0]])
    frame = pd.DataFrame({"x": ["a", "b"], "y": [1.0, 2.0]})
    before = (table.copy(), frame.copy())
    encode(table), encode(frame), roundtrip(table), roundtrip(frame)
    assert np.array_equal(table, before[0])
    pd.testing.assert_frame_equal(frame, before[1])


# ---- the element-wise path: numbers -------------------------------------------------------------

NUMERIC = [
    np.array([[True, False], [False, True]]),
    np.array([[-128, 127], [0, 5]], dtype=np.int8),
    np.array([[0, 255], [1, 2]], dtype=np.uint8),
    np.array([[0, 65535], [1, 15360]], dtype=np.uint16),
    np.array([[-(2**31), 2**31 - 1], [0, 1]], dtype=np.int32),
    np.array([[-(2**63), 2**63 - 1], [2**53 + 1, -7]], dtype=np.int64),
    np.array([[2**64 - 1, 0], [2**53 + 1, 2**63]], dtype=np.uint64),
    np.array([[0.1, NAN], [-np.inf, -0.0]], dtype=np.float32),
    np.array([[6.1e-5, 6e-8], [np.inf, -NAN], [65504, -0.0]], dtype=np.float16),
    np.array([[1.5, NAN], [2.5, 3.5]], dtype=">f8"),
    np.array([[1, -2], [3, 4]], dtype=">i4"),
    np.arange(12, dtype=np.int16).reshape(3, 4)[::-1, ::2],
    np.asfortranarray(np.arange(6, dtype=np.uint32).reshape(2, 3)),
]


def float_of_each_cell(array):
    return np.array([[float(array[r, c]) for c in range(array.shape[1])]
                     for r in range(array.shape[0])], dtype=np.float64).reshape(array.shape)


@pytest.mark.parametrize("array", NUMERIC, ids=lambda a: str(a.dtype))
def test_numeric_arrays_read_as_float_of_each_cell(array):
    out, categorical = encode(array)
    assert categorical == []  # present but empty: the element-wise path was taken
    expected = float_of_each_cell(array)
    assert out.dtype == np.float64
    # Bit for bit: the sign of zero and of NaN matter to the engine's total order.
    assert np.array_equal(out.view(np.uint64), expected.view(np.uint64))
    # The same values through per-cell conversion of Python objects.
    objects, _ = encode(array.astype(object))
    assert same(objects, expected)


def test_numeric_memmap_of_integers(tmp_path):
    mm = np.memmap(tmp_path / "i.bin", dtype=np.int64, mode="w+", shape=(2, 2))
    mm[:] = [[1, 2], [3, 2**62]]
    out, categorical = encode(mm)
    assert categorical == [] and same(out, [[1, 2], [3, 2.0**62]])


@pytest.mark.parametrize("cell, value", [
    (1, 1.0), (True, 1.0), (2.5, 2.5), (np.float32(0.5), 0.5), (np.int64(-3), -3.0),
    (np.bool_(True), 1.0), (Decimal("1.25"), 1.25), (Fraction(1, 4), 0.25), (2**1023, 2.0**1023),
    (NAN, NAN),
])
def test_cells_with_a_float_conversion_are_numbers(cell, value):
    labels, categorical, _ = column_labels([cell, 7])
    assert categorical == [] and same(labels, [value, 7.0])


class IndexOnly:
    def __index__(self):
        return 9


# A cell whose float() fails; test_bad_inputs.py has its own, with the text its cases expect.
class FloatRaises:
    def __float__(self):
        raise ValueError("no")

    def __str__(self):
        return "fr"


class StrRaises:
    def __str__(self):
        raise KeyError("boom")


def test_index_only_objects_are_numbers():
    labels, categorical, _ = column_labels([IndexOnly()])
    assert categorical == [] and same(labels, [9.0])


# ---- the element-wise path: text columns --------------------------------------------------------

@pytest.mark.parametrize("cells, labels, texts", [
    (["b", "a", "b", "c"], [1, 0, 1, 2], ["b", "a", "b", "c"]),
    (["x", None, "y"], [1, 0, 2], ["x", "None", "y"]),
    (["a", "nan", "NaN", "<NA>", "b"], [0, NAN, NAN, NAN, 1], ["a", "NaN", "NaN", "NaN", "b"]),
    ([1.0, 2.5, "x", 3.0], [0, 1, 3, 2], ["1", "2.5", "x", "3.0"]),
    ([1.0, "a", 1.0], [0, 2, 1], ["1", "a", "1.0"]),
    ([NAN, "a", NAN], [NAN, 0, NAN], ["NaN", "a", "NaN"]),
    ([1e21, -0.0, np.inf, "x", 1e21], [1, 0, 3, 4, 2], ["1" + "0" * 21, "-0", "inf", "x", "1e+21"]),
    ([0.1, 1e-7, "x"], [1, 0, 2], ["0.1", "0.0000001", "x"]),
    (["3.5", 1], [1, 0], ["3.5", "1"]),
    (["B", "a", "10", "9", "\u00e9", ""], [3, 4, 1, 2, 5, 0], ["B", "a", "10", "9", "\u00e9", ""]),
    ([2**1024, 5], [0, 1], [str(2**1024), "5"]),  # too large for a double: a text
    ([FloatRaises(), 1], [1, 0], ["fr", "1"]),
    (["x", True, np.int64(4)], [2, 1, 0], ["x", "True", "4"]),
    # pandas' missing values: NA reads as a missing number, the text "NaT" is a missing marker.
    ([pd.NA, 2.0, "x", pd.NA], [NAN, 0, 1, NAN], ["NaN", "2", "x", "NaN"]),
    (["a", pd.NaT, np.datetime64("NaT"), "NaT", "b"], [0, NAN, NAN, NAN, 1], ["a", "NaN", "NaN", "NaN", "b"]),
])
def test_text_columns_are_label_encoded(cells, labels, texts):
    got, categorical, decoded = column_labels(cells)
    assert categorical == [0]
    assert same(got, labels)
    assert decoded == texts


def test_lone_surrogates_become_replacement_characters():
    # One U+FFFD for each code point that has no UTF-8 form, whatever its neighbours.
    _, categorical, decoded = column_labels(["a\ud800", "\udfff\ud800z\u00e9", "b"])
    assert categorical == [0]
    assert decoded == ["a\ufffd", "\ufffd\ufffdz\u00e9", "b"]


def nullable_frames():
    frames = {
        "Int64": pd.array([9, 10, None, 100, 2, 30, 8, 7], dtype="Int64"),
        "Float64": pd.array([9.5, 10, None, 100, 2, 30, 8, 7], dtype="Float64"),
        "boolean": pd.array([True, False, None, True, False, True, None, False], dtype="boolean"),
        "object-NA": np.array([9, 10, pd.NA, 100, 2, 30, 8, 7], dtype=object),
    }
    params = [pytest.param(column, id=name) for name, column in frames.items()]
    for dtype in ("int64[pyarrow]", "double[pyarrow]"):
        params.append(pytest.param(dtype, id=dtype, marks=pytest.mark.skipif(
            not _has_pyarrow(), reason="pyarrow is not installed")))
    return params


def _has_pyarrow():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("column", nullable_frames())
def test_pandas_missing_values_keep_a_column_numeric(column):
    if isinstance(column, str):  # a pyarrow dtype
        column = pd.array([9, 10, None, 100, 2, 30, 8, 7], dtype=column)
    frame = pd.DataFrame({"n": column, "m": np.arange(8.0)})
    expected = [NAN if v is pd.NA else float(v) for v in frame["n"].astype(object)]
    out, categorical = encode(frame)
    assert categorical == [] and same(out["n"], expected)
    # MAX ranks the numbers as numbers: the same holes as in the frame of floats.
    blanked = MNAR(mode="max", random_seed=0)(frame, 0.25)
    floats = MNAR(mode="max", random_seed=0)(pd.DataFrame({"n": expected, "m": np.arange(8.0)}), 0.25)
    assert list(blanked.dtypes) == [np.float64, np.float64]
    pd.testing.assert_frame_equal(blanked, floats)


def test_datetime_columns_beside_numbers_are_text_with_nat_missing():
    times = pd.to_datetime(["2024-01-02", None, "2024-03-04"])
    out = roundtrip(pd.DataFrame({"t": times, "x": [1.0, 2.0, 3.0]}))
    assert out["t"].tolist() == ["2024-01-02 00:00:00", None, "2024-03-04 00:00:00"]
    assert out["t"].dtype == object


@pytest.mark.parametrize("cells", [[StrRaises(), 1], ["a", StrRaises()]])
def test_str_failure_in_a_text_column_is_an_internal_failure(cells):
    with pytest.raises(BaseException) as excinfo:
        column_labels(cells)
    assert_internal_failure(excinfo, "cant convert to str: KeyError")


def test_columns_are_independent_and_scanned_column_by_column():
    seen = []

    class Loud:
        def __init__(self, tag):
            self.tag = tag

        def __float__(self):
            seen.append(self.tag)
            return 1.0

    table = np.array([[Loud("r0c0"), Loud("r0c1")], [Loud("r1c0"), Loud("r1c1")]], dtype=object)
    encode(table)
    assert seen == ["r0c0", "r1c0", "r0c1", "r1c1"]


@pytest.mark.parametrize("view", [
    lambda a: a,
    lambda a: np.asfortranarray(a),
    lambda a: a[::-1, ::-1],
    lambda a: a.T.copy().T,
], ids=["c", "fortran", "reversed", "transposed-copy"])
def test_object_arrays_in_any_memory_order(view):
    # Column 1 turns textual at "x" (its numbers read "1", "2" before it, "2.0", "1.0" after it
    # when the rows are reversed); the labels per cell come out the same either way.
    base = np.array([["b", 1.0, "z"], ["a", 2.0, "y"], ["b", "x", "z"]], dtype=object)
    expected = np.array([[1, 0, 1], [0, 1, 0], [1, 2, 1]], dtype=float)
    out, categorical = encode(view(base))
    assert categorical == [0, 1, 2]
    assert same(out, view(expected))


def test_python_calls_keep_column_order_in_long_tables():
    """Cells that run Python code are met in column order, also far down a long table."""
    seen = []

    class Loud:
        def __float__(self):
            seen.append("float")
            return 0.5

        def __str__(self):
            seen.append("str")
            return "loud"

    rows = 1500
    table = np.empty((rows, 3), dtype=object)
    table[:, 0] = [float(r) for r in range(rows)]
    table[1400, 0] = Loud()
    table[:, 1] = [f"s{r % 7}" for r in range(rows)]
    table[3, 1] = Loud()
    table[:, 2] = [float(r) for r in range(rows)]
    table[1000, 2] = "x"  # turns textual far from the top: the numbers before it become texts
    out, categorical = encode(table)
    assert seen == ["float", "str"]
    assert categorical == [1, 2]
    assert out[1400, 0] == 0.5 and out[5, 0] == 5.0
    texts = [f"s{r % 7}" for r in range(rows)]
    texts[3] = "loud"
    assert same(out[:, 1], [sorted(set(texts)).index(t) for t in texts])
    col2 = [str(r) for r in range(1000)] + ["x"] + [f"{float(r)}" for r in range(1001, rows)]
    assert same(out[:, 2], [sorted(set(col2)).index(t) for t in col2])


def test_subclass_item_lookup_is_used_for_each_cell():
    calls = []

    class ndarray(np.ndarray):  # the name is what the conversion recognises
        def __getitem__(self, key):
            calls.append(key)
            return super().__getitem__(key)

    table = np.array([[1, "a"], [2, "b"]], dtype=object).view(ndarray)
    out, categorical = encode(table)
    assert categorical == [1] and same(out, [[1, 0], [2, 1]])
    assert calls == [(0, 0), (1, 0), (0, 1), (1, 1)]


def test_large_text_columns_match_a_sorted_reference():
    rng = np.random.default_rng(5)
    words = np.array([f"w{i}" for i in rng.integers(0, 10**6, size=5000)] + ["\u00e9", "Z", ""])
    column = words[rng.integers(0, words.size, size=60000)]
    frame = pd.DataFrame({"n": rng.normal(size=column.size), "t": column, "u": column[::-1]})
    out, categorical = encode(frame)
    assert categorical == [1, 2]
    for name, values in (("t", column), ("u", column[::-1])):
        # Code point order equals UTF-8 byte order.
        distinct = np.unique(values)
        assert np.array_equal(out[name].to_numpy(), np.searchsorted(distinct, values).astype(float))
    assert np.array_equal(out["n"].to_numpy(), frame["n"].to_numpy())


def test_labels_do_not_depend_on_the_number_of_workers(tmp_path):
    script = (
        "import sys, numpy as np, pandas as pd, datashim\n"
        "rng = np.random.default_rng(1)\n"
        "words = np.array([str(w) for w in rng.integers(0, 50000, size=40000)] + ['nan', '<NA>'])\n"
        "cols = {f'c{i}': words[rng.integers(0, words.size, size=100000)] for i in range(5)}\n"
        "out, cat = datashim.Encoder().encode(pd.DataFrame(cols))\n"
        "np.save(sys.argv[1], out.to_numpy())\n"
    )
    results = []
    for threads in ("1", "3"):
        path = tmp_path / f"out{threads}.npy"
        env = dict(os.environ, GAPFORGE_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, str(path)], check=True, env=env)
        results.append(np.load(path))
    assert same(results[0], results[1])


# ---- zero rows ----------------------------------------------------------------------------------

@pytest.mark.parametrize("table", [
    np.zeros((0, 3)),
    np.zeros((0, 3), dtype=object),
    np.zeros((0, 3), dtype=np.int64),
    pd.DataFrame({"a": [], "b": []}),
    pd.DataFrame({"a": pd.Series([], dtype=object), "b": pd.Series([], dtype=str)}),
])
def test_zero_rows_convert_and_come_back_empty(table):
    out, _ = encode(table)
    assert out.shape == table.shape
    back = roundtrip(table)
    assert type(back) is type(table) and back.shape == table.shape


@pytest.mark.parametrize("table", [np.zeros((3, 0)), np.zeros((3, 0), dtype=object), pd.DataFrame(index=range(3))])
def test_zero_columns_convert(table):
    out, categorical = encode(table)
    assert type(out) is type(table) and out.shape == (3, 0)


# ---- output -------------------------------------------------------------------------------------

def test_generator_output_of_arrays_in_kind():
    floats = np.array([[1.0, NAN], [2.0, 3.0]])
    out = roundtrip(floats)
    assert out.dtype == np.float64 and same(out, floats)

    ints = roundtrip(np.array([[1, 2], [3, 4]]))
    assert ints.dtype == object
    assert all(type(v) is float for v in ints.ravel()) and same(ints, [[1, 2], [3, 4]])

    texts = roundtrip(np.array([["a", "b"], ["c", "d"]], dtype=object))
    assert texts.dtype == object and texts.tolist() == [["a", "b"], ["c", "d"]]
    assert all(type(v) is str for v in texts.ravel())


def test_generator_output_of_dataframes_in_kind():
    frame = pd.DataFrame({
        "x": ["a", "b", "a"],
        "y": pd.Series(["c", "d", None], dtype=object),  # None is the category "None"
        "w": pd.Series(["c", np.nan, "e"], dtype=object),  # a float NaN after a text reads "nan"
        "z": [1, 2, 3],
    })
    frame.index = [5, 9, 2]
    out = roundtrip(frame)
    assert list(out.columns) == ["x", "y", "w", "z"]
    assert list(out.index) == [0, 1, 2]
    assert list(out.dtypes) == [object, object, object, np.float64]
    assert out["x"].tolist() == ["a", "b", "a"]
    assert out["y"].tolist() == ["c", "d", "None"]
    assert out["w"].tolist() == ["c", None, "e"]
    assert out["z"].tolist() == [1.0, 2.0, 3.0]
    assert all(type(v) is str for v in out["x"])


FLOAT64_RESULTS = {
    "generator": lambda t: MNAR(mode="max", random_seed=0)(t, 0.3),
    "encode": lambda t: encode(t)[0],
    "decode": lambda t: datashim.Encoder().decode(t),
}


@pytest.mark.parametrize("make", FLOAT64_RESULTS.values(), ids=FLOAT64_RESULTS.keys())
@pytest.mark.parametrize("table", [BASE, np.asfortranarray(BASE), np.array([[1, 2], [3, 4]], dtype=np.int8)],
                         ids=["float64", "fortran", "int8-as-frame"])
def test_float64_results_own_their_data_like_a_copy(make, table):
    # The engine's table is the result array itself: NumPy must own, align and free it as it does
    # a copy's, with nothing attached that a caller could see, and no reference left behind.
    if table.dtype != np.float64:
        table = pd.DataFrame(table)
    out = make(table)
    references = sys.getrefcount(out)  # `out` and the argument
    array = out.to_numpy() if isinstance(out, pd.DataFrame) else out
    if isinstance(out, np.ndarray):
        flags = out.flags
        assert flags.owndata and flags.c_contiguous and flags.aligned and flags.writeable
        assert out.base is None and references == 2
        out[0, 0] = 42.0  # writeable like any array of its own
    assert array.dtype == np.float64 and array.shape == table.shape
    assert not np.shares_memory(array, np.asarray(table))


def test_dataframe_results_hold_the_values_and_stay_independent():
    table = np.arange(12.0).reshape(4, 3)
    out = MNAR(mode="min", random_seed=3)(table, 0.25)
    frame = MNAR(mode="min", random_seed=3)(pd.DataFrame(table, columns=list("abc")), 0.25)
    assert same(frame, out) and list(frame.dtypes) == [np.float64] * 3
    frame.loc[0, "a"] = -1.0  # the frame's values are its own: writing them is allowed
    assert frame.loc[0, "a"] == -1.0 and table[0, 0] == 0.0


def test_dataframe_of_floats_takes_the_element_wise_path():
    frame = pd.DataFrame({"a": [1.5, NAN], "b": [2.0, 3.0]})
    out, categorical = encode(frame)
    assert categorical == []
    assert list(out.dtypes) == [np.float64, np.float64] and same(out, frame)


@pytest.mark.parametrize("value, text_array, text_frame", [
    (0.0, "a", "a"), (1.0, "b", "b"), (1.9, "b", "b"), (-0.5, "a", "a"), (-7.0, "a", "a"),
    (NAN, "NaN", None), (2.0, "NaN", None), (np.inf, "NaN", None), (1e30, "NaN", None),
])
def test_label_values_decode_by_truncation(value, text_array, text_frame):
    enc = datashim.Encoder()
    enc.encode(np.array([["a", 1.0], ["b", 2.0]], dtype=object))
    out = enc.decode(np.array([[value, 5.0]]))
    assert out.dtype == object and out[0, 0] == text_array and out[0, 1] == 5.0
    assert type(out[0, 1]) is float

    enc.encode(pd.DataFrame({"t": ["a", "b"], "n": [1.0, 2.0]}))
    frame = enc.decode(pd.DataFrame({"t": [value], "n": [5.0]}))
    assert frame["t"].dtype == object and frame["t"].tolist() == [text_frame]
    assert frame["n"].tolist() == [5.0]


def test_present_info_without_text_columns_gives_an_object_array():
    # MNAR passes the info of its element-wise conversion: an int table returns as objects.
    out = roundtrip(np.array([[True, False]]))
    assert out.dtype == object and out.tolist() == [[1.0, 0.0]]


# ---- DataFrames read column by column -----------------------------------------------------------

def _text_frames():
    """Frames whose text columns are read from their own storage, not through `.values`."""
    words = ["b", "a", NAN, "\u00e9t\u00e9", "", "nan", "NaN", "<NA>", "10", "9", "\U0001F600", "b"]
    n = len(words)
    frames = {
        "default-text-dtype": pd.DataFrame({"x": np.arange(n, dtype=float), "t": words,
                                            "u": [NAN, NAN] + words[2:], "empty": [NAN] * n}),
        "object": pd.DataFrame({
            "o": np.array([1.0, -0.0, NAN, "x", 2.5, NAN, True, 7, 2**70, None, pd.NA, "x"], dtype=object),
            "p": np.array([NAN, pd.NA, 3, 4.5, False, "a", None, 1e21, -1, "z\ud800", "b", ""], dtype=object),
            "q": np.array(np.arange(n, dtype=float), dtype=object),  # numbers only: stays numeric
            "y": np.linspace(0, 1, n)}),
        "duplicate-labels": pd.DataFrame([["a", 1.0, "b"], ["c", 2.0, "a"]], columns=["k", "k", "k"]),
    }
    for dtype in ("string[python]", "string[pyarrow]", "str"):
        try:
            column = pd.array([NAN, *words[:-1]], dtype=dtype)
        except (ImportError, TypeError, ValueError):
            continue  # this pandas or its pyarrow has no such dtype
        frame = pd.DataFrame({"s": column, "x": np.arange(n, dtype=float)})
        frames[dtype] = frame
        frames[dtype + "-sliced"] = frame.iloc[3:]  # the storage starts inside its buffers
        frames[dtype + "-chunks"] = pd.concat([frame, frame.iloc[::-1]], ignore_index=True)
    return [pytest.param(frame, id=name) for name, frame in frames.items()]


@pytest.mark.parametrize("frame", _text_frames())
def test_frames_encode_as_their_values(frame, parse_state):
    """Labels, categorical columns, the state and the decoded texts are those of the frame's
    `.values` (an object array, read cell by cell), whatever storage each column has."""
    by_frame, by_values = datashim.Encoder(), datashim.Encoder()
    labels, categorical = by_frame.encode(frame)
    expected, expected_categorical = by_values.encode(frame.values)
    assert categorical == expected_categorical
    assert np.array_equal(labels.to_numpy(), expected, equal_nan=True)
    assert np.array_equal(labels.to_numpy().view(np.uint64), expected.view(np.uint64))
    assert parse_state(by_frame.__getstate__()) == parse_state(by_values.__getstate__())
    decoded = by_frame.decode(labels)
    for c in categorical:
        assert decoded.iloc[:, c].tolist() == [None if t == "NaN" else t for t in by_values.decode(expected)[:, c]]
    blanked = MNAR(mode="max", random_seed=3)(frame, 0.2)
    same_on_values = MNAR(mode="max", random_seed=3)(pd.DataFrame(frame.values, columns=frame.columns), 0.2)
    pd.testing.assert_frame_equal(blanked, same_on_values)
