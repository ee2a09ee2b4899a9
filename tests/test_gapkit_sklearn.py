"""gapkit.Amputer as a scikit-learn transformer: the estimator checks, pipelines under set_output,
clone, pickling and process pools, the columns it was fitted on, and its parameters."""
import copy
import math
import pickle
import re
import subprocess
import sys
import textwrap
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

from gapforge import MAR, MNAR  # noqa: E402
from gapkit import MCAR, Amputer, amputate  # noqa: E402

# The checks that cannot hold for a transformer that blanks a share of the table it is given; the
# class docstring lists them with the same reasons.
EXPECTED_FAILED_CHECKS = {
    "check_methods_subset_invariance":
        "the cells to blank are counted and chosen over the whole table passed",
    "check_methods_sample_order_invariance":
        "shuffled rows move the values under the generator's draws",
}


@pytest.fixture
def frame():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    return pd.DataFrame(rng.normal(size=(50, 4)), columns=["a", "b", "c", "d"],
                        index=[f"row{i}" for i in range(50)])


@pytest.mark.parametrize("amputer", [
    Amputer(),
    Amputer("MAR"),
    Amputer("MNAR", mode="gm", variance=0.1),
    Amputer("MNAR", mode="max"),
    Amputer("MNAR", mode="blob", n_blobs=1),
], ids=repr)
def test_passes_the_estimator_checks(amputer):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sklearn.exceptions.SkipTestWarning)
        results = check_estimator(amputer, on_fail=None, on_skip=None)
    failed = {r["check_name"] for r in results if r["status"] == "failed"}
    assert failed <= set(EXPECTED_FAILED_CHECKS)


@pytest.mark.parametrize("mechanism", ["MAR", "MNAR"])
@pytest.mark.parametrize("make", [
    lambda: np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, 5.0], [6.0, 7.0]]),
    lambda: np.array([[1.0, 2.0], [np.inf, 3.0], [4.0, 5.0], [6.0, 7.0]]),
    lambda: np.array([["a", 2.0], ["nan", 3.0], ["b", 5.0], ["c", 7.0]], dtype=object),
    lambda: pytest.importorskip("pandas").DataFrame({"x": [1.0, None, 4.0, 6.0], "y": [2.0, 3.0, 5.0, 7.0]}),
    lambda: pytest.importorskip("polars").DataFrame({"x": [1.0, None, 4.0, 6.0], "y": [2.0, 3.0, 5.0, 7.0]}),
], ids=["nan", "inf", "text", "pandas", "polars"])
@pytest.mark.filterwarnings("ignore:X has feature names")
def test_gm_refuses_missing_cells_with_a_value_error(mechanism, make):
    """GM's Gaussians need finite values; the generators would stop with InternalFailure, which
    derives from BaseException and would take a whole search down."""
    amputer = Amputer(mechanism, random_state=0)
    with pytest.raises(ValueError, match="mode GM: the table holds NaN or inf"):
        amputer.fit(make())
    with pytest.raises(ValueError, match="mode GM: the table holds NaN or inf"):
        Amputer(mechanism, random_state=0).fit(np.ones((4, 2))).transform(make())


def test_docstring_lists_the_checks_that_cannot_hold():
    for check in EXPECTED_FAILED_CHECKS:
        assert check in Amputer.__doc__


@pytest.mark.parametrize("container", ["pandas", "polars"])
@pytest.mark.parametrize("mechanism, extra", [
    ("MCAR", {}),
    ("MNAR", {"mode": "max"}),
    ("MAR", {"mode": "min", "max_missing_per_column": 0.4}),
])
def test_pipeline_before_an_imputer_under_set_output(frame, container, mechanism, extra):
    pytest.importorskip(container)
    pipeline = make_pipeline(Amputer(mechanism, missing_rate=0.2, random_state=0, **extra),
                             SimpleImputer()).set_output(transform=container)
    filled = pipeline.fit_transform(frame)
    holed = pipeline[0].set_output(transform=container).transform(frame)
    if container == "pandas":
        assert type(filled).__name__ == "DataFrame" and type(filled).__module__.startswith("pandas")
        assert list(filled.index) == list(frame.index)
        blanked = holed.isna().to_numpy()
    else:
        import polars as pl

        assert isinstance(filled, pl.DataFrame)
        blanked = np.column_stack([holed[c].is_nan().fill_null(True).to_numpy() for c in holed.columns])
    assert list(filled.columns) == ["a", "b", "c", "d"]
    assert blanked.sum() == math.ceil(0.2 * frame.size) or mechanism != "MCAR"
    assert blanked.any()
    assert not np.isnan(np.asarray(filled, dtype=np.float64)).any()


