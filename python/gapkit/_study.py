"""``study``: every imputer on the same holes of every generator, rate and repeat, scored on the
blanked cells, in parallel through joblib, kept in a results file that a later run resumes.

One task is one fit: it makes its holes from its seed (``amputate(..., return_mask=True)``), fits
and applies a fresh clone of its imputer, and scores the blanked cells. The holes of a generator,
rate and repeat depend only on the study's ``random_seed`` and those three, so every imputer sees
the same holes, a wider grid keeps the holes of the fits it already has, and the table is the
same for any number of jobs and any joblib backend. Making the holes again in each task costs a
generator call (milliseconds) and spares shipping a holed copy of the table per fit.
"""
from __future__ import annotations

import copy
import hashlib
import math
import re
import struct
import sys
import time
import warnings
from collections.abc import Mapping, Sequence
from numbers import Integral, Real
from typing import Any

import numpy as np

from gapkit._study_metrics import TableFacts, metric_functions, score
from gapkit._study_results import ResultsFile, StudyIdentity

__all__ = ["study"]

# The columns of every results table, before the metrics' and after them.
_KEYS = ("imputer", "generator", "rate", "repeat")
_LEADING = (*_KEYS, "seed", "blanked")
_TRAILING = ("fit_seconds", "transform_seconds", "warnings", "error")


def _require(module: str):
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"gapkit.study needs {module}, which is not installed: "
                          f'pip install "gapforge[study]"') from error


