"""LogisticMAR, LogisticMNAR, SelfMaskedMNAR and QuantileMNAR on tables: parameters refused at
construction and at the call (before any draw: the stream and the input stay as they were), seeds,
tables of both kinds, worker counts, and the properties the holes must have (fixed seeds)."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import gapkit
from gapkit import LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR

TABLE = np.random.default_rng(7).normal(size=(400, 5))
NAN, INF = float("nan"), float("inf")

MAKERS = {
    "LogisticMAR": lambda seed: LogisticMAR(random_seed=seed),
    "LogisticMNAR": lambda seed: LogisticMNAR(obs_share=0.4, strength=2.0, random_seed=seed),
    "SelfMaskedMNAR": lambda seed: SelfMaskedMNAR(random_seed=seed),
    "QuantileMNAR": lambda seed: QuantileMNAR(0.5, cut="both", random_seed=seed),
}
EXACT = {
    "LogisticMAR": lambda seed: LogisticMAR(exact=True, random_seed=seed),
    "LogisticMNAR": lambda seed: LogisticMNAR(exact=True, random_seed=seed),
    "SelfMaskedMNAR": lambda seed: SelfMaskedMNAR(exact=True, random_seed=seed),
    "QuantileMNAR": lambda seed: QuantileMNAR(0.5, exact=True, random_seed=seed),
}


@pytest.mark.parametrize("make, error, match", [
    (lambda: LogisticMAR(0.0), ValueError, "obs_share must lie strictly between 0 and 1, got 0"),
    (lambda: LogisticMNAR(1.0), ValueError, "obs_share must lie strictly between 0 and 1, got 1"),
    (lambda: LogisticMAR(NAN), ValueError, "obs_share must lie strictly between 0 and 1, got NaN"),
    (lambda: LogisticMAR(strength=INF), ValueError, "strength must be a finite number, got inf"),
    (lambda: SelfMaskedMNAR(strength=NAN), ValueError, "strength must be a finite number, got NaN"),
    (lambda: LogisticMAR(weights=[[1.0, NAN]]), ValueError, "weights must be finite numbers"),
    (lambda: LogisticMAR(weights=[1.0, 2.0]), ValueError, "weights must have the shape (drivers, targets)"),
    (lambda: SelfMaskedMNAR(weights=[[1.0]]), ValueError, "weights must have the shape (columns,)"),
    (lambda: LogisticMAR(drivers=[]), ValueError, "drivers must name at least one column"),
    (lambda: QuantileMNAR(0.0), ValueError, "q must lie strictly between 0 and 1, got 0"),
    (lambda: QuantileMNAR(1.5), ValueError, "q must lie strictly between 0 and 1, got 1.5"),
    (lambda: QuantileMNAR(cut="middle"), ValueError, "cut must be 'upper', 'lower' or 'both', got 'middle'"),
    (lambda: QuantileMNAR(cut=1), TypeError, ""),
    (lambda: QuantileMNAR(share=0.0), ValueError, "share must lie in (0, 1], got 0"),
    (lambda: LogisticMAR(random_seed=-1), OverflowError, ""),
    (lambda: LogisticMAR(0.3, None), TypeError, ""),  # everything after obs_share is keyword-only
])
def test_bad_parameters_are_refused_at_construction(make, error, match):
    with pytest.raises(error) as excinfo:
        make()
    assert str(excinfo.value).startswith(match)


FRAME = pd.DataFrame(TABLE, columns=list("abcde"))
SPARSE = TABLE.copy()
SPARSE[:300, 2] = NAN


@pytest.mark.parametrize("make, data, rate, error, match", [
    # Drivers are named as amputate's columns are, with the same errors.
    (lambda: LogisticMAR(drivers=[7], random_seed=1), TABLE, 0.2, IndexError,
     "columns out of range for an array of 5 columns: [7]"),
    (lambda: LogisticMAR(drivers=["z"], random_seed=1), FRAME, 0.2, KeyError, "\"columns not in the DataFrame: ['z']"),
    (lambda: LogisticMAR(drivers=["a"], random_seed=1), TABLE, 0.2, TypeError,
     "columns of an array are integer indices, not str: 'a'"),
    (lambda: LogisticMNAR(drivers=[0, 1, 2, 3, 4], random_seed=1), TABLE, 0.2, ValueError,
     "the drivers cover every column that may receive holes"),
    (lambda: LogisticMAR(drivers=[0, 0], random_seed=1), TABLE, 0.2, ValueError, "drivers names a column twice"),
    (lambda: LogisticMAR(weights=[[1.0, 2.0]], random_seed=1), TABLE, 0.2, ValueError,
     "weights must have the shape (drivers, targets) = (1, 4), got (1, 2)"),
    (lambda: SelfMaskedMNAR(weights=[1.0], random_seed=1), TABLE, 0.2, ValueError,
     "weights must hold one weight per column (5 numbers), got 1"),
    (lambda: QuantileMNAR(0.2, random_seed=1), TABLE, 0.3, ValueError,
     "missing_rate 0.3 is above q = 0.2: at most a share q of a column lies beyond its cut"),
    (lambda: SelfMaskedMNAR(random_seed=1), SPARSE, 0.3, ValueError,
     "missing_rate asks for 120 cells of column 2 to be blanked, but it has only 100 present cells"),
    (lambda: QuantileMNAR(0.5, random_seed=1), SPARSE, 0.2, ValueError,
     "missing_rate asks for 80 cells of column 2 to be blanked, but it has only 50 cells beyond its cut"),
    (lambda: LogisticMAR(random_seed=1), np.where(TABLE > 2, INF, TABLE), 0.2, ValueError,
     "column 0 holds infinite values: a column that drives holes must be finite"),
    (lambda: LogisticMAR(random_seed=1), TABLE[:, :1], 0.2, ValueError,
     "a logistic mechanism needs at least two columns"),
    (lambda: LogisticMAR(random_seed=1), TABLE, 1.5, ValueError, "missing_rate must be between 0 and 1, got 1.5"),
    (lambda: LogisticMAR(random_seed=1), TABLE, NAN, ValueError, "missing_rate must be between 0 and 1, got NaN"),
    (lambda: LogisticMAR(random_seed=1), TABLE, "0.2", TypeError, "must be real number, not str"),
    (lambda: QuantileMNAR(random_seed=1), TABLE[:, 0], 0.2, ValueError,
     "QuantileMNAR.__call__() takes a two-dimensional table, not 1-dimensional"),
])
def test_bad_calls_raise_before_any_draw(make, data, rate, error, match):
    obj = make()
    before = data.copy()
    with pytest.raises(error) as excinfo:
        obj(data, rate)
    assert str(excinfo.value).startswith(match), str(excinfo.value)
    if isinstance(data, pd.DataFrame):
        pd.testing.assert_frame_equal(data, before)
    else:
        np.testing.assert_array_equal(data, before)
    # The stream did not move: the next good call is a fresh object's first call.
    if getattr(obj, "_drivers", None) is not None or getattr(obj, "_weights", None) is not None:
        return  # settings that do not fit this table: no good call to compare
    np.testing.assert_array_equal(np.isnan(obj(TABLE, 0.1)), np.isnan(make()(TABLE, 0.1)))


@pytest.mark.parametrize("name", MAKERS)
def test_a_seed_gives_the_same_holes_and_each_call_continues_the_stream(name):
    make = MAKERS[name]
    first, again = make(11), make(11)
    a, b = first(TABLE, 0.2), again(TABLE, 0.2)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    assert not np.array_equal(np.isnan(first(TABLE, 0.2)), np.isnan(a))  # the stream moved on
    assert not np.array_equal(np.isnan(make(12)(TABLE, 0.2)), np.isnan(a))


@pytest.mark.parametrize("name", MAKERS)
def test_arrays_of_every_layout_and_frames_get_the_same_holes_and_stay_unchanged(name):
    make = MAKERS[name]
    expected = np.isnan(make(3)(TABLE, 0.2))
    for data in (np.asfortranarray(TABLE), TABLE[:, ::-1][:, ::-1], FRAME, (TABLE * 1000).astype(np.int64)):
        before = data.copy()
        result = make(3)(data, 0.2)
        if isinstance(data, pd.DataFrame):
            pd.testing.assert_frame_equal(data, before)
            assert list(result.columns) == list(data.columns) and result.index.equals(data.index)
            result = result.to_numpy()
        else:
            np.testing.assert_array_equal(data, before)
        if np.asarray(data).dtype != np.int64:  # integers scaled by 1000 round their values
            assert result.dtype == np.float64
            np.testing.assert_array_equal(np.isnan(result), expected)
        else:  # as every generator returns an integer array: its values, NaN in the holes
            result = result.astype(np.float64)
        np.testing.assert_array_equal(result[~np.isnan(result)], np.asarray(data, dtype=float)[~np.isnan(result)])


@pytest.mark.parametrize("name", EXACT)
def test_exact_counts_and_cells_missing_before_are_never_chosen(name):
    table = TABLE.copy()
    table[::9, :] = NAN
    obj = EXACT[name](4)
    result = obj(table, 0.2)
    new = np.isnan(result) & ~np.isnan(table)
    counts = new.sum(axis=0)
    expected = math.ceil(0.2 * 400)
    if name == "LogisticMAR":  # the drivers keep every cell
        assert sorted(set(counts.tolist())) == [0, expected]
    else:
        assert counts.tolist() == [expected] * 5


def test_logistic_mar_drivers_stay_whole_and_drive_the_holes():
    table = np.random.default_rng(1).normal(size=(20000, 3))
    result = LogisticMAR(drivers=[0], weights=[[1.0, -1.0]], strength=3.0, random_seed=2)(table, 0.3)
    holes = np.isnan(result)
    assert not holes[:, 0].any()
    assert abs(holes[:, 1].mean() - 0.3) < 0.02 and abs(holes[:, 2].mean() - 0.3) < 0.02
    driver = table[:, 0]
    assert driver[holes[:, 1]].mean() - driver[~holes[:, 1]].mean() > 1.0   # high driver values blank column 1
    assert driver[holes[:, 2]].mean() - driver[~holes[:, 2]].mean() < -1.0  # low ones column 2


def test_quantile_holes_lie_beyond_the_cut():
    table = np.random.default_rng(2).normal(size=(10000, 2))
    result = QuantileMNAR(0.25, cut="upper", random_seed=3)(table, 0.2)
    for j in range(2):
        cut = np.sort(table[:, j])[-2500]
        assert (table[np.isnan(result[:, j]), j] >= cut).all()
        assert abs(np.isnan(result[:, j]).mean() - 0.2) < 0.02


def test_repr_shows_the_parameters():
    assert repr(LogisticMAR()) == "LogisticMAR(obs_share=0.3, strength=1, exact=False)"
    assert (repr(LogisticMNAR(0.5, drivers=["a"], weights=[[1, 2]], strength=2.5, exact=True))
            == "LogisticMNAR(obs_share=0.5, strength=2.5, exact=True, drivers=['a'], weights=[[1.0, 2.0]])")
    assert repr(SelfMaskedMNAR(weights=[1, -1])) == "SelfMaskedMNAR(strength=1, exact=False, weights=[1.0, -1.0])"
    assert repr(QuantileMNAR(0.1, cut="lower", share=0.5)) == "QuantileMNAR(q=0.1, cut='lower', share=0.5, exact=False)"


def test_the_documentation_states_the_decisions():
    for cls in (LogisticMAR, LogisticMNAR, SelfMaskedMNAR):
        doc = " ".join(cls.__doc__.split())
        for phrase in ("population standard deviation", "counts as the column's mean", "Pareto order sampling",
                       "100 steps", "Share of the table", "one 32-bit number per row"):
            assert phrase in doc, (cls.__name__, phrase)
    doc = " ".join(QuantileMNAR.__doc__.split())
    assert "missing_rate / q" in doc and "the later row ranks higher" in doc
    assert all(name in gapkit.__all__ for name in ("LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR"))


CHILD = """
import hashlib, numpy as np, gapkit
table = np.random.default_rng(5).normal(size=(70000, 4))
table[::13, 1] = np.nan
digest = hashlib.sha256()
for make in (lambda: gapkit.LogisticMNAR(random_seed=1, exact=True), lambda: gapkit.LogisticMAR(random_seed=1),
             lambda: gapkit.SelfMaskedMNAR(random_seed=1), lambda: gapkit.QuantileMNAR(0.5, cut="both", random_seed=1)):
    digest.update(np.packbits(np.isnan(make()(table, 0.3))).tobytes())
