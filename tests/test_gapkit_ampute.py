"""gapkit.Ampute: construction and its refusals, the call on every kind of table (holes in the
patterns' columns only, exact counts, the input untouched, seeds), errors before any draw,
amputate's report with a row per pattern, the table of patterns and its picture, and Amputer.
(The procedure's statistics and the engine's agreement with its literal pass are engine tests.)"""
import inspect
import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import gapkit
from gapkit import Ampute, amputate

NAN = float("nan")


def table(rows=400, cols=4, seed=0, share=0.0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random(size=data.shape) < share] = NAN
    return data


def newly_missing(before, after):
    return np.asarray(pd.isna(after)) & ~np.asarray(pd.isna(before))


def rows_per_pattern(blanked, patterns):
    """How many rows lost exactly the present cells of each pattern (rows given a pattern)."""
    blanked = np.asarray(blanked)
    counts = []
    for pattern in patterns:
        missing = np.asarray(pattern) == 0
        counts.append(int((blanked.any(axis=1) & ~(blanked[:, ~missing].any(axis=1))
                           & (blanked[:, missing].any(axis=1))).sum()))
    return counts


# ---- the object ---------------------------------------------------------------------------------

def test_surface():
    assert "Ampute" in gapkit.__all__
    assert Ampute.__module__ == "gapkit" and Ampute.__name__ == "Ampute"
    assert str(inspect.signature(Ampute)) == ("(patterns=None, freqs=None, mechanism='MAR', weights=None, "
                                              "shape='right', *, by='rows', exact=False, random_seed=None)")
    for decision in ("largest remainders", "Efraimidis", "logistic", "|t|", "calling thread", "1e-6"):
        assert decision in Ampute.__doc__


@pytest.mark.parametrize("kwargs, text", [
    ({}, "Ampute()"),
    ({"random_seed": 4}, "Ampute()"),
    ({"patterns": [[0, 1, 1], [1, 0, 0]], "freqs": [0.25, 0.75], "mechanism": ["mar", "MNAR"],
      "weights": [[0, 1, -0.5], [1, 0, 0]], "shape": "Tail", "by": "cells", "exact": True},
     "Ampute(patterns=[[0, 1, 1], [1, 0, 0]], freqs=[0.25, 0.75], mechanism=['MAR', 'MNAR'], "
     "weights=[[0, 1, -0.5], [1, 0, 0]], shape='tail', by='cells', exact=True)"),
    ({"patterns": np.array([[True, False], [False, True]]), "mechanism": "mcar"},
     "Ampute(patterns=[[1, 0], [0, 1]], mechanism='MCAR')"),
])
def test_repr_shows_what_differs_from_the_defaults(kwargs, text):
    amp = Ampute(**kwargs)
    assert repr(amp) == text
    rebuilt = eval(text, {"Ampute": Ampute})  # the repr builds the same generator
    assert (rebuilt.patterns, rebuilt.freqs, rebuilt.mechanism, rebuilt.weights, rebuilt.shape, rebuilt.by,
            rebuilt.exact) == (amp.patterns, amp.freqs, amp.mechanism, amp.weights, amp.shape, amp.by, amp.exact)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"patterns": [[0, 1], [0, 1]]}, ValueError, "patterns 0 and 1 are the same"),
    ({"patterns": [[0, 0.5]]}, ValueError, "patterns must hold only 0 (missing) and 1 (observed)"),
    ({"patterns": [[1, 1], [0, 1]]}, ValueError, "pattern 0 has no 0: every pattern must blank a column"),
    ({"patterns": [[0, 0]]}, ValueError, "pattern 0 has no 1: every pattern must keep a column"),
    ({"patterns": [[0, 1], [1]]}, ValueError, "patterns must have rows of one length"),
    ({"patterns": []}, ValueError, "patterns must hold at least one pattern"),
    ({"patterns": "01"}, TypeError, "patterns must be a two-dimensional array"),
    ({"patterns": [[0, 1]], "freqs": [0.5, 0.5]}, ValueError, "freqs has 2 entries but there are 1 patterns"),
    ({"freqs": [0.7, -0.2, 0.5]}, ValueError, "freqs must be finite and at least 0; freqs[1] is -0.2"),
    ({"freqs": [0.5, NAN]}, ValueError, "freqs must be finite and at least 0; freqs[1] is NaN"),
    ({"freqs": [0.5, 0.49]}, ValueError, "freqs must sum to 1 (within 0.000001); they sum to 0.99"),
    ({"patterns": [[0, 1], [1, 0]], "weights": [[1, 1]]}, ValueError, "weights must have one row per pattern"),
    ({"patterns": [[0, 1], [1, 0]], "weights": [[1, 1], [1, math.inf]]}, ValueError,
     "weights must be finite; weights[1, 1] is inf"),
    ({"mechanism": "MAX"}, ValueError, "mechanism must be 'MCAR', 'MAR' or 'MNAR' (or one per pattern), not 'MAX'"),
    ({"mechanism": ["MAR", 1]}, TypeError, "mechanism must be a string or a sequence of strings"),
    ({"patterns": [[0, 1], [1, 0]], "mechanism": ["MAR"] * 3}, ValueError, "mechanism has 3 entries but there are 2"),
    ({"shape": "up"}, ValueError, "shape must be 'right', 'left', 'mid' or 'tail'"),
    ({"by": "columns"}, ValueError, "by must be 'rows' or 'cells', not 'columns'"),
    ({"random_seed": -1}, OverflowError, ""),
])
def test_construction_refuses_bad_parameters(kwargs, error, match):
    with pytest.raises(error, match=re.escape(match) if match else None):
        Ampute(**kwargs)