def study(data, imputers, generators, rates, *, repeats=3, columns=None, metrics=("rmse", "mae"),
          n_jobs=None, results=None, progress=None, random_seed=0):
    """Compare imputers on holes of known values: every imputer x generator x rate x repeat.

    For each generator, rate and repeat, the generator blanks cells of ``data`` (through
    ``amputate``, on ``columns``); each imputer, a fresh clone, is fitted on the holed table and
    fills it in; its error is measured on the blanked cells only. Every imputer sees the same
    holes for a generator, rate and repeat.

    Parameters
    ----------
    data
        The complete table (cells missing in it are never scored): a NumPy array or a pandas
        DataFrame (polars and pyarrow tables are turned into pandas first). Number columns are
        scored by value, other columns (text) by accuracy.
    imputers
        A mapping from name to a scikit-learn-style imputer (``fit``, ``transform``,
        ``get_params``), cloned for every fit (``sklearn.base.clone``; a deep copy when
        scikit-learn is not installed).
    generators
        A mapping from name to a callable that takes the keyword ``random_seed`` and returns a
        generator: ``gapkit.MCAR`` itself, or ``lambda random_seed: MNAR(mode="max",
        random_seed=random_seed)``. The generators of gapkit and gapforge run through
        ``amputate``; any other callable ``g(data, rate)`` that returns a holed copy of ``data`` is
        called on the whole table (``columns`` must then be None), and the cells missing in its
        result that were not missing in ``data`` are its holes.
    rates
        The missing rates, numbers in [0, 1], each passed to ``amputate`` as its ``missing_rate``.
    repeats
        Holes drawn per generator and rate (each with its own seed).
    columns
        The columns that may receive holes (``amputate``'s ``columns``); None for all. The
        imputers always see the whole table.
    metrics
        Names among ``"rmse"``, ``"mae"`` (over the blanked cells of all number columns),
        ``"nrmse"``, ``"nmae"`` (the same with each column's differences divided by its standard
        deviation in ``data``; columns without spread left out), ``"bias"`` (mean of imputed minus
        true), ``"accuracy"`` (share of blanked text cells imputed exactly), and functions
        ``f(truth, imputed, mask) -> float`` (a function's column is its ``__name__``; a mapping
        ``{name: metric}`` names them). ``truth`` is ``data``, ``imputed`` the imputer's output
        as a table of ``data``'s kind, ``mask`` the blanked cells as ``amputate`` returns them.
        A metric without cells to score (a rate of 0; no text column) is NaN.
    n_jobs
        As for ``joblib.Parallel``: None takes the ``n_jobs`` of an enclosing
        ``joblib.parallel_config`` (1 without one), -1 all processors. The backend is joblib's:
        local processes by default; ``with joblib.parallel_config(backend="dask"):`` inside a
        ``dask.distributed.Client`` runs the fits on a Dask cluster, and Ray's backend
        (``from ray.util.joblib import register_ray; register_ray()``, then
        ``parallel_config(backend="ray")``) on a Ray cluster. The table is the same for all.
    results
        A path to a Parquet file that every finished fit is appended to (atomically: the file is
        never left half-written). A run with the same file skips the fits it holds (fits that
        failed are tried again), so a stopped study resumes, and a wider grid adds only its new
        fits. A file written by another study (other data, columns, seed or metrics, or a name
        given to another imputer or generator) is refused with a ``ValueError``. One run at a
        time writes a file: a second run on a file that a running study holds is refused at once
        with a ``RuntimeError`` naming that study's process (the lock goes with the process,
        however it ends).
    progress
        A progress bar (tqdm, on standard error): None shows it when standard error is a
        terminal, True always, False never.
    random_seed
        An integer of at least 0 from which every fit's seed is derived.

    Returns
    -------
    pandas.DataFrame
        One row per imputer x generator x rate x repeat, in that order (the orders given):
        ``imputer``, ``generator``, ``rate``, ``repeat`` (0, 1, ...), ``seed`` (the generator's
        ``random_seed``), ``blanked`` (cells blanked; missing when the generator failed), one
        float column per metric, ``fit_seconds``, ``transform_seconds``, ``warnings`` (the
        distinct warnings of the fit, one per line, or None) and ``error`` (None, or the
        exception of a fit that failed: its metrics are then NaN). Rows of the results file
        outside this grid stay in the file and are not returned.

    Raises
    ------
    TypeError, ValueError
        For arguments that cannot make a study (checked before any fit). An imputer or generator
        that raises on a fit does not stop the study: its row records the error, and a
        ``RuntimeWarning`` at the end says how many fits failed.
    KeyboardInterrupt
        Ctrl-C stops the study; every finished fit is in the results file.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.impute import SimpleImputer
    >>> from gapkit import MCAR, study
    >>> data = np.random.default_rng(0).normal(size=(100, 3))
    >>> table = study(data, {"mean": SimpleImputer()}, {"MCAR": MCAR}, [0.1, 0.3], repeats=2)
    >>> table[["imputer", "generator", "rate", "repeat", "blanked"]]
      imputer generator  rate  repeat  blanked
    0    mean      MCAR   0.1       0       30
    1    mean      MCAR   0.1       1       30
    2    mean      MCAR   0.3       0       90
    3    mean      MCAR   0.3       1       90
    """
    pd = _require("pandas")
    joblib = _require("joblib")
    data = _as_table(data, pd)
    imputers = _checked_imputers(imputers)
    generators = _checked_generators(generators)
    rates = _checked_rates(rates)
    repeats = _checked_count(repeats, "repeats")
    random_seed = _checked_seed(random_seed)
    reserved = set(_LEADING) | set(_TRAILING)
    metrics = metric_functions(metrics, reserved)
    if progress not in (None, True, False):
        raise TypeError(f"progress must be None, True or False, not {progress!r}")
    _check_columns(data, columns)

    columns_of_table = _columns([name for name, _ in metrics])
    identity = StudyIdentity(
        {"data": _fingerprint(data, pd), "columns": _jsonable(columns), "random_seed": random_seed,
         "metrics": [name for name, _ in metrics]},
        {"imputers": {name: _describe(imputer) for name, imputer in imputers.items()},
         "generators": {name: _describe(make(random_seed=0)) for name, make in generators.items()}})
    grid = [(i, g, r, k) for i in imputers for g in generators for r in rates for k in range(repeats)]
    store = ResultsFile(results, identity, columns_of_table) if results is not None else None
    try:
        done = _run_grid(data, grid, imputers, generators, random_seed, columns, metrics, store, progress,
                         n_jobs, joblib)
    finally:
        if store is not None:
            store.close()

    table = _frame([done[key] for key in grid], columns_of_table, pd)
    failed = int(table["error"].notna().sum())
    if failed:
        warnings.warn(f"study(): {failed} of {len(table)} fits failed; their rows hold the error in "
                      f"the column 'error' and NaN metrics", RuntimeWarning, stacklevel=2)
    return table


