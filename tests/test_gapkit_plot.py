"""gapkit.plot_mask: the colour of every cell says blanked, present or missing before; tables of
every kind; wrong masks refused; matplotlib missing named as the extra to install. plot_patterns:
the pattern matrix, its counts or frequencies and the missing cells per column."""
import math
import re
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402

from gapkit import MCAR, amputate, patterns, plot_mask, plot_patterns  # noqa: E402
from gapkit._plot import BLANKED, MISSING_BEFORE, PRESENT  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def cell_colours(ax):
    """The drawn colour of each cell, back in the table's rows x columns layout."""
    image = ax.images[0]
    return image.to_rgba(image.get_array()).transpose(1, 0, 2)


def is_colour(colours, name):
    return np.all(np.isclose(colours, to_rgba(name)), axis=-1)


@pytest.fixture
def data():
    values = np.random.default_rng(1).normal(size=(30, 4))
    values[[0, 5, 9], 2] = np.nan  # missing before any call
    return values


def test_blanked_cells_are_red_and_the_others_blue(data):
    _, mask = amputate(data, MCAR(random_seed=3), 0.25, return_mask=True)
    colours = cell_colours(plot_mask(mask))
    assert np.array_equal(is_colour(colours, BLANKED), mask)
    assert np.array_equal(is_colour(colours, PRESENT), ~mask)


def test_with_the_data_present_cells_are_shaded_and_old_holes_grey(data):
    _, mask = amputate(data, MCAR(random_seed=3), 0.25, return_mask=True)
    colours = cell_colours(plot_mask(mask, data))
    assert np.array_equal(is_colour(colours, BLANKED), mask)
    assert np.array_equal(is_colour(colours, MISSING_BEFORE), np.isnan(data))
    present = ~mask & ~np.isnan(data)
    column = 0
    order = np.argsort(data[present[:, column], column])
    shades = colours[present[:, column], column][order]
    # Larger values are darker: the sum of the colour channels falls as the values rise.
    assert np.all(np.diff(shades[:, :3].sum(axis=1)) <= 1e-12)


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_tables_of_each_kind_label_the_columns(kind, data):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(data, columns=["w", "x", "y", "z"])
    if kind == "pandas":
        table = frame
    else:
        pl = pytest.importorskip("polars")
        table = pl.from_pandas(frame)
        if kind == "pyarrow":
            pytest.importorskip("pyarrow")
            table = table.to_arrow()
    holed, mask = amputate(table, MCAR(random_seed=2), 0.2, return_mask=True)
    ax = plot_mask(mask, table, title="custom")
    assert [t.get_text() for t in ax.get_yticklabels()] == ["w", "x", "y", "z"]
    assert ax.get_title(loc="left") == "custom"
    if kind == "pyarrow":
        expected = np.column_stack([column.to_numpy(zero_copy_only=False) for column in mask.columns])
    else:
        expected = np.asarray(mask.to_numpy(), dtype=bool)
    assert np.array_equal(is_colour(cell_colours(ax), BLANKED), expected)


def test_draws_into_a_given_axes_and_counts_in_the_title():
    fig, ax = plt.subplots()
    mask = np.zeros((10, 3), dtype=bool)
    mask[2:5, 1] = True
    assert plot_mask(mask, ax=ax, column_labels=["p", "q", "r"]) is ax
    assert ax.get_title(loc="left") == "3 of 30 cells blanked"
    assert [t.get_text() for t in ax.get_yticklabels()] == ["p", "q", "r"]


@pytest.mark.parametrize("mask, data, kwargs, error, words", [
    (np.zeros((4, 2)), None, {}, TypeError, "mask must hold booleans"),
    (np.zeros(4, dtype=bool), None, {}, ValueError, "mask must be two-dimensional"),
    (np.zeros((4, 2), dtype=bool), np.zeros((4, 3)), {}, ValueError, "data has shape (4, 3), the mask (4, 2)"),
    (np.zeros((4, 2), dtype=bool), None, {"column_labels": ["a"]}, ValueError, "column_labels has 1 labels for 2 columns"),
    ([[True, False]], None, {}, TypeError, "mask must be a NumPy array or a pandas, polars or pyarrow table, not 'list'"),
])
def test_wrong_masks_are_refused(mask, data, kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        plot_mask(mask, data, **kwargs)


def test_missing_matplotlib_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=re.escape('pip install "gapforge[plot]"')):
        plot_mask(np.zeros((3, 2), dtype=bool))


