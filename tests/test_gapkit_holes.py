"""gapkit._core.holes, the one way in for every generator: the marks, present counts, holed table
and info of one call, bit for bit those of the calls it stands for (the direct call on every column,
a call on a table of the chosen columns, MAR's call with its targets drawn from them, a call per
column for a rate per column), on an array, a frame or a list of float64 columns read in place; and
its refusals, all before any draw, with the input and the generator's stream unchanged."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from gapforge import MAR, MNAR
from gapkit import MCAR
from gapkit._native import core

NAN = float("nan")


def table_with_holes(rows=80, cols=5, seed=0, share=0.1):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random(size=data.shape) < share] = NAN
    return data


def frame_with_texts(rows=40):
    rng = np.random.default_rng(4)
    words = rng.choice(["red", "blue", "nan", "<NA>", "teal"], rows).astype(object)
    return pd.DataFrame({"x": rng.normal(size=rows), "word": words, "y": rng.normal(size=rows),
                         "z": np.arange(rows, dtype=np.int64)})


def quietly(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def missing(table):
    return np.array(pd.isna(table))  # a copy: pandas may hand out a read-only view


def same_next_draw(a, b):
    """Two generators of one kind are at the same place of their streams."""
    probe = table_with_holes(50, 4, seed=9, share=0.0)
    return np.array_equal(np.isnan(quietly(a, probe, 0.3)), np.isnan(quietly(b, probe, 0.3)))


GENERATORS = {
    "MCAR": lambda: MCAR(random_seed=3),
    "MAR-GM": lambda: MAR(random_seed=3),
    "MAR-MAX": lambda: MAR(mode="max", random_seed=3),
    "MNAR-GM": lambda: MNAR(random_seed=3),
    "MNAR-MIN": lambda: MNAR(mode="min", random_seed=3),
    "MNAR-BLOCK": lambda: MNAR(mode="block", random_seed=3),
    "MNAR-BLOB": lambda: MNAR(mode="blob", n_blobs=3, random_seed=3),
}
NO_NAN_FOR = ("MAR-GM", "MNAR-GM")  # a Gaussian of a column with NaN draws NaN samples


@pytest.mark.parametrize("name", GENERATORS)
@pytest.mark.parametrize("kind", ["array", "frame"])
def test_every_column_is_the_direct_call(name, kind):
    make = GENERATORS[name]
    data = table_with_holes(share=0.0 if name in NO_NAN_FOR else 0.1)
    if kind == "frame":
        data = frame_with_texts() if name not in NO_NAN_FOR else pd.DataFrame(data, columns=list("abcde"))
    direct, through = make(), make()
    expected = quietly(direct, data, 0.3)
    marks, present, table, info = quietly(core.holes, through, data, 0.3, range(data.shape[1]), want_table=True)
    if kind == "frame":
        pd.testing.assert_frame_equal(table, expected)
    else:
        np.testing.assert_array_equal(table, expected)
    before = missing(data)
    if kind == "frame":  # the texts "nan" and "<NA>" are missing to the generators
        before[:, 1] |= data.iloc[:, 1].isin(core.missing_texts).to_numpy()
    assert marks.dtype == bool and marks.flags.f_contiguous and marks.shape == data.shape
    np.testing.assert_array_equal(marks, missing(expected) & ~before)
    np.testing.assert_array_equal(present, (~before).sum(axis=0))
    assert present.dtype == np.int64
    assert (info == {}) == name.startswith(("MCAR", "MNAR"))
    assert same_next_draw(direct, through)


@pytest.mark.parametrize("name", ["MCAR", "MNAR-GM", "MNAR-MIN", "MNAR-BLOCK", "MNAR-BLOB"])
@pytest.mark.parametrize("targets", [[1], [0, 3], [1, 2, 4]])
def test_chosen_columns_are_a_call_on_them_alone(name, targets):
    make = GENERATORS[name]
    data = table_with_holes(share=0.0 if name in NO_NAN_FOR else 0.1)
    alone, through = make(), make()
    expected = quietly(alone, np.ascontiguousarray(data[:, targets]), 0.25)
    marks, present, table, _ = quietly(core.holes, through, data, 0.25, targets, want_table=True)
    np.testing.assert_array_equal(marks, np.isnan(expected) & ~np.isnan(data[:, targets]))
    others = [c for c in range(data.shape[1]) if c not in targets]
    np.testing.assert_array_equal(table[:, others], data[:, others])
    np.testing.assert_array_equal(table[:, targets], expected)
    assert same_next_draw(alone, through)


@pytest.mark.parametrize("name", GENERATORS)
def test_a_list_of_columns_is_read_in_place_with_the_arrays_results(name):
    make = GENERATORS[name]
    data = table_with_holes(share=0.0 if name in NO_NAN_FOR else 0.1)
    columns = [np.ascontiguousarray(data[:, c]) for c in range(data.shape[1])]
    kept = [c.copy() for c in columns]
    a, b = make(), make()
    from_array = quietly(core.holes, a, data, 0.3, [0, 2, 3])
    from_columns = quietly(core.holes, b, columns, 0.3, [0, 2, 3], want_table=True)
    np.testing.assert_array_equal(from_columns[0], from_array[0])
    np.testing.assert_array_equal(from_columns[1], from_array[1])
    assert from_columns[2] is None and from_columns[3] == from_array[3]
    for column, before in zip(columns, kept):
        np.testing.assert_array_equal(column, before)
    assert same_next_draw(a, b)


@pytest.mark.parametrize("mode", ["GM", "MAX", "MIN"])
def test_mar_rate_per_target_is_one_call_per_target_on_the_table_as_given(mode):
    data = table_with_holes(200, 8, seed=2, share=0.0 if mode == "GM" else 0.05)
    targets, rates = [1, 4, 6], [0.2, 0.9, 0.0]  # 0.9 is capped, with its warning
    one, each = MAR(mode=mode, random_seed=7), MAR(mode=mode, random_seed=7)
    with warnings.catch_warnings(record=True) as together:
        warnings.simplefilter("always")
        marks, present, _, info = core.holes(each, data, rates, targets)
    columns, drivers = [], {}
    with warnings.catch_warnings(record=True) as apart:
        warnings.simplefilter("always")
        for target, rate in zip(targets, rates):
            m, _, _, i = core.holes(one, data, rate, [target])
            columns.append(m[:, 0])
            drivers.update(i["drivers"])
    np.testing.assert_array_equal(marks, np.column_stack(columns))
    assert info == {"drivers": drivers} and set(drivers) == {1, 4}
    assert [str(w.message) for w in together] == [str(w.message) for w in apart] and len(apart) == 1
    np.testing.assert_array_equal(present, (~np.isnan(data[:, targets])).sum(axis=0))
    assert same_next_draw(one, each)


def test_mcar_and_mnar_rate_per_target_give_each_target_its_count():
    data = table_with_holes(100, 4, seed=5)
    rates = [0.1, 0.35, 0.0]
    for make in (lambda: MCAR(random_seed=1), lambda: MNAR(mode="max", random_seed=1)):
        marks, present, _, _ = core.holes(make(), data, rates, [0, 1, 3])
        np.testing.assert_array_equal(marks.sum(axis=0), [math.ceil(r * 100) for r in rates])
    # MCAR: a call per column, in turn.
    together, apart = MCAR(random_seed=2), MCAR(random_seed=2)
    marks = core.holes(together, data, rates, [0, 1, 3])[0]
    for i, (target, rate) in enumerate(zip([0, 1, 3], rates)):
        np.testing.assert_array_equal(marks[:, i], core.holes(apart, data, rate, [target])[0][:, 0])


def test_mar_listed_drivers_are_the_only_drivers():
    data = table_with_holes(300, 6, seed=8, share=0.0)
    marks, _, _, info = core.holes(MAR(mode="max", random_seed=4), data, 0.3, [0, 1, 5], [2, 3])
    assert info["drivers"] and set(info["drivers"].values()) <= {2, 3}
    assert set(info["drivers"]) <= {0, 1, 5} and marks.any()


def test_missing_texts_are_the_label_encodings():
    assert core.missing_texts == ("nan", "NaN", "<NA>", "NaT")
    frame = pd.DataFrame({"a": np.array(list(core.missing_texts) + ["x", "y"], dtype=object)})
    assert core.holes(MCAR(random_seed=1), frame, 0.0, [0])[1].tolist() == [2]


class Later(float):
    """A rate whose float conversion is counted: it must not run for a call that is refused."""


def seeded(cls, **settings):
    return lambda: cls(random_seed=5, **settings)


@pytest.mark.parametrize("make, data, rate, targets, kwargs, error, message", [
    (lambda: 3, None, 0.2, [0], {}, TypeError,
     "holes() needs a gapkit.MCAR, gapforge.MAR, gapforge.MNAR, gapkit.Outages, gapkit.Ampute, gapkit.LogisticMAR, "
     "gapkit.LogisticMNAR, gapkit.SelfMaskedMNAR or gapkit.QuantileMNAR object, not int"),
    (seeded(MCAR), "table", 0.2, [1, 0], {}, ValueError,
     "holes(): targets must be distinct column positions in increasing order"),
    (seeded(MCAR), "table", 0.2, [2, 2], {}, ValueError,
     "holes(): targets must be distinct column positions in increasing order"),
    (seeded(MCAR), "table", 0.2, [0, 5], {}, IndexError, "holes(): column 5 of a table of 5 columns"),
    (seeded(MCAR), "table", 0.2, [-1], {}, OverflowError, "can't convert negative int to unsigned"),
    (seeded(MAR), "table", 0.2, [0], {"drivers": [1, 9]}, IndexError, "holes(): column 9 of a table of 5 columns"),
    (seeded(MCAR), "table", [0.2], [0, 1], {}, ValueError, "holes(): missing_rate gives 1 rates for 2 target columns"),
    (seeded(MCAR), "table", "0.2", [0], {}, TypeError, "must be real number"),
    (seeded(MCAR), "table", [0.2, "x"], [0, 1], {}, TypeError, "must be real number"),
    (seeded(MCAR), "holed", [0.1, 1.0], [0, 1], {}, ValueError, "missing_rate[1] asks for 80 cells to be blanked, but only"),
    (seeded(MNAR, mode="block"), "table", [0.1, 0.1], [0, 1], {}, ValueError,
     "missing_rate: a rate per column has no meaning for mode BLOCK"),
    (seeded(MAR), "table", 0.2, [0, 1], {"drivers": [1]}, ValueError,
     "drivers: at least one column that may drive must not be a target"),
    (seeded(MCAR), "columns", 0.2, [0], {}, TypeError, "holes(): column 1 is not a float64 column of the table's length"),
    (seeded(MCAR), "table", 0.2, [0], {"want_table": [1]}, TypeError, "holes() takes from 4 to 5 positional"),
    (seeded(MCAR), "table", 0.2, "ab", {}, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_refusals_come_before_any_draw(make, data, rate, targets, kwargs, error, message):
    tables = {"table": table_with_holes(share=0.0), "holed": table_with_holes(),
              "columns": [np.zeros(4), np.zeros(4, dtype=np.float32)], None: table_with_holes()}
    table = tables[data]
    kept = [np.array(c, copy=True) for c in table] if isinstance(table, list) else table.copy()
    generator = make()
    args = (generator, table, rate, targets)
    if "want_table" in kwargs:
        args += (None, kwargs.pop("want_table"))
    with pytest.raises(error) as caught:
        core.holes(*args, **kwargs)
    assert str(caught.value).startswith(message), str(caught.value)
    if isinstance(table, list):
        assert all(np.array_equal(a, b) for a, b in zip(table, kept))
    else:
        np.testing.assert_array_equal(table, kept)
    if not isinstance(generator, int):
        assert same_next_draw(generator, make())