def _run_grid(data, grid, imputers, generators, random_seed, columns, metrics, store, progress, n_jobs,
              joblib) -> dict[Any, dict[str, Any]]:
    """Every fit of the grid that the results file does not hold yet, each row appended to the file
    as it arrives; returns the rows by key, those kept from the file included."""
    position = {key: n for n, key in enumerate(grid)}
    kept = {}
    if store is not None:
        # Fits that failed are tried again; the file keeps the rows of fits outside this grid.
        finished = [row for row in store.rows if row["error"] is None]
        if len(finished) < len(store.rows):
            store.replace(finished)
        kept = {_key(row): row for row in store.rows if _key(row) in position}
    # Repeat by repeat, so that a study stopped early has the whole grid at fewer repeats.
    pending = sorted((key for key in grid if key not in kept), key=lambda key: (key[3], position[key]))

    facts = TableFacts.of(data)
    tasks = (joblib.delayed(_fit)(data, key, imputers[key[0]], generators[key[1]],
                                  _seed(random_seed, key[1], key[2], key[3]), columns, metrics, facts)
             for key in pending)
    done = dict(kept)
    bar = _progress_bar(progress, len(pending), len(grid))
    try:
        if pending:
            for row in joblib.Parallel(n_jobs=n_jobs, return_as="generator_unordered")(tasks):
                if store is not None:
                    store.append(row)
                done[_key(row)] = row
                bar.update(1)
    finally:
        bar.close()
    return done


def _fit(data, key, imputer, make_generator, seed, columns, metrics, facts) -> dict[str, Any]:
    """One fit as a row of the results: holes from the seed, a fresh imputer, the scores."""
    imputer_name, generator_name, rate, repeat = key
    row: dict[str, Any] = {"imputer": imputer_name, "generator": generator_name, "rate": rate,
                           "repeat": repeat, "seed": seed, "blanked": None,
                           **{name: math.nan for name, _ in metrics},
                           "fit_seconds": math.nan, "transform_seconds": math.nan,
                           "warnings": None, "error": None}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            holed, mask = _holes(data, make_generator(random_seed=seed), rate, columns)
            row["blanked"] = int(np.count_nonzero(np.asarray(mask)))
            fresh = _clone(imputer)
            started = time.perf_counter()
            fresh.fit(holed)
            row["fit_seconds"] = time.perf_counter() - started
            started = time.perf_counter()
            imputed = fresh.transform(holed)
            row["transform_seconds"] = time.perf_counter() - started
            row.update(score(metrics, data, _as_kind_of(imputed, data), mask, facts))
        except Exception as error:  # recorded in the row: one failing fit must not stop a study
            row["error"] = f"{type(error).__name__}: {error}"
    messages = list(dict.fromkeys(f"{w.category.__name__}: {w.message}" for w in caught))
    row["warnings"] = "\n".join(messages) if messages else None
    return row


def _holes(data, generator, rate, columns):
    """The holed table and the mask of the cells blanked: through ``amputate`` for the generators
    of gapkit and gapforge; any other callable is called on the whole table, and its mask is the
    cells missing in its result that were not missing in ``data``."""
    from gapkit import amputate

    if type(generator).__module__.split(".")[0] in ("gapkit", "gapforge"):
        return amputate(data, generator, rate, columns=columns, return_mask=True)
    if columns is not None:
        raise TypeError(f"columns needs a generator of gapkit or gapforge (amputate chooses the "
                        f"columns); a {type(generator).__name__} is called on the whole table")
    import pandas as pd

    holed = generator(data, rate)
    if isinstance(data, pd.DataFrame):
        if not isinstance(holed, pd.DataFrame) or holed.shape != data.shape:
            raise TypeError(f"the generator returned {type(holed).__name__}, not a DataFrame of the "
                            f"table's shape {data.shape}")
        return holed, holed.isna().set_axis(data.index).set_axis(data.columns, axis=1) & ~data.isna()
    holed = np.asarray(holed)
    if holed.shape != data.shape:
        raise TypeError(f"the generator returned a table of shape {holed.shape}, not {data.shape}")
    return holed, pd.isna(holed) & ~pd.isna(data)