# ---- the call -----------------------------------------------------------------------------------

def test_default_patterns_blank_one_column_per_incomplete_row_and_count_exactly():
    data = table(1000, 4, seed=1)
    before = data.copy()
    holed = Ampute(exact=True, random_seed=3)(data, 0.3)
    assert np.array_equal(data, before)  # input untouched
    blanked = newly_missing(data, holed)
    assert blanked.sum(axis=1).max() == 1 and int(blanked.any(axis=1).sum()) == 300
    assert blanked.sum(axis=0).tolist() == [75, 75, 75, 75]
    assert np.array_equal(holed[~blanked], data[~blanked])


def test_patterns_freqs_and_cells():
    data = table(2000, 3, seed=2)
    patterns = [[0, 1, 1], [1, 0, 0]]
    amp = Ampute(patterns, freqs=[0.25, 0.75], exact=True, random_seed=5)
    blanked = newly_missing(data, amp(data, 0.4))
    assert rows_per_pattern(blanked, patterns) == [200, 600]
    # by cells: 0.25 x 1 + 0.75 x 2 = 1.75 cells per incomplete row; 0.35 of 6000 cells = 1200 rows
    cells = Ampute(patterns, freqs=[0.25, 0.75], by="cells", exact=True, random_seed=5)
    assert int(newly_missing(data, cells(data, 0.35)).any(axis=1).sum()) == 1200
    with pytest.raises(ValueError, match=r"missing_rate 0.6 of the cells cannot be met with by=\"cells\""):
        cells(data, 0.6)


def test_seeds_give_the_same_holes_and_each_call_continues_the_stream():
    data = table(500, 5, seed=3, share=0.05)
    a, b = Ampute(random_seed=9), Ampute(random_seed=9)
    first = a(data, 0.3)
    assert np.array_equal(first, b(data, 0.3), equal_nan=True)
    assert not np.array_equal(first, a(data, 0.3), equal_nan=True)


def test_errors_come_before_any_draw():
    data = table(50, 3, seed=4)
    amp, fresh = Ampute(random_seed=2), Ampute(random_seed=2)
    with pytest.raises(ValueError, match="missing_rate asks for 51 incomplete rows, but the table has only 50"):
        amp(data, 1.01)
    wide = Ampute([[0, 1]], random_seed=2)
    with pytest.raises(ValueError, match="patterns have 2 columns but the table has 3"):
        wide(data, 0.2)
    infinite = data.copy()
    infinite[3, 2] = math.inf
    with pytest.raises(ValueError, match="column 2 holds an infinite value"):
        amp(infinite, 0.2)
    with pytest.raises(ValueError, match="need at least two columns"):
        amp(data[:, :1], 0.2)
    assert np.array_equal(amp(data, 0.2), fresh(data, 0.2), equal_nan=True)


def test_cells_already_missing_are_never_counted_and_short_groups_warn():
    data = table(200, 2, seed=5)
    data[::2, 1] = NAN
    amp = Ampute([[1, 0]], exact=True, random_seed=1)
    with pytest.warns(UserWarning, match="pattern 0 was asked for 200 rows but only 100 rows"):
        holed = amp(data, 1.0)
    assert newly_missing(data, holed).sum() == 100


def test_pandas_frames_keep_their_labels():
    data = pd.DataFrame(table(100, 3, seed=6), columns=["a", "b", "c"], index=range(10, 110))
    holed = Ampute(random_seed=1)(data, 0.3)
    assert list(holed.columns) == ["a", "b", "c"] and list(holed.index) == list(range(10, 110))
    assert np.array_equal(holed.to_numpy(), Ampute(random_seed=1)(data.to_numpy(), 0.3), equal_nan=True)