def test_polars_in_polars_out_with_nulls():
    pl = pytest.importorskip("polars")
    table = pl.DataFrame({"n": list(range(20)), "s": [f"t{i % 3}" for i in range(20)]})
    holed = Amputer(missing_rate=0.25, random_state=1).fit_transform(table)
    assert isinstance(holed, pl.DataFrame)
    assert holed.schema == table.schema
    assert holed.null_count().sum_horizontal().item() == 10


def test_same_holes_as_amputate_with_that_seed(frame):
    holed = Amputer("MNAR", mode="min", missing_rate=0.3, columns=["b", "c"], random_state=11).fit_transform(frame)
    expected = amputate(frame, MNAR(mode="min", random_seed=11), 0.3, columns=["b", "c"])
    assert holed.isna().equals(expected.isna())
    assert not holed[["a", "d"]].isna().any().any()


def test_clone_keeps_parameters_and_drops_the_fit(frame):
    amputer = Amputer("MNAR", missing_rate=0.3, mode="block", block_size=(0.5, 0.2),
                      random_state=4).fit(frame)
    twin = clone(amputer)
    assert twin.get_params() == amputer.get_params()
    with pytest.raises(NotFittedError):
        twin.transform(frame)


@pytest.mark.parametrize("duplicate", [
    lambda amputer: pickle.loads(pickle.dumps(amputer)),
    copy.deepcopy,
    clone,
], ids=["pickle", "deepcopy", "clone"])
def test_copies_blank_the_same_cells(frame, duplicate):
    amputer = Amputer("MAR", mode="max", max_missing_per_column=0.4, random_state=8).fit(frame)
    twin = duplicate(amputer)
    if not hasattr(twin, "n_features_in_"):
        twin.fit(frame)
    assert twin.transform(frame).isna().equals(amputer.transform(frame).isna())


def _transform_in_child(amputer, table):
    return amputer.transform(table)


def test_a_process_pool_carries_it(table):
    amputer = Amputer("MNAR", mode="max", missing_rate=0.2, random_state=5).fit(table)
    with ProcessPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(_transform_in_child, [amputer, amputer], [table, table]))
    here = amputer.transform(table)
    for result in results:
        assert np.array_equal(np.isnan(result), np.isnan(here))


def test_random_state_draws_a_seed_per_transform(table):
    amputer = Amputer(random_state=np.random.RandomState(0)).fit(table)
    first, second = amputer.transform(table), amputer.transform(table)
    assert not np.array_equal(np.isnan(first), np.isnan(second))
    again = Amputer(random_state=np.random.RandomState(0)).fit(table)
    assert np.array_equal(np.isnan(again.transform(table)), np.isnan(first))


def test_numeric_arrays_come_back_as_float64():
    ints = np.arange(60, dtype=np.int32).reshape(20, 3)
    holed = Amputer(missing_rate=0.1, random_state=0).fit_transform(ints)
    assert holed.dtype == np.float64
    assert np.isnan(holed).sum() == 6


def test_feature_names_out(frame):
    amputer = Amputer(random_state=0).fit(frame)
    assert list(amputer.get_feature_names_out()) == ["a", "b", "c", "d"]
    assert list(Amputer().fit(np.zeros((3, 2))).get_feature_names_out()) == ["x0", "x1"]


def _renamed(frame):
    return frame.rename(columns={"d": "e"})


def _polars(frame):
    pl = pytest.importorskip("polars")
    return pl.from_pandas(frame, include_index=False)


@pytest.mark.parametrize("fit_on, given, words", [
    (lambda f: f, _renamed, "Feature names unseen at fit time:\n- e"),
    (lambda f: f, lambda f: f[["a", "b", "c"]], "Feature names seen at fit time, yet now missing:\n- d"),
    (lambda f: f.to_numpy(), lambda f: f.to_numpy()[:, :3], "X has 3 features, but Amputer is expecting 4 features"),
    (_polars, lambda f: _polars(_renamed(f)), "Feature names unseen at fit time:\n- e"),
], ids=["renamed", "fewer", "array", "polars"])
def test_other_columns_than_at_fit_are_refused(frame, fit_on, given, words):
    amputer = Amputer(random_state=0).fit(fit_on(frame))
    other = given(frame)
    kept = copy.deepcopy(other)
    with pytest.raises(ValueError, match=re.escape(words)):
        amputer.transform(other)
    assert (other.equals(kept) if hasattr(other, "equals") else np.array_equal(other, kept))


