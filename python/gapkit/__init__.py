"""gapkit: what a study of imputation methods needs around gapforge's generators.

- ``MCAR(random_seed=None)``: missing completely at random. ``MCAR(random_seed=0)(data, 0.2)``
  returns a copy of ``data`` in which exactly ``ceil(0.2 * rows * columns)`` further cells are
  NaN, every present cell equally likely, the same holes for a seed whatever the number of worker
  threads.
- ``LogisticMAR``, ``LogisticMNAR``, ``SelfMaskedMNAR``, ``QuantileMNAR``: the probabilistic
  mechanisms of imputation benchmarks (logistic models of chosen or drawn drivers, self-masking,
  quantile censoring), with a strength, weights, and exact counts on request.
- ``Outages(length=(5, 50), *, blackout=False, protect_start=0.0, random_seed=None)``: runs of
  missing cells along time (rows are time steps, columns series), exactly
  ``ceil(rate * rows * columns)`` cells, never overlapping nor touching a missing cell; whole rows
  with ``blackout=True``; lengths fixed, from a range, or ``Geometric(mean)``. 3-D arrays of
  samples x steps x features are batches of tables (for ``MCAR`` and ``amputate`` too).
- ``amputate(data, generator, missing_rate, *, columns=None, return_mask=False,
  return_report=False)``: runs any of these generators (or ``gapforge.MAR``, ``gapforge.MNAR``) on
  chosen columns, with one rate or a rate per column, and can return the mask of the cells it
  blanked and a ``Report`` of what each column had and lost.

- ``Amputer``: the generators and ``amputate`` as a scikit-learn transformer (needs the
  ``sklearn`` extra).
- ``plot_mask(mask, data=None)``: the picture of which cells a call blanked (needs the ``plot``
  extra).
- ``study(data, imputers, generators, rates, ...)``: every imputer on the same holes of every
  generator, rate and repeat, scored on the blanked cells, in parallel through joblib and kept in
  a results file that a later run resumes; ``plot_study`` draws its table (the ``study`` extra).
- ``little_test(data)``: Little's test of missing completely at random; ``patterns(data)``: the
  distinct patterns of missing cells and their counts, drawn by ``plot_patterns``.

Tables are NumPy arrays and pandas DataFrames, as for ``gapforge``, and also polars DataFrames
and pyarrow Tables (the ``polars`` and ``pyarrow`` extras), which come back as the same kind with
their column names and dtypes, holes as nulls. The input is never modified.

``gapkit.__version__`` is the version of the installed distribution (``gapforge``), which also
carries ``gapforge`` and ``datashim``: ``importlib.metadata.version("gapforge")``.
"""
import inspect as _inspect
from importlib import metadata as _metadata

import numpy as _np

from gapkit import _amputate, _tables
from gapkit._amputate import amputate
from gapkit._lengths import Geometric
from gapkit._ampute import Ampute
from gapkit._native import core as _core
from gapkit._outages_doc import OUTAGES_DOC as _OUTAGES_DOC
from gapkit._plot import plot_mask
from gapkit._probabilistic import LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR
from gapkit._report import ColumnReport, LogitReport, OutageReport, PatternReport, Report
from gapkit._diagnostics import LittleTest, little_test, patterns, plot_patterns
from gapkit._study import study
from gapkit._study_plot import plot_study

try:
    __version__ = _metadata.version("gapforge")
except _metadata.PackageNotFoundError:  # a build installed without its metadata
    __version__ = "unknown"


# The arguments of a generator's call, as the native call binds them.
_CALL = _inspect.Signature([_inspect.Parameter(name, _inspect.Parameter.POSITIONAL_OR_KEYWORD)
                            for name in ("self", "data", "missing_rate")])


Ampute.__module__ = "gapkit"


class MCAR(_core.MCAR):
    __slots__ = ()
    __doc__ = _core.MCAR.__doc__

    def __call__(self, *args, **kwargs):
        # polars and pyarrow tables, and NumPy arrays of other than two dimensions (a 3-D batch,
        # or the error that says which are taken), take the one way of every gapkit call
        # (gapkit._amputate.call); 2-D NumPy arrays and pandas DataFrames the native call. Arguments that do not bind are left
        # to the native call, so that its messages stay those of MAR and MNAR.
        data = args[0] if args else kwargs.get("data")
        if _tables.narwhals_kind(data) is None and not (isinstance(data, _np.ndarray) and data.ndim != 2):
            hint = _tables.near_table_hint(data)
            if hint is not None:
                raise TypeError(f"Unsupported type: '{type(data).__name__}'. Supported types are: "
                                f"numpy.ndarray, pandas.DataFrame, polars.DataFrame, pyarrow.Table "
                                f"({hint})")
            return _tables.keep_exact(data, super().__call__(*args, **kwargs))
        try:
            bound = _CALL.bind(self, *args, **kwargs)
        except TypeError:
            return super().__call__(*args, **kwargs)
        return _amputate.call(self, bound.arguments["data"], bound.arguments["missing_rate"])

    __call__.__signature__ = _CALL  # what help() and inspect show


class Outages(_core.Outages):
    __slots__ = ()
    __doc__ = _OUTAGES_DOC

    def __call__(self, data, missing_rate):
        # Every table kind takes the one way of every gapkit call, all columns its targets.
        return _amputate.call(self, data, missing_rate)


def __getattr__(name):
    # Amputer needs scikit-learn, an optional extra: imported on first use, so that gapkit imports
    # without it (and the ImportError names the extra).
    if name == "Amputer":
        from gapkit._sklearn import Amputer

        return Amputer
    raise AttributeError(f"module 'gapkit' has no attribute {name!r}")


# Amputer is an attribute but not star-imported: it needs scikit-learn, and `from gapkit import *`
# must work without the optional extras (plot_mask imports matplotlib only when it draws).
__all__ = ["MCAR", "Outages", "Geometric", "Ampute", "LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR",
           "amputate", "Report", "ColumnReport", "OutageReport", "LogitReport", "PatternReport", "plot_mask", "study", "plot_study",
           "little_test", "LittleTest", "patterns", "plot_patterns"]