def test_docstring_examples_run():
    import doctest

    import gapkit._plot

    result = doctest.testmod(gapkit._plot)
    assert result.attempted > 0 and result.failed == 0


def test_a_tall_mask_is_drawn_at_the_resolution_of_the_axes():
    """Rows beyond what the axes' pixels can show are drawn in bins, each the colour of most of its
    cells: the image never holds the whole table."""
    rows = 200_000
    mask = np.zeros((rows, 3), dtype=bool)
    mask[: rows // 2, 0] = True  # the first half of column 0
    mask[::3, 1] = True  # a third of column 1: a minority in every bin
    mask[:, 2] = True
    data = np.ones((rows, 3))
    data[rows // 2:, 2] = np.nan  # half of column 2 missing before (and blanked: the mask wins)
    ax = plot_mask(mask, data)
    image = ax.images[0].get_array()
    width = ax.get_window_extent().width
    assert image.shape[0] == 3 and image.shape[1] <= 2 * math.ceil(width) < rows
    colours = cell_colours(ax)
    bins = colours.shape[0]
    assert is_colour(colours[: bins // 2 - 1, 0], BLANKED).all()
    assert not is_colour(colours[bins // 2 + 1:, 0], BLANKED).any()
    assert not is_colour(colours[:, 1], BLANKED).any()
    assert is_colour(colours[:, 2], BLANKED).all()
    assert ax.get_title(loc="left") == f"{rows // 2 + math.ceil(rows / 3) + rows} of {3 * rows} cells blanked"
    assert ax.get_xlim() == (-0.5, rows - 0.5)  # the axis still counts rows


# --- plot_patterns: the table of missingness patterns -------------------------------------------

def drawn_labels(axis):
    return [t.get_text() for t in axis.get_ticklabels()]


def side_texts(ax, gid):
    return [t.get_text() for t in ax.texts if t.get_gid() == gid]


def test_plot_patterns_draws_the_matrix_with_counts_and_missing_per_column():
    pd = pytest.importorskip("pandas")
    table = pd.DataFrame([[1, 1, 1, 5], [1, 0, 1, 3], [0, 0, 1, 2]], columns=["a", "b", "c", "count"])
    ax = plot_patterns(table)
    image = ax.images[0]
    colours = image.to_rgba(image.get_array())
    cells = table[["a", "b", "c"]].to_numpy().astype(bool)
    assert np.all(np.isclose(colours[cells], to_rgba(PRESENT)))
    assert np.all(np.isclose(colours[~cells], to_rgba(BLANKED)))
    assert drawn_labels(ax.yaxis) == ["5", "3", "2"]
    assert drawn_labels(ax.xaxis) == ["a", "b", "c"]
    assert side_texts(ax, "missing columns per pattern") == ["0", "1", "2"]
    assert side_texts(ax, "missing per column") == ["2", "5", "0"]
    assert ax.get_title() == "3 patterns in 10 rows"


def test_plot_patterns_takes_frequencies():
    pd = pytest.importorskip("pandas")
    table = pd.DataFrame({"a": [1, 0, 1], "b": [0, 1, 1], "freq": [0.5, 0.25, 0.25]})
    ax = plot_patterns(table, title="three patterns")
    assert drawn_labels(ax.yaxis) == ["0.5", "0.25", "0.25"]
    assert side_texts(ax, "missing per column") == ["0.25", "0.5"]
    assert ax.get_title() == "three patterns"


def test_plot_patterns_draws_what_patterns_returns():
    pytest.importorskip("pandas")
    holed = MCAR(random_seed=4)(np.random.default_rng(4).normal(size=(100, 4)), 0.2)
    table = patterns(holed)
    ax = plot_patterns(table)
    assert drawn_labels(ax.yaxis) == [str(c) for c in table["count"]]


@pytest.mark.parametrize("columns, message", [
    ({"a": [1, 0]}, "exactly one column 'count'"),
    ({"a": [1, 0], "count": [1, 1], "freq": [0.5, 0.5]}, "exactly one column"),
    ({"a": [1, 2], "count": [1, 1]}, "must be 1 .observed. or 0"),
    ({"a": [1, 0], "count": [1, -1]}, "at least 0"),
    ({"count": [1, 1]}, "no pattern columns"),
])
def test_plot_patterns_refuses_tables_that_are_not_pattern_tables(columns, message):
    table = pytest.importorskip("pandas").DataFrame(columns)
    with pytest.raises(ValueError, match=message):
        plot_patterns(table)
    with pytest.raises(TypeError, match="pandas DataFrame"):
        plot_patterns(table.to_numpy())
