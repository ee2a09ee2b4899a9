"""MAR and MNAR end to end: exact cells on small tables, counts, protected cells, reproducibility,
bounded failures and the object staying usable."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

from gapforge import MAR, MNAR

FOUR_ROWS = np.array([[1.0, 10.0], [2.0, 40.0], [3.0, 30.0], [4.0, 20.0]])


@pytest.mark.parametrize("mode, if_a, if_b", [
    ("max", [1, 2], [3, 2]),
    ("min", [0, 3], [0, 1]),
])
def test_mar_four_rows(mode, if_a, if_b):
    seen = set()
    for seed in range(40):
        out = MAR(mode=mode, random_seed=seed)(FOUR_ROWS, 0.25)
        holes = np.argwhere(np.isnan(out))
        assert len(holes) == 2
        column = holes[0, 1]
        assert (holes[:, 1] == column).all()
        assert sorted(holes[:, 0]) == sorted(if_a if column == 0 else if_b)
        seen.add(column)
    assert seen == {0, 1}


@pytest.mark.parametrize("make", [
    lambda s: MAR(mode="gm", variance=0.3, random_seed=s),
    lambda s: MAR(mode="max", random_seed=s),
    lambda s: MAR(mode="min", random_seed=s),
    lambda s: MNAR(mode="gm", variance=0.3, random_seed=s),
    lambda s: MNAR(mode="max", random_seed=s),
    lambda s: MNAR(mode="min", random_seed=s),
    lambda s: MNAR(mode="block", random_seed=s),
])
@pytest.mark.parametrize("rate", [0.0, 0.045, 0.3])
def test_exact_counts(make, rate):
    data = np.random.default_rng(3).normal(size=(100, 3))
    out = make(11)(data, rate)
    assert np.isnan(out).sum() == int(np.ceil(rate * data.size))
    np.testing.assert_array_equal(out[~np.isnan(out)], data[~np.isnan(out)])


def test_mnar_leaves_one_cell_per_row():
    data = np.random.default_rng(4).normal(size=(60, 4))
    for mode in ("gm", "max", "min", "blob"):
        out = MNAR(mode=mode, max_missing_per_column=1.0, random_seed=2)(data, 0.75)
        assert (~np.isnan(out)).sum(axis=1).min() >= 1, mode


def test_block_keeps_one_whole_column():
    data = np.random.default_rng(5).normal(size=(30, 6))
    for seed in range(10):
        out = MNAR(mode="block", random_seed=seed)(data, 0.4)
        assert (~np.isnan(out)).all(axis=0).any()


@pytest.mark.parametrize("make", [
    lambda: MNAR(mode="max", random_seed=1),
    lambda: MNAR(mode="gm", variance=0.5, random_seed=1),
    lambda: MNAR(mode="block", random_seed=1),
    lambda: MNAR(mode="blob", random_seed=1),
    lambda: MAR(mode="min", random_seed=1),
    lambda: MAR(mode="gm", variance=0.5, random_seed=1),
])
def test_same_seed_same_result_and_stream_continues(make):
    data = np.random.default_rng(6).normal(size=(80, 5))
    a, b = make(), make()
    first = a(data, 0.2)
    np.testing.assert_array_equal(first, b(data, 0.2))
    second = a(data, 0.2)
    assert not np.array_equal(np.isnan(first), np.isnan(second))
    np.testing.assert_array_equal(second, b(data, 0.2))


def test_results_do_not_depend_on_worker_count():
    script = textwrap.dedent("""
        import hashlib, numpy as np
        from gapforge import MAR, MNAR
        data = np.random.default_rng(8).normal(size=(3000, 12))
        holed = data.copy()
        holed[::17, 3] = np.nan  # value-driven modes without Gaussians also run on missing cells
        h = hashlib.sha256()
        for g, table in ((MNAR(mode="max", random_seed=1), holed), (MNAR(mode="min", random_seed=2), holed),
                         (MNAR(mode="gm", variance=0.2, random_seed=3), data),
                         (MNAR(mode="block", random_seed=4), holed),
                         (MNAR(mode="blob", n_blobs=5, random_seed=5), holed),
                         (MAR(mode="max", random_seed=6), holed),
                         (MAR(mode="gm", variance=0.2, random_seed=7), data)):
            h.update(g(table, 0.25).tobytes())
        print(h.hexdigest())
    """)
    digests = set()
    for threads in ("1", "2", "3", ""):
        env = dict(os.environ, GAPFORGE_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        digests.add(done.stdout.strip())
    assert len(digests) == 1


UNREACHABLE = "The missing rate cannot be reached"


@pytest.mark.parametrize("make, data, rate, exc, text", [
    (lambda: MNAR(mode="max", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, UNREACHABLE),
    (lambda: MNAR(mode="min", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, UNREACHABLE),
    (lambda: MNAR(mode="gm", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, UNREACHABLE),
    (lambda: MNAR(mode="block", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, UNREACHABLE),
    (lambda: MNAR(mode="blob", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, UNREACHABLE),
    (lambda: MNAR(mode="blob", n_blobs=0, random_seed=1), np.ones((4, 3)), 0.2,
     ValueError, "n_blobs must be at least 1"),
    (lambda: MAR(mode="max", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, "After 500000 iterations the desired amount of missing_rate has not been reached "
                   "stopping now!"),
    (lambda: MAR(mode="gm", max_missing_per_column=2.0, random_seed=1), np.ones((4, 3)), 0.9,
     RuntimeError, "After 500000 iterations"),
])
def test_unreachable_targets_fail_and_the_object_stays_usable(make, data, rate, exc, text):
    generator = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exc, match=text):
            generator(data, rate)
    assert np.isnan(generator(data, 0.0)).sum() == 0


LIMIT = "^After 500000 iterations the desired amount of missing_rate has not been reached stopping now!"


@pytest.mark.parametrize("mode, table, share, rate, says", [
    # 560000 cells from one target column, one per pass: known from the counts, before any pass.
    ("max", np.random.default_rng(0).random((700000, 2)), 0.8, 0.4,
     "spread over 1 target column, take at least 560000 passes on this table, more than the limit of 500000"),
    ("gm", np.random.default_rng(0).random((700000, 2)), 0.8, 0.4,
     "spread over 1 target column, take at least 560000 passes on this table, more than the limit of 500000"),
    # The targets hold fewer cells than asked: the passes stall, however many are made.
    ("max", np.ones((4, 3)), 2.0, 0.9, "stop blanking after 8 of the 11 cells"),
], ids=["max-tall", "gm-tall", "max-targets-run-out"])
def test_iteration_limit_carries_a_note_on_why_and_what_changes_it(mode, table, share, rate, says):
    generator = MAR(mode=mode, max_missing_per_column=share, random_seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match=LIMIT) as info:
            generator(table, rate)
    assert str(info.value) == LIMIT[1:]  # the message itself is unchanged
    (note,) = info.value.__notes__
    assert says in note, note
    assert "A smaller max_missing_per_column spreads the cells over more target columns" in note


def test_warning_that_raises_is_an_internal_failure_and_the_object_works_next():
    generator = MNAR(mode="max", random_seed=1)
    data = np.random.default_rng(0).normal(size=(10, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(BaseException, match="^Something went wrong..") as info:
            generator(data, 0.9)
    assert not isinstance(info.value, Exception)
    assert np.isnan(generator(data, 0.1)).sum() == 4


@pytest.mark.parametrize("shape, share, rate, warned, count", [
    ((10, 4), 0.8, 0.7, "0.6000000000000001", 25),  # ceil(0.6000000000000001 * 40)
    ((10, 4), 0.8, 0.6000000000000001, None, 25),
    ((10, 4), 0.8, float("nan"), None, 0),
    ((10, 4), 0.8, -1.0, None, 0),
    # A rate above the cap asks for what the cap allows, worked out exactly: the rounded cap times
    # the cells is 6.000000000000001 on 3 x 3 at share 1.0, whose ceiling 7 is one cell too many.
    ((3, 3), 1.0, 0.7, "0.6666666666666667", 6),
    ((3, 3), 1.0, 1.0, "0.6666666666666667", 6),
    ((5, 7), 1.0, 1.0, "0.8571428571428572", 30),
    ((3, 3), 0.5, 0.9, "0.33333333333333337", 3),
    ((7, 3), 0.7, 0.9, "0.4666666666666667", 10),  # ceil(9.8): the exact product agrees
])
def test_rate_cap_warning(shape, share, rate, warned, count):
    data = np.random.default_rng(0).normal(size=shape)
    for cls in (MAR, MNAR):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = cls(mode="max", max_missing_per_column=share, random_seed=3)(data, rate)
        messages = [str(w.message) for w in caught]
        if warned is None:
            assert messages == []
        else:
            assert messages == ["Warning: Missing rate too high to ensure MAR properties! "
                                "Maximum missing rate: " + warned]
        assert np.isnan(out).sum() == count


@pytest.mark.parametrize("cls", [MAR, MNAR])
def test_rate_one_at_share_one_blanks_all_but_one_cell_per_row(cls):
    """At share 1.0 the cap allows rows x (columns - 1) cells, exactly what a complete table can
    give (every MNAR row keeps a protected cell; MAR has columns - 1 targets). Asking for more
    used to fail on 50 of these 273 shapes."""
    for rows in range(1, 22):
        for cols in range(1, 14):
            data = np.random.default_rng(rows * 100 + cols).normal(size=(rows, cols))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                out = cls(mode="max", max_missing_per_column=1.0, random_seed=0)(data, 1.0)
            assert np.isnan(out).sum() == rows * (cols - 1), (rows, cols)


@pytest.mark.parametrize("make, text", [
    (lambda: MNAR(mode="gm", variance=float("nan"), random_seed=1), "Sample is nan"),
    (lambda: MAR(mode="gm", variance=float("nan"), random_seed=1), "Sample is nan"),
    (lambda: MAR(random_seed=1), "Failed to calculate pearson_correlation: EmptyInput"),
])
def test_internal_failures(make, text):
    data = np.random.default_rng(0).normal(size=(10, 4)) if "Sample" in text else np.empty((0, 3))
    generator = make()
    with pytest.raises(BaseException, match=text) as info:
        generator(data, 0.2)
    assert not isinstance(info.value, Exception)


def test_dataframe_in_dataframe_out():
    frame = pd.DataFrame({"x": np.arange(20.0), "y": list("ab" * 10), 3: np.arange(20.0) * 2},
                         index=np.arange(20) + 100)
    frame.columns = ["x", "y", "z"]
    out = MNAR(mode="max", random_seed=1)(frame, 0.2)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["x", "y", "z"]
    assert list(out.index) == list(range(20))
    assert out["y"].dtype == object
    assert out.isna().sum().sum() == 12
    assert frame.notna().all().all()  # the caller's table is unchanged