@pytest.mark.parametrize("params, error, words", [
    ({"mechanism": "XYZ"}, ValueError, "'mechanism' parameter of Amputer must be a str among"),
    ({"missing_rate": 1.5}, ValueError, "'missing_rate' parameter of Amputer must be"),
    ({"columns": ["a", "zz"]}, KeyError, "columns not in the DataFrame: ['zz']"),
    ({"missing_rate": {"a": 0.2}, "columns": ["b"]}, ValueError, "missing_rate names columns outside columns: ['a']"),
    ({"missing_rate": {"a": 1.5}}, ValueError, "missing_rate['a'] must lie in [0, 1], not 1.5"),
    ({"missing_rate": {"a": "0.2"}}, TypeError, "missing_rate['a'] must be a real number, not str"),
    ({"missing_rate": {"zz": 0.2}}, KeyError, "columns not in the DataFrame: ['zz']"),
    ({"columns": [0]}, KeyError, "columns not in the DataFrame: [0]"),
    ({"mechanism": "MAR", "mode": "block"}, ValueError, "Mode BLOCK not supported for MAR yet."),
    ({"mechanism": "MNAR", "mode": "nope"}, ValueError, "Unknown mode parameter: nope"),
])
def test_bad_parameters_are_refused_at_fit(frame, params, error, words):
    with pytest.raises(error, match=re.escape(words)):
        Amputer(**params).fit(frame)


def test_parameters_mcar_does_not_use_are_ignored_with_a_warning(frame):
    with pytest.warns(UserWarning, match="MCAR does not use mode, n_blobs: ignored"):
        Amputer(mode="max", n_blobs=3, random_state=0).fit(frame)


def test_missing_scikit_learn_names_the_extra():
    code = textwrap.dedent("""
        import sys
        sys.modules["sklearn"] = None
        import gapkit
        try:
            gapkit.Amputer
        except ImportError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert 'pip install "gapforge[sklearn]"' in done.stdout


def test_docstring_examples_run():
    import doctest

    import gapkit._sklearn

    result = doctest.testmod(gapkit._sklearn)
    assert result.attempted > 0 and result.failed == 0


@pytest.mark.parametrize("X, columns, chosen", [
    (lambda pd: pd.DataFrame(np.arange(40.0).reshape(20, 2), columns=[5, 7]), [5], 0),
    (lambda pd: pd.DataFrame(np.arange(40.0).reshape(20, 2), columns=[5, 7]), [7], 1),
    (lambda pd: np.arange(40.0).reshape(20, 2), [-1], 1),
    (lambda pd: np.arange(40.0).reshape(20, 2), [0], 0),
], ids=["integer-label-5", "integer-label-7", "negative-index", "index"])
def test_columns_name_what_amputate_names(X, columns, chosen):
    """Labels for a DataFrame (integers included), indices for an array (negative ones too): the
    same in fit and in transform, as amputate reads them."""
    pd = pytest.importorskip("pandas")
    table = X(pd)
    holed = Amputer(missing_rate=0.5, columns=columns, random_state=0).fit(table).transform(table)
    blanked = np.isnan(np.asarray(holed, dtype=float))
    assert blanked[:, chosen].sum() == 10 and blanked.sum() == 10


def test_set_output_pandas_on_a_pyarrow_table():
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    table = pa.table({"a": np.arange(20.0), "b": np.arange(20.0) * 2})
    holed = Amputer(missing_rate=0.25, random_state=0).set_output(transform="pandas").fit_transform(table)
    assert isinstance(holed, pd.DataFrame) and list(holed.columns) == ["a", "b"]
    assert int(holed.isna().sum().sum()) == 10


@pytest.mark.parametrize("make", [lambda pd: np.arange(40.0).reshape(20, 2),
                                  lambda pd: pd.DataFrame(np.arange(40.0).reshape(20, 2), columns=["a", "b"])],
                         ids=["array", "pandas"])
def test_set_output_polars_gives_nulls(make):
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    holed = Amputer(missing_rate=0.25, random_state=0).set_output(transform="polars").fit_transform(make(pd))
    assert isinstance(holed, pl.DataFrame)
    assert holed.null_count().sum_horizontal().item() == 10
    assert not any(holed[c].is_nan().any() for c in holed.columns)
