"""gapkit.Outages: runs of missing cells along time on NumPy arrays (2-D and 3-D) and pandas frames,
the exact count, the runs it leaves (lengths, a present cell around each, the protected start,
samples never crossed, whole blackout rows), its parameters and repr, its refusals before any draw,
and the report of amputate."""
import math

import numpy as np
import pandas as pd
import pytest

import gapkit
from gapkit import MCAR, Geometric, Outages, amputate


def table(rows, cols, seed=0, nan_share=0.0):
    rng = np.random.default_rng(seed)
    data = rng.random((rows, cols))
    data[rng.random((rows, cols)) < nan_share] = np.nan
    return data


def runs_of(column_marks):
    """(start, length) of each run of True in a 1-D boolean array."""
    padded = np.concatenate([[False], column_marks, [False]]).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))
    return [(int(a), int(b - a)) for a, b in zip(edges[::2], edges[1::2])]


def check_runs(before, after, shortest, longest, guarded=0):
    """Every new run of a column: within the lengths (but one shorter), a present cell around it,
    never in the first `guarded` rows. Returns the lengths."""
    new = np.isnan(after) & ~np.isnan(before)
    assert np.array_equal(np.isnan(after), np.isnan(before) | new)
    assert np.array_equal(after[~np.isnan(after)], before[~np.isnan(after)])
    lengths = []
    for c in range(before.shape[1]):
        for start, length in runs_of(new[:, c]):
            lengths.append(length)
            assert start >= guarded
            assert start == 0 or not np.isnan(after[start - 1, c])
            end = start + length
            assert end == len(after) or not np.isnan(after[end, c])
            assert length <= longest
    assert sum(length < shortest for length in lengths) <= 1
    return lengths


@pytest.mark.parametrize(
    "length, shortest, longest",
    [((5, 50), 5, 50), (7, 7, 7), (Geometric(6), 1, math.inf), ((1, 3), 1, 3)],
)
@pytest.mark.parametrize("nan_share, protect", [(0.0, 0.0), (0.01, 0.2)])
def test_outages_blank_exactly_the_count_in_runs_apart(length, shortest, longest, nan_share, protect):
    before = table(3000, 4, seed=1, nan_share=nan_share)
    kept = before.copy()
    after = Outages(length, protect_start=protect, random_seed=3)(before, 0.2)
    assert np.array_equal(before, kept, equal_nan=True), "the input is never modified"
    assert (np.isnan(after) & ~np.isnan(before)).sum() == math.ceil(0.2 * before.size)
    check_runs(before, after, shortest, longest, guarded=math.ceil(protect * 3000))


def test_the_same_seed_gives_the_same_outages_and_the_stream_advances():
    data = table(500, 3)
    a, b = Outages(random_seed=7), Outages(random_seed=7)
    first = a(data, 0.1)
    assert np.array_equal(np.isnan(first), np.isnan(b(data, 0.1)))
    assert not np.array_equal(np.isnan(first), np.isnan(a(data, 0.1)))


def test_a_data_frame_comes_back_as_a_frame_with_its_labels():
    frame = pd.DataFrame(table(400, 3), columns=["a", "b", "c"], index=np.arange(400) * 2)
    out = Outages((3, 9), random_seed=1)(frame, 0.25)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["a", "b", "c"] and out.index.equals(frame.index)
    assert int(out.isna().to_numpy().sum()) == math.ceil(0.25 * 1200)


def test_blackouts_blank_whole_rows():
    before = table(2000, 5, seed=2, nan_share=0.02)
    after = Outages((3, 12), blackout=True, protect_start=0.1, random_seed=4)(before, 0.15)
    new = np.isnan(after) & ~np.isnan(before)
    down = new.any(axis=1)
    assert down.sum() == math.ceil(0.15 * 2000)
    assert np.array_equal(np.isnan(after[down]), np.ones((down.sum(), 5), bool)), "every cell of a row down"
    assert not down[:200].any()
    for start, length in runs_of(down):
        assert length <= 12
        assert start == 0 or not np.isnan(after[start - 1]).all()
        assert start + length == 2000 or not np.isnan(after[start + length]).all()