def _as_kind_of(imputed, data):
    """The imputer's output as a table of the study's kind and shape (pandas output keeps its
    dtypes; an array gets the DataFrame's labels)."""
    if isinstance(data, np.ndarray):
        values = np.asarray(imputed)
        if values.shape != data.shape:
            raise ValueError(f"the imputer returned a table of shape {values.shape}, the study's "
                             f"table has shape {data.shape}")
        return values
    import pandas as pd

    if isinstance(imputed, pd.DataFrame):
        if imputed.shape != data.shape:
            raise ValueError(f"the imputer returned a table of shape {imputed.shape}, the study's "
                             f"table has shape {data.shape}")
        return imputed.set_axis(data.index, axis=0).set_axis(data.columns, axis=1)
    values = np.asarray(imputed)
    if values.shape != data.shape:
        raise ValueError(f"the imputer returned a table of shape {values.shape}, the study's "
                         f"table has shape {data.shape}")
    return pd.DataFrame(values, index=data.index, columns=data.columns)


def _clone(imputer):
    try:
        from sklearn.base import clone
    except ImportError:
        return copy.deepcopy(imputer)
    return clone(imputer)


def _seed(random_seed: int, generator: str, rate: float, repeat: int) -> int:
    """The generator's seed for one generator, rate and repeat: from the study's seed and those
    three alone (the name hashed, the rate by its bits), so that adding others changes no hole."""
    name = int.from_bytes(hashlib.sha256(generator.encode("utf-8")).digest()[:8], "little")
    rate_bits = struct.unpack("<Q", struct.pack("<d", rate))[0]
    state = np.random.SeedSequence([random_seed, name, rate_bits, repeat]).generate_state(2, np.uint32)
    return (int(state[0]) << 31) ^ int(state[1])  # 63 bits: a seed every generator takes


def _key(row) -> tuple[str, str, float, int]:
    return row["imputer"], row["generator"], float(row["rate"]), int(row["repeat"])


# --- arguments ----------------------------------------------------------------------------------

def _as_table(data, pd):
    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            raise ValueError(f"study() takes a two-dimensional table, not {data.ndim}-dimensional")
        return data
    if isinstance(data, pd.DataFrame):
        return data
    if type(data).__module__.split(".")[0] in ("polars", "pyarrow"):
        import narwhals.stable.v2 as nw

        return nw.from_native(data, eager_only=True).to_pandas()
    raise TypeError(f"study() takes a NumPy array or a pandas, polars or pyarrow table, "
                    f"not {type(data).__module__}.{type(data).__qualname__}")


def _checked_names(mapping, what: str) -> dict[str, Any]:
    if not isinstance(mapping, Mapping):
        raise TypeError(f"{what} must be a mapping from name to {what[:-1]}, not {type(mapping).__name__}")
    if not mapping:
        raise ValueError(f"{what}: give at least one")
    for name in mapping:
        if not isinstance(name, str) or not name:
            raise TypeError(f"{what}: names must be non-empty strings, not {name!r}")
    return dict(mapping)


def _checked_imputers(imputers) -> dict[str, Any]:
    imputers = _checked_names(imputers, "imputers")
    for name, imputer in imputers.items():
        if isinstance(imputer, type):
            raise TypeError(f"imputers[{name!r}] is the class {imputer.__name__}; pass an instance, "
                            f"such as {imputer.__name__}()")
        lacking = [m for m in ("fit", "transform", "get_params") if not callable(getattr(imputer, m, None))]
        if lacking:
            raise TypeError(f"imputers[{name!r}] is not a scikit-learn-style imputer: "
                            f"{type(imputer).__name__} has no {', '.join(lacking)}")
    return imputers


def _checked_generators(generators) -> dict[str, Any]:
    generators = _checked_names(generators, "generators")
    for name, make in generators.items():
        if not callable(make):
            raise TypeError(f"generators[{name!r}] must be a callable that takes random_seed and "
                            f"returns a generator, not {type(make).__name__}")
        try:
            generator = make(random_seed=0)
        except Exception as error:
            raise TypeError(f"generators[{name!r}] must take the keyword random_seed and return a "
                            f"generator; calling it with random_seed=0 raised "
                            f"{type(error).__name__}: {error}") from error
        if not callable(generator):
            raise TypeError(f"generators[{name!r}](random_seed=0) returned "
                            f"{type(generator).__name__}, not a generator")
    return generators