print(digest.hexdigest())
"""


def test_the_holes_do_not_depend_on_the_number_of_workers():
    runs = []
    for threads in ("1", "2", "3"):
        env = dict(os.environ, GAPFORGE_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout)
    assert runs[0] == runs[1] == runs[2]


def test_self_masking_takes_each_column_by_its_own_values_and_mnar_drivers_at_random():
    table = np.random.default_rng(3).normal(size=(20000, 2))
    holes = np.isnan(SelfMaskedMNAR(weights=[1.0, -1.0], strength=2.0, random_seed=4)(table, 0.25))
    assert abs(holes.mean() - 0.25) < 0.01
    assert table[holes[:, 0], 0].mean() > 0.8 and table[holes[:, 1], 1].mean() < -0.8
    table = np.random.default_rng(4).normal(size=(20000, 4))
    holes = np.isnan(LogisticMNAR(drivers=[0], strength=3.0, random_seed=5)(table, 0.2))
    driver = table[:, 0]
    assert abs(holes[:, 0].mean() - 0.2) < 0.01 and abs(driver[holes[:, 0]].mean() - driver.mean()) < 0.05
    assert all(abs(driver[holes[:, j]].mean() - driver[~holes[:, j]].mean()) > 0.5 for j in (1, 2, 3))


FRAME_KINDS = {
    "pandas": lambda frame: frame,
    "polars": lambda frame: pytest.importorskip("polars").from_pandas(frame),
    "pyarrow": lambda frame: pytest.importorskip("pyarrow").Table.from_pandas(frame, preserve_index=False),
}


def _missing(table) -> np.ndarray:
    """NaN or null, cell by cell."""
    return (table if isinstance(table, pd.DataFrame) else table.to_pandas()).isna().to_numpy()


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_every_table_kind_goes_through_amputate_with_named_drivers_outside_the_chosen_columns(kind):
    data = FRAME_KINDS[kind](FRAME)
    make = lambda: LogisticMAR(drivers=["a"], weights=[[1.0, -2.0]], exact=True, random_seed=6)  # noqa: E731
    holed, mask, report = gapkit.amputate(data, make(), 0.25, columns=["c", "e"], return_mask=True,
                                          return_report=True)
    mask = mask.to_pandas() if hasattr(mask, "to_pandas") else mask
    assert list(mask.columns) == list("abcde")
    assert mask.sum().tolist() == [0, 0, 100, 0, 100] and (_missing(holed) == mask.to_numpy()).all()
    assert report.drivers == ("a",) and report.rate == 0.25 and report.share == 0.25
    assert [c.logit.role for c in report] == ["driven", "driven"]
    assert [c.logit.weights for c in report] == [{"a": 1.0}, {"a": -2.0}]
    assert all(np.isfinite(c.logit.intercept) and c.logit.eligible == 400 for c in report)
    # The generator's own call on the whole table: the same holes as amputate with no columns.
    direct = FRAME_KINDS[kind](FRAME)
    make = lambda: LogisticMNAR(drivers=["a", "d"], random_seed=6)  # noqa: E731
    np.testing.assert_array_equal(_missing(make()(direct, 0.2)), _missing(gapkit.amputate(direct, make(), 0.2)))


def test_a_rate_per_column_and_the_report_of_quantile_censoring():
    holed, report = gapkit.amputate(FRAME, QuantileMNAR(0.4, cut="lower", exact=True, random_seed=7),
                                    {"b": 0.1, "d": 0.3}, return_report=True)
    assert holed.isna().sum().tolist() == [0, 40, 0, 120, 0]
    for column in ("b", "d"):
        entry = report[column].logit
        assert entry.role == "beyond cut" and entry.eligible == 160 and math.isnan(entry.high)
        assert (FRAME.loc[holed[column].isna(), column] <= entry.low).all()
    assert report.share == pytest.approx(160 / 800)
    assert "beyond cut" in repr(report)


@pytest.mark.parametrize("name, options", [
    ("LogisticMAR", {"drivers": ["a"], "strength": 2.0}), ("LogisticMNAR", {}),
    ("SelfMaskedMNAR", {"exact": True}), ("QuantileMNAR", {"q": 0.5, "cut": "both"}),
])
def test_amputer_builds_each_generator_from_its_options(name, options):
    pytest.importorskip("sklearn")
    from gapkit import Amputer

    holed = Amputer(name, missing_rate=0.2, columns=["a", "b", "c"], options=options, random_state=8).fit_transform(FRAME)
    direct = gapkit.amputate(FRAME, getattr(gapkit, name)(**options, random_seed=8), 0.2, columns=["a", "b", "c"])
    pd.testing.assert_frame_equal(holed, direct)
    assert not holed[["d", "e"]].isna().any().any()
    with pytest.raises(ValueError, match="give the seed as random_state"):
        Amputer(name, options={"random_seed": 1}).fit(FRAME)
    with pytest.warns(UserWarning, match="MCAR does not use options: ignored"):
        Amputer("MCAR", options={"strength": 2.0}, random_state=0).fit_transform(FRAME)