def test_a_3d_array_is_a_batch_of_tables_whose_samples_are_never_crossed():
    samples, steps, features = 30, 100, 3
    before = table(samples * steps, features, seed=5).reshape(samples, steps, features)
    after = Outages((4, 20), protect_start=0.1, random_seed=2)(before, 0.2)
    assert after.shape == before.shape
    assert np.isnan(after).sum() == math.ceil(0.2 * before.size)
    for s in range(samples):  # each sample on its own: runs within it, past its protected start
        check_runs(before[s], after[s], 4, 20, guarded=10)
    blackout = Outages((4, 20), blackout=True, random_seed=2)(before, 0.2)
    down = np.isnan(blackout).any(axis=2)
    assert down.sum() == math.ceil(0.2 * samples * steps)
    assert np.isnan(blackout).sum() == down.sum() * features


def test_mcar_takes_3d_arrays_too():
    cube = table(200, 4).reshape(10, 20, 4)
    out = MCAR(random_seed=1)(cube, 0.3)
    assert out.shape == cube.shape
    assert np.isnan(out).sum() == math.ceil(0.3 * cube.size)


@pytest.mark.parametrize("generator", [Outages(random_seed=1), MCAR(random_seed=1)])
@pytest.mark.parametrize("shape", [(10,), (2, 3, 4, 5)])
def test_other_dimensions_are_refused_with_the_accepted_ones(generator, shape):
    with pytest.raises(ValueError, match=r"takes a two-dimensional table, not \d-dimensional \(or a three-dimensional array"):
        generator(np.ones(shape), 0.1)


def test_geometric_lengths_have_the_asked_mean():
    before = table(50_000, 2, seed=9)
    lengths = check_runs(before, Outages(Geometric(10), random_seed=5)(before, 0.2), 1, math.inf)
    assert abs(np.mean(lengths) - 10) < 0.6  # about 2,000 outages: the standard error is ~0.2


@pytest.mark.parametrize(
    "outages, text",
    [
        (Outages(), "Outages(length=(5, 50))"),
        (Outages(7, blackout=True), "Outages(length=7, blackout=True)"),
        (Outages(Geometric(12), protect_start=0.25), "Outages(length=Geometric(mean=12.0), protect_start=0.25)"),
    ],
)
def test_repr_shows_the_parameters(outages, text):
    assert repr(outages) == text


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"length": 0}, ValueError, "length must be at least 1"),
        ({"length": (0, 4)}, ValueError, "length must be at least 1"),
        ({"length": (6, 5)}, ValueError, "shortest length 6 above the longest 5"),
        ({"length": (1, 2, 3)}, TypeError, "length must be"),
        ({"length": 2.5}, TypeError, "length must be"),
        ({"length": "5"}, TypeError, "length must be"),
        ({"protect_start": 1.0}, ValueError, "protect_start must be at least 0 and below 1"),
        ({"protect_start": -0.1}, ValueError, "protect_start must be at least 0 and below 1"),
        ({"protect_start": float("nan")}, ValueError, "protect_start must be at least 0 and below 1"),
    ],
)
def test_bad_parameters_are_refused_at_construction(kwargs, error, text):
    with pytest.raises(error, match=text):
        Outages(**kwargs)


@pytest.mark.parametrize("mean", [0.5, 0, float("inf"), float("nan")])
def test_a_geometric_mean_below_one_is_refused(mean):
    with pytest.raises(ValueError, match="at least 1"):
        Geometric(mean)


@pytest.mark.parametrize(
    "outages, rate, text",
    [
        (Outages(200), 0.01, "outages of length 200 can cover at most 0 cells"),
        (Outages((10, 20), protect_start=0.9), 0.2, "outages of length 10 to 20 can cover at most"),
        (Outages(3, blackout=True), 0.9, "blackouts of length 3 can cover at most 75 rows"),
    ],
)
def test_impossible_requests_are_refused_before_any_draw(outages, rate, text):
    data = table(100, 2)
    with pytest.raises(ValueError, match=text):
        outages(data, rate)
    fresh = Outages(random_seed=11)
    used = Outages(random_seed=11)
    with pytest.raises(ValueError, match="asks for 200 cells to be blanked, but outages of length 5 to 50 "
                                         "can cover at most 198 cells"):
        used(data, 1.0)
    assert np.array_equal(np.isnan(fresh(data, 0.1)), np.isnan(used(data, 0.1)))


def test_amputate_reports_the_outages_of_each_column():
    frame = pd.DataFrame(table(2000, 3, seed=4), columns=["x", "y", "z"])
    out, report = amputate(frame, Outages((3, 30), random_seed=2), {"x": 0.1, "z": 0.3},
                           return_report=True)
    assert out["y"].isna().sum() == 0
    for column, rate in (("x", 0.1), ("z", 0.3)):
        entry = report[column]
        assert entry.blanked == math.ceil(rate * 2000)
        lengths = sorted(length for _, length in runs_of(out[column].isna().to_numpy()))
        assert sorted(entry.outages.lengths.tolist()) == lengths
        assert entry.outages.count == len(lengths) == sum(entry.outages.histogram().values())
        assert entry.to_dict()["outages"]["count"] == len(lengths)


def test_amputer_places_outages_and_warns_of_parameters_outages_do_not_use():
    pytest.importorskip("sklearn")
    from gapkit import Amputer

    data = table(600, 3, seed=6)
    amputer = Amputer("Outages", missing_rate=0.2, length=(4, 9), protect_start=0.1, random_state=3)
    holed = amputer.fit_transform(data)
    direct = amputate(data, Outages((4, 9), protect_start=0.1, random_seed=3), 0.2)
    assert np.array_equal(np.isnan(holed), np.isnan(direct))
    check_runs(data, holed, 4, 9, guarded=60)
    with pytest.warns(UserWarning, match="Outages does not use mode: ignored"):
        Amputer("Outages", mode="max", random_state=0).fit_transform(data)
    with pytest.warns(UserWarning, match="MCAR does not use length, blackout: ignored"):
        Amputer("MCAR", length=5, blackout=True, random_state=0).fit_transform(data)


def test_polars_and_pyarrow_tables_take_outages_as_nulls():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"t": np.arange(300), "x": table(300, 1, seed=2)[:, 0], "y": table(300, 1, seed=3)[:, 0]})
    out = amputate(frame, Outages((3, 9), random_seed=1), 0.2, columns=["x", "y"])
    assert out.schema == frame.schema and out["t"].null_count() == 0
    assert out["x"].null_count() + out["y"].null_count() == math.ceil(0.2 * 600)
    same = Outages((3, 9), random_seed=1)(frame.select("x", "y"), 0.2)
    assert same["x"].is_null().to_list() == out["x"].is_null().to_list()
    pa = pytest.importorskip("pyarrow")
    arrow = Outages((3, 9), random_seed=1)(pa.table({"x": frame["x"].to_numpy(), "y": frame["y"].to_numpy()}), 0.2)
    assert arrow.column("x").null_count == out["x"].null_count()


def test_a_column_that_cannot_hold_steps_is_refused_before_any_draw():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"x": [1.0, 2.0, 3.0], "tags": [[1], [2], [3]]})
    used, fresh = Outages(1, random_seed=4), Outages(1, random_seed=4)
    with pytest.raises(TypeError, match="tags"):
        used(frame, 0.2)
    data = table(100, 2)
    assert np.array_equal(np.isnan(used(data, 0.1)), np.isnan(fresh(data, 0.1)))