@pytest.mark.parametrize("library", ["polars", "pyarrow"])
def test_polars_and_pyarrow_tables_get_the_holes_of_an_array(library):
    module = pytest.importorskip(library)
    values = table(300, 3, seed=7)
    columns = {name: values[:, i] for i, name in enumerate("xyz")}
    data = module.DataFrame(columns) if library == "polars" else module.table(columns)
    holed = Ampute([[0, 1, 1], [1, 0, 0]], random_seed=4)(data, 0.4)
    assert type(holed) is type(data)
    expected = np.isnan(Ampute([[0, 1, 1], [1, 0, 0]], random_seed=4)(values, 0.4))
    nulls = np.column_stack([np.asarray(holed[name].is_null() if library == "polars" else holed[name].is_null())
                             for name in "xyz"])
    assert np.array_equal(nulls, expected)


# ---- amputate and its report --------------------------------------------------------------------

def test_amputate_on_chosen_columns_reports_each_pattern():
    data = pd.DataFrame(table(1000, 4, seed=8), columns=["a", "b", "c", "d"])
    amp = Ampute([[0, 1, 1], [1, 0, 0]], freqs=[0.5, 0.5], mechanism=["MAR", "MCAR"], shape="mid",
                 exact=True, random_seed=3)
    holed, mask, report = amputate(data, amp, 0.2, columns=["b", "c", "d"], return_mask=True, return_report=True)
    assert not mask["a"].any() and holed["a"].equals(data["a"])
    assert [entry.blanked for entry in report] == [100, 100, 100]
    first, second = report.patterns
    assert (first.pattern, first.mechanism, first.shape, first.rows, first.freq) == ({"b": 0, "c": 1, "d": 1},
                                                                                    "MAR", "mid", 100, 0.5)
    assert (second.pattern, second.mechanism, second.rows) == ({"b": 1, "c": 0, "d": 0}, "MCAR", 100)
    assert first.candidates == 500 and first.asked == 100 and math.isfinite(first.shift)
    assert "MAR" in repr(report) and "shift" in repr(report)


def test_amputate_refuses_a_rate_per_column():
    with pytest.raises(TypeError, match="Ampute takes one missing_rate"):
        amputate(table(20, 3), Ampute(), {0: 0.1, 1: 0.2})


# ---- the patterns' table and picture ------------------------------------------------------------

def test_pattern_table_has_the_format_plot_patterns_draws():
    amp = Ampute([[0, 1, 1], [1, 0, 0]], freqs=[0.25, 0.75])
    frame = amp.pattern_table(["a", "b", "c"])
    assert list(frame.columns) == ["a", "b", "c", "freq"]
    assert frame[["a", "b", "c"]].to_numpy().tolist() == [[0, 1, 1], [1, 0, 0]]
    assert frame["freq"].tolist() == [0.25, 0.75] and frame["a"].dtype == np.int64
    defaults = Ampute().pattern_table(3)
    assert defaults.to_numpy().tolist() == [[0, 1, 1, 1 / 3], [1, 0, 1, 1 / 3], [1, 1, 0, 1 / 3]]
    with pytest.raises(ValueError, match="default patterns"):
        Ampute().pattern_table()
    with pytest.raises(ValueError, match="the patterns have 3 columns, not 2"):
        amp.pattern_table(2)
    plot_patterns = getattr(gapkit, "plot_patterns", None)
    if plot_patterns is not None:
        pytest.importorskip("matplotlib")
        import matplotlib
        matplotlib.use("Agg")
        ax = plot_patterns(frame)
        assert [label.get_text() for label in ax.get_yticklabels()] == ["0.25", "0.75"]


# ---- Amputer ------------------------------------------------------------------------------------

def test_amputer_builds_an_ampute_from_its_parameters():
    pytest.importorskip("sklearn")
    from sklearn.base import clone

    from gapkit import Amputer

    data = table(300, 3, seed=9)
    options = {"patterns": [[0, 1, 1], [1, 0, 0]], "freqs": [0.4, 0.6], "shape": "tail", "exact": True}
    amputer = Amputer("Ampute", missing_rate=0.3, ampute=options, random_state=5)
    holed = clone(amputer).fit_transform(data)
    expected = amputate(data, Ampute(**options, random_seed=5), 0.3)
    assert np.array_equal(holed, expected, equal_nan=True)
    assert int(newly_missing(data, holed).any(axis=1).sum()) == 90
    with pytest.raises(TypeError, match="Ampute takes one missing_rate"):
        Amputer("Ampute", missing_rate={0: 0.2}).fit_transform(data)
    with pytest.raises(ValueError, match="give the seed as random_state"):
        Amputer("Ampute", ampute={"random_seed": 1}).fit(data)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="MCAR does not use ampute: ignored"):
            Amputer("MCAR", ampute=options).fit(data)


def test_docstring_examples_run():
    import doctest

    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder().find(Ampute, "Ampute", globs={}):
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.failed == 0 and results.attempted >= 4