def _checked_rates(rates) -> list[float]:
    if isinstance(rates, (str, bytes)) or not isinstance(rates, (Sequence, np.ndarray)):
        raise TypeError(f"rates must be a sequence of numbers in [0, 1], not {type(rates).__name__}")
    out = []
    for rate in rates:
        if isinstance(rate, (bool, np.bool_)) or not isinstance(rate, Real):
            raise TypeError(f"rates: {rate!r} is not a number")
        value = float(rate)
        if not 0.0 <= value <= 1.0:  # NaN fails too
            raise ValueError(f"rates must lie in [0, 1], not {value!r}")
        if value in out:
            raise ValueError(f"rates: {value!r} is given twice")
        out.append(value)
    if not out:
        raise ValueError("rates: give at least one rate")
    return out


def _checked_count(value, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{what} must be at least 1, not {value}")
    return int(value)


def _checked_seed(value) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"random_seed must be an integer (a study is reproducible), not "
                        f"{type(value).__name__}")
    if value < 0:
        raise ValueError(f"random_seed must be at least 0, not {value}")
    return int(value)


def _check_columns(data, columns) -> None:
    """The column choice, checked by amputate itself on a call that blanks nothing."""
    from gapkit import MCAR, amputate

    if columns is not None:
        amputate(data[:0] if isinstance(data, np.ndarray) else data.iloc[:0], MCAR(random_seed=0),
                 0.0, columns=columns)


# --- what identifies a study --------------------------------------------------------------------

def _fingerprint(data, pd) -> str:
    """A digest of the table's shape, column labels, dtypes and values."""
    digest = hashlib.sha256()
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)
    labels = list(map(repr, frame.columns)) if isinstance(data, pd.DataFrame) else None
    digest.update(repr((data.shape, labels, [str(t) for t in frame.dtypes])).encode())
    digest.update(pd.util.hash_pandas_object(frame, index=False).to_numpy().tobytes())
    return digest.hexdigest()


def _describe(obj) -> str:
    """What an imputer or generator is, as its repr without memory addresses."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(obj))


def _jsonable(columns):
    if columns is None:
        return None
    return [c if isinstance(c, (str, int, float)) and not isinstance(c, bool) else repr(c)
            for c in (c.item() if isinstance(c, np.generic) else c for c in columns)]


# --- the results table --------------------------------------------------------------------------

def _columns(metric_names) -> list[tuple[str, str]]:
    """The results table's columns and their kinds ("text", "int", "float")."""
    return [("imputer", "text"), ("generator", "text"), ("rate", "float"), ("repeat", "int"),
            ("seed", "int"), ("blanked", "int"), *[(name, "float") for name in metric_names],
            ("fit_seconds", "float"), ("transform_seconds", "float"), ("warnings", "text"),
            ("error", "text")]


def _frame(rows, columns, pd):
    """The rows as a DataFrame of fixed dtypes, whether they come from the file or from fits:
    int64 (``blanked`` a nullable Int64, missing when the generator failed), float64, and
    objects holding str or None."""
    table = pd.DataFrame(rows, columns=[name for name, _ in columns])
    for name, kind in columns:
        if kind == "int":
            table[name] = table[name].astype("Int64" if name == "blanked" else np.int64)
        elif kind == "float":
            table[name] = table[name].astype(np.float64)
        else:
            table[name] = table[name].astype(object).where(table[name].notna(), None)
    return table


def _progress_bar(progress, pending: int, total: int):
    show = progress if progress is not None else sys.stderr.isatty()
    if show and pending:
        try:
            from tqdm import tqdm
        except ImportError:
            if progress:
                raise ImportError('study(progress=True) draws its bar with tqdm, which is not '
                                  'installed: pip install "gapforge[study]"') from None
        else:
            return tqdm(total=pending, unit="fit", desc=f"study ({total - pending} of {total} done before)")
    return _NoBar()


class _NoBar:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass
