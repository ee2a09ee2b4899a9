"""gapkit.study: the same holes for every imputer, scores on the blanked cells only, the same table
for any number of jobs and on a Dask cluster, the results file (resume, wider grids, refusal of
another study's file, Ctrl-C), failing fits recorded, bad arguments refused; and plot_study."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("joblib")
pytest.importorskip("pyarrow")
sklearn = pytest.importorskip("sklearn")

from sklearn.base import BaseEstimator, TransformerMixin  # noqa: E402
from sklearn.impute import KNNImputer, SimpleImputer  # noqa: E402

from gapforge import MNAR  # noqa: E402
from gapkit import MCAR, amputate, plot_study, study  # noqa: E402

TIMES = ["fit_seconds", "transform_seconds"]
GENERATORS = {"MCAR": MCAR, "MNAR max": lambda random_seed: MNAR(mode="max", random_seed=random_seed)}
IMPUTERS = {"mean": SimpleImputer(), "kNN": KNNImputer(n_neighbors=3)}


@pytest.fixture
def data():
    rng = np.random.default_rng(5)
    base = rng.normal(size=(60, 1))
    return np.hstack([base + rng.normal(scale=0.3, size=(60, 1)) for _ in range(4)]) * [1, 10, 100, 0.1]


def without_times(table):
    return table.drop(columns=TIMES)


FITS = []  # (rows of NaN cells seen by fit) of CountingImputer, in this process


class CountingImputer(TransformerMixin, BaseEstimator):
    """The column mean, recording each fit's holes (n_jobs=1 runs in this process)."""

    def fit(self, X, y=None):
        FITS.append(np.isnan(np.asarray(X, dtype=float)))
        self.means_ = np.nanmean(X, axis=0)
        return self

    def transform(self, X):
        X = np.array(X, dtype=float)
        return np.where(np.isnan(X), self.means_, X)


class FailingImputer(CountingImputer):
    def fit(self, X, y=None):
        raise ValueError("cannot fit this")


@pytest.fixture(autouse=True)
def clear_fits():
    FITS.clear()


def test_every_imputer_sees_the_same_holes_scored_on_the_blanked_cells_only(data):
    table = study(data, {"a": CountingImputer(), "b": SimpleImputer(strategy="median")}, GENERATORS,
                  [0.1, 0.3], repeats=2, metrics=("rmse", "mae", "nrmse", "nmae", "bias"), n_jobs=1)
    assert len(table) == 2 * 2 * 2 * 2
    assert list(table.columns[:6]) == ["imputer", "generator", "rate", "repeat", "seed", "blanked"]
    assert table["error"].isna().all()
    # The same seed for both imputers at a generator, rate and repeat; another for every repeat.
    fitted = list(FITS)
    seeds = table.pivot(index=["generator", "rate", "repeat"], columns="imputer", values="seed")
    assert (seeds["a"] == seeds["b"]).all() and seeds["a"].is_unique
    spread = data.std(axis=0)
    for row in table.itertuples():
        make = GENERATORS[row.generator]
        holed, mask = amputate(data, make(random_seed=row.seed), row.rate, return_mask=True)
        imputer = CountingImputer() if row.imputer == "a" else SimpleImputer(strategy="median")
        difference = (imputer.fit(holed).transform(holed) - data)[mask]
        scaled = ((imputer.transform(holed) - data) / spread)[mask]
        assert row.blanked == mask.sum() > 0
        assert row.rmse == pytest.approx(np.sqrt(np.mean(difference ** 2)), rel=1e-12)
        assert row.mae == pytest.approx(np.mean(np.abs(difference)), rel=1e-12)
        assert row.bias == pytest.approx(np.mean(difference), rel=1e-12, abs=1e-12)
        assert row.nrmse == pytest.approx(np.sqrt(np.mean(scaled ** 2)), rel=1e-12)
        assert row.nmae == pytest.approx(np.mean(np.abs(scaled)), rel=1e-12)
    # Imputer "a" saw exactly the holes of the rows above, once each.
    assert len(fitted) == 8
    expected = [np.isnan(amputate(data, GENERATORS[r.generator](random_seed=r.seed), r.rate))
                for r in table[table["imputer"] == "a"].itertuples()]
    assert sorted(m.tobytes() for m in fitted) == sorted(m.tobytes() for m in expected)


def test_text_columns_are_scored_by_accuracy_and_user_metrics_see_the_tables():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x": rng.normal(size=40), "city": rng.choice(["Oslo", "Lima", "Pune"], 40),
                          "y": rng.normal(size=40) * 3}, index=[f"r{i}" for i in range(40)])
    seen = []

    def cells(truth, imputed, mask):
        seen.append((type(truth), type(imputed), type(mask), list(imputed.index) == list(truth.index)))
        return float(np.asarray(mask).sum())

    table = study(frame, {"mode": SimpleImputer(strategy="most_frequent")}, {"MCAR": MCAR}, [0.25],
                  repeats=2, metrics={"rmse": "rmse", "accuracy": "accuracy", "cells": cells}, n_jobs=1)
    assert seen == [(pd.DataFrame, pd.DataFrame, pd.DataFrame, True)] * 2
    for row in table.itertuples():
        holed, mask = amputate(frame, MCAR(random_seed=row.seed), 0.25, return_mask=True)
        filled = pd.DataFrame(SimpleImputer(strategy="most_frequent").fit_transform(holed),
                              columns=frame.columns, index=frame.index)
        city = mask["city"].to_numpy()
        assert row.accuracy == pytest.approx(np.mean(filled["city"][city] == frame["city"][city]))
        numbers = mask[["x", "y"]].to_numpy()
        difference = (filled[["x", "y"]].to_numpy(float) - frame[["x", "y"]].to_numpy())[numbers]
        assert row.rmse == pytest.approx(np.sqrt(np.mean(difference ** 2)))
        assert row.cells == row.blanked == 30


class FirstRows:
    """A generator of the caller's own: the first rows of column 0, as many as the rate says."""

    def __init__(self, random_seed):
        self.random_seed = random_seed

    def __call__(self, data, rate):
        holed = np.array(data, dtype=float)
        holed[:round(rate * len(data)), 0] = np.nan
        return holed


def test_a_generator_of_ones_own_is_called_on_the_whole_table(data):
    table = study(data, {"mean": CountingImputer()}, {"first rows": FirstRows}, [0.25], repeats=1, n_jobs=1)
    assert table.loc[0, "blanked"] == 15 and table.loc[0, "error"] is None
    # The mean of the other rows fills the blanked ones; only those are scored.
    assert table.loc[0, "mae"] == pytest.approx(np.mean(np.abs(data[15:, 0].mean() - data[:15, 0])))
    with pytest.warns(RuntimeWarning, match="1 of 1 fits failed"):
        chosen = study(data, {"mean": CountingImputer()}, {"first rows": FirstRows}, [0.25], repeats=1,
                       n_jobs=1, columns=[0])
    assert chosen.loc[0, "error"].startswith("TypeError: columns needs a generator of gapkit or gapforge")


def test_the_table_is_the_same_for_one_and_two_jobs(data):
    one = study(data, IMPUTERS, GENERATORS, [0.1, 0.25], repeats=2, n_jobs=1, random_seed=3)
    two = study(data, IMPUTERS, GENERATORS, [0.1, 0.25], repeats=2, n_jobs=2, random_seed=3)
    pd.testing.assert_frame_equal(without_times(one), without_times(two))
    other_seed = study(data, IMPUTERS, GENERATORS, [0.1, 0.25], repeats=2, n_jobs=1, random_seed=4)
    assert not np.array_equal(one["seed"], other_seed["seed"])


def test_a_dask_cluster_of_local_processes_gives_the_numbers_of_a_local_run(data):
    distributed = pytest.importorskip("distributed")
    import joblib

    metrics = {"rmse": "rmse", "mae": "mae", "process": lambda truth, imputed, mask: os.getpid()}
    local = study(data, IMPUTERS, GENERATORS, [0.1, 0.25], repeats=2, n_jobs=1, metrics=metrics)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # dask's notes on ports and closed comms at shutdown
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      scheduler_port=0, dashboard_address=None,
                                      host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
            with joblib.parallel_config(backend="dask"):
                on_dask = study(data, IMPUTERS, GENERATORS, [0.1, 0.25], repeats=2, metrics=metrics)
            workers = set(client.run(os.getpid).values())
    assert set(local["process"]) == {os.getpid()}
    assert set(on_dask["process"]) == workers and os.getpid() not in workers
    pd.testing.assert_frame_equal(without_times(local).drop(columns="process"),
                                  without_times(on_dask).drop(columns="process"))


def test_a_results_file_resumes_and_a_wider_grid_adds_only_its_new_fits(data, tmp_path):
    path = tmp_path / "results.parquet"
    first = study(data, {"count": CountingImputer()}, {"MCAR": MCAR}, [0.1], repeats=2, n_jobs=1,
                  results=path)
    assert len(FITS) == 2
    assert len(pd.read_parquet(path)) == 2
    FITS.clear()
    again = study(data, {"count": CountingImputer()}, {"MCAR": MCAR}, [0.1], repeats=2, n_jobs=1,
                  results=path)
    assert FITS == []
    pd.testing.assert_frame_equal(again, first)  # the times too: read back from the file
    wider = study(data, {"count": CountingImputer(), "mean": SimpleImputer()}, GENERATORS, [0.1, 0.2],
                  repeats=3, n_jobs=1, results=path)
    assert len(FITS) == 2 * 2 * 3 - 2  # CountingImputer's new fits only
    assert len(pd.read_parquet(path)) == len(wider) == 2 * 2 * 2 * 3
    fresh = study(data, {"count": CountingImputer(), "mean": SimpleImputer()}, GENERATORS, [0.1, 0.2],
                  repeats=3, n_jobs=1)
    pd.testing.assert_frame_equal(without_times(wider), without_times(fresh))
    # A narrower grid reads its rows and leaves the others in the file.
    narrow = study(data, {"mean": SimpleImputer()}, {"MCAR": MCAR}, [0.2], repeats=1, n_jobs=1, results=path)
    assert len(narrow) == 1 and len(pd.read_parquet(path)) == 24
    assert [name for name in os.listdir(tmp_path)] == ["results.parquet"]


@pytest.mark.parametrize("change, message", [
    ({"data": "other"}, "its data differ"),
    ({"random_seed": 1}, "its random seed differ"),
    ({"columns": [0, 1]}, "its columns differ"),
    ({"metrics": ("rmse",)}, "its metrics differ"),
    ({"imputers": {"mean": SimpleImputer(strategy="median")}}, "imputer 'mean' is SimpleImputer.. in the file"),
    ({"generators": {"MCAR": lambda random_seed: MNAR(mode="min", random_seed=random_seed)}},
     "generator 'MCAR' is"),
])
def test_a_results_file_of_another_study_is_refused(data, tmp_path, change, message):
    path = tmp_path / "results.parquet"
    arguments = dict(imputers={"mean": SimpleImputer()}, generators={"MCAR": MCAR}, rates=[0.1], repeats=1,
                     n_jobs=1, results=path)
    study(data, **arguments)
    before = path.read_bytes()
    if change.get("data") == "other":
        other = data.copy()
        other[0, 0] += 1e-9
        change = {"data": other}
    arguments = {"data": data, **arguments, **change}
    with pytest.raises(ValueError, match="holds another study's results: " + message):
        study(**arguments)
    assert path.read_bytes() == before


def test_a_results_file_that_a_running_study_holds_is_refused_and_released_after(data, tmp_path):
    from gapkit._study_results import ResultsFile, StudyIdentity

    path = tmp_path / "results.parquet"
    arguments = dict(data=data, imputers={"mean": SimpleImputer()}, generators={"MCAR": MCAR}, rates=[0.1],
                     repeats=1, results=path)
    running = ResultsFile(path, StudyIdentity({}, {}), [])  # holds the file, as a running study does
    try:
        with pytest.raises(RuntimeError, match=f"is being written by another study \\(process {os.getpid()}\\)"):
            study(**arguments)
        assert not path.exists()
    finally:
        running.close()
    assert len(study(**arguments)) == 1 and path.exists()  # released


@pytest.mark.parametrize("content, message", [(b"not parquet", "not a Parquet file"), (None, "not written by")])
def test_a_file_that_is_not_a_results_file_is_refused(data, tmp_path, content, message):
    path = tmp_path / "results.parquet"
    if content is None:
        pd.DataFrame({"a": [1]}).to_parquet(path)
    else:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        study(data, {"mean": SimpleImputer()}, {"MCAR": MCAR}, [0.1], repeats=1, results=path)


def test_failing_fits_are_recorded_the_study_goes_on_and_says_so(data, tmp_path):
    path = tmp_path / "results.parquet"
    holed = data.copy()
    holed[:50, 0] = np.nan  # MCAR at rate 0.95 then asks for more cells than are present
    with pytest.warns(RuntimeWarning, match=r"study\(\): 6 of 8 fits failed"):
        table = study(holed, {"broken": FailingImputer(), "mean": CountingImputer()}, {"MCAR": MCAR},
                      [0.1, 0.95], repeats=2, n_jobs=1, results=path)
    errors = table.set_index(["imputer", "rate", "repeat"])["error"]
    assert errors["broken", 0.1, 0] == errors["broken", 0.1, 1] == "ValueError: cannot fit this"
    assert errors["mean", 0.95, 0].startswith("ValueError: missing_rate asks for")
    assert errors["broken", 0.95, 0] == errors["mean", 0.95, 0]
    failed = table[table["error"].notna()]
    assert failed[["rmse", "mae"]].isna().all().all() and len(failed) == 6
    assert table.loc[table["error"].isna(), "rmse"].notna().all()
    assert pd.read_parquet(path)["error"].notna().sum() == 6
    # A later run tries the failed fits again (and only those).
    FITS.clear()
    with pytest.warns(RuntimeWarning, match="6 of 8"):
        study(holed, {"broken": FailingImputer(), "mean": CountingImputer()}, {"MCAR": MCAR},
              [0.1, 0.95], repeats=2, n_jobs=1, results=path)
    assert FITS == []  # CountingImputer failed only where the generator failed


def test_warnings_of_a_fit_are_kept_in_its_row(data):
    class Noisy(CountingImputer):
        def fit(self, X, y=None):
            warnings.warn("not converged", UserWarning)
            return super().fit(X)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = study(data, {"noisy": Noisy()}, {"MCAR": MCAR}, [0.1], repeats=1, n_jobs=1)
    assert table["warnings"].tolist() == ["UserWarning: not converged"]


@pytest.mark.parametrize("change, error, message", [
    ({"metrics": ("rmse", "r2")}, ValueError, "unknown metric 'r2'"),
    ({"metrics": ("rmse", 3)}, TypeError, "neither a metric name nor a function"),
    ({"metrics": {"seed": "rmse"}}, ValueError, "taken by a column"),
    ({"imputers": {"x": object()}}, TypeError, "not a scikit-learn-style imputer: object has no fit, transform"),
    ({"imputers": {"x": SimpleImputer}}, TypeError, "pass an instance"),
    ({"imputers": {}}, ValueError, "imputers: give at least one"),
    ({"imputers": [SimpleImputer()]}, TypeError, "imputers must be a mapping"),
    ({"generators": {"g": MCAR(random_seed=1)}}, TypeError, "must take the keyword random_seed"),
    ({"generators": {"g": lambda random_seed: 3}}, TypeError, "returned int, not a generator"),
    ({"rates": [0.1, 1.5]}, ValueError, r"rates must lie in \[0, 1\], not 1.5"),
    ({"rates": [float("nan")]}, ValueError, "rates must lie"),
    ({"rates": [0.1, 0.1]}, ValueError, "given twice"),
    ({"rates": 0.1}, TypeError, "sequence of numbers"),
    ({"rates": ["0.1"]}, TypeError, "is not a number"),
    ({"repeats": 0}, ValueError, "repeats must be at least 1"),
    ({"random_seed": None}, TypeError, "random_seed must be an integer"),
    ({"random_seed": -1}, ValueError, "at least 0"),
    ({"columns": [7]}, IndexError, "columns out of range"),
    ({"progress": "yes"}, TypeError, "progress must be"),
    ({"data": [[1.0, 2.0]]}, TypeError, "NumPy array or a pandas"),
])
def test_bad_arguments_are_refused_before_any_fit(data, tmp_path, change, error, message):
    arguments = dict(data=data, imputers={"mean": CountingImputer()}, generators={"MCAR": MCAR},
                     rates=[0.1], repeats=1, n_jobs=1, results=tmp_path / "r.parquet")
    arguments.update(change)
    with pytest.raises(error, match=message):
        study(**arguments)
    assert FITS == [] and not (tmp_path / "r.parquet").exists()


def test_progress_bar_on_request_only(data, capsys):
    study(data, IMPUTERS, {"MCAR": MCAR}, [0.1], repeats=2, n_jobs=1, progress=True)
    assert "4/4" in capsys.readouterr().err
    study(data, IMPUTERS, {"MCAR": MCAR}, [0.1], repeats=2, n_jobs=1, progress=False)
    assert capsys.readouterr().err == ""


def test_tables_of_other_kinds_are_studied_as_pandas(data):
    polars = pytest.importorskip("polars")
    frame = pd.DataFrame(data, columns=list("abcd"))
    expected = study(frame, IMPUTERS, {"MCAR": MCAR}, [0.2], repeats=1, n_jobs=1, columns=["a", "c"])
    got = study(polars.from_pandas(frame), IMPUTERS, {"MCAR": MCAR}, [0.2], repeats=1, n_jobs=1,
                columns=["a", "c"])
    pd.testing.assert_frame_equal(without_times(got), without_times(expected))
    assert (expected["blanked"] == 24).all()  # ceil(0.2 x 60 rows x 2 columns)


# --- Ctrl-C -------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import json, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts with it ignored
    import numpy as np
    from sklearn.base import BaseEstimator, TransformerMixin
    from gapkit import MCAR, study

    class Slow(TransformerMixin, BaseEstimator):
        def __init__(self, delay=0.2):
            self.delay = delay
        def fit(self, X, y=None):
            time.sleep(self.delay)
            self.means_ = np.nanmean(X, axis=0)
            return self
        def transform(self, X):
            return np.where(np.isnan(X), self.means_, X)

    path, n_jobs = sys.argv[1], int(sys.argv[2])
    data = np.random.default_rng(0).normal(size=(50, 3))
    try:
        table = study(data, {"slow": Slow()}, {"MCAR": MCAR}, [0.1, 0.2, 0.3], repeats=5, n_jobs=n_jobs,
                      results=path, progress=False)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit(3)
    print("finished", len(table), flush=True)
""")


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_ctrl_c_stops_the_study_and_keeps_every_finished_fit(tmp_path, n_jobs):
    path = tmp_path / "results.parquet"
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(path), str(n_jobs)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not (path.exists() and len(pd.read_parquet(path)) >= 3):
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 3, (out, err)
    print(f"\nn_jobs={n_jobs}: stopped {float(out.split()[1]) - sent:.2f} s after SIGINT")
    kept = pd.read_parquet(path)
    assert 3 <= len(kept) < 15 and kept["error"].isna().all() and kept["rmse"].notna().all()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
    # Started again, it runs only the fits the file lacks.
    finish = subprocess.run([sys.executable, str(script), str(path), "1"], capture_output=True, text=True,
                            timeout=120)
    assert finish.stdout.split() == ["finished", "15"], finish
    table = pd.read_parquet(path)
    assert len(table) == 15
    kept_rows = table.merge(kept, on=["imputer", "generator", "rate", "repeat"], suffixes=("", "_kept"))
    assert len(kept_rows) == len(kept)
    assert (kept_rows["fit_seconds"] == kept_rows["fit_seconds_kept"]).all()  # not fitted again


# --- plot_study ---------------------------------------------------------------------------------

def test_plot_study_draws_one_panel_per_imputer_and_one_line_per_generator(data, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    path = tmp_path / "results.parquet"
    table = study(data, IMPUTERS, GENERATORS, [0.1, 0.2, 0.3], repeats=3, n_jobs=1, results=path)
    try:
        figure = plot_study(path, "mae")
        assert [ax.get_title() for ax in figure.axes] == ["mean", "kNN"]
        knn = figure.axes[1]
        assert [line.get_label() for line in knn.lines] == ["MCAR", "MNAR max"]
        line = knn.lines[1]
        rows = table[(table["imputer"] == "kNN") & (table["generator"] == "MNAR max")]
        means = rows.groupby("rate")["mae"].mean()
        assert np.allclose(line.get_xdata(), [0.1, 0.2, 0.3]) and np.allclose(line.get_ydata(), means)
        band = knn.collections[1].get_paths()[0].vertices
        assert np.isclose(band[:, 1].max(), rows["mae"].max()) and np.isclose(band[:, 1].min(), rows["mae"].min())
        assert any("over 3 repeats" in text.get_text() for text in figure.texts)  # the suptitle
        assert plot_study(table).axes[0].get_ylabel() == "rmse"
        with pytest.raises(ValueError, match="no metric column 'r2'"):
            plot_study(table, "r2")
        with pytest.raises(TypeError, match="takes the table"):
            plot_study(table.to_numpy())
    finally:
        plt.close("all")


def test_rates_of_0_and_1(data):
    with pytest.warns(RuntimeWarning, match="1 of 2 fits failed"):
        table = study(data, {"mean": SimpleImputer()}, {"MCAR": MCAR}, [0.0, 1.0], repeats=1, n_jobs=1)
    assert table["blanked"].tolist() == [0, data.size]
    assert np.isnan(table.loc[0, "rmse"]) and table.loc[0, "error"] is None  # nothing blanked, nothing scored
    # Every cell blanked: SimpleImputer drops the empty columns, which the study refuses to score.
    assert table.loc[1, "error"] == ("ValueError: the imputer returned a table of shape (60, 0), "
                                     "the study's table has shape (60, 4)")


@pytest.mark.parametrize("module", ["gapkit._study", "gapkit._study_plot", "gapkit._diagnostics"])
def test_docstring_examples_run(module):
    import doctest
    import importlib

    pytest.importorskip("matplotlib").use("Agg")
    result = doctest.testmod(importlib.import_module(module))
    assert result.attempted > 0 and result.failed == 0
