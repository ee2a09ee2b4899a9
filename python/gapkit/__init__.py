"""gapkit: what a study of imputation methods needs around gapforge's generators.

- ``MCAR(random_seed=None)``: missing completely at random. ``MCAR(random_seed=0)(data, 0.2)``
  returns a copy of ``data`` in which exactly ``ceil(0.2 * rows * columns)`` further cells are
  NaN, every present cell equally likely, the same holes for a seed whatever the number of worker
  threads.
- ``LogisticMAR``, ``LogisticMNAR``, ``SelfMaskedMNAR``, ``QuantileMNAR``: the probabilistic
  mechanisms of imputation benchmarks (logistic models of chosen or drawn drivers, self-masking,
  quantile censoring), with a strength, weights, and exact counts on request.
- ``amputate(data, generator, missing_rate, *, columns=None, return_mask=False,
  return_report=False)``: runs an ``MCAR``, ``gapforge.MAR`` or ``gapforge.MNAR`` on chosen
  columns, with one rate or a rate per column, and can return the mask of the cells it blanked
  and a ``Report`` of what each column had and lost.

- ``Amputer``: the generators and ``amputate`` as a scikit-learn transformer (needs the
  ``sklearn`` extra).
- ``plot_mask(mask, data=None)``: the picture of which cells a call blanked (needs the ``plot``
  extra).

Tables are NumPy arrays and pandas DataFrames, as for ``gapforge``, and also polars DataFrames
and pyarrow Tables (the ``polars`` and ``pyarrow`` extras), which come back as the same kind with
their column names and dtypes, holes as nulls. The input is never modified.
"""
import inspect as _inspect

from gapkit import _frames
from gapkit._amputate import ColumnReport, Report, amputate
from gapkit._native import core as _core
from gapkit._plot import plot_mask
from gapkit._probabilistic import LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR


class MCAR(_core.MCAR):
    __slots__ = ()
    __doc__ = _core.MCAR.__doc__

    def __call__(self, *args, **kwargs):
        # polars and pyarrow tables: their float64 columns go to the native call, which returns
        # the cells it blanked, written back as nulls (gapkit._frames). The arguments themselves
        # are bound by the native call, so that its messages stay those of MAR and MNAR.
        data = args[0] if args else kwargs.get("data")
        kind = _frames.table_kind(data)
        if kind is None:
            return super().__call__(*args, **kwargs)
        rest = {name: value for name, value in kwargs.items() if name != "data"}
        holes = super()._holes
        return _frames.call(lambda columns: holes(columns, *args[1:], **rest), data, kind)

    # What help() and inspect show: the arguments the native call binds.
    __call__.__signature__ = _inspect.Signature([
        _inspect.Parameter(name, _inspect.Parameter.POSITIONAL_OR_KEYWORD)
        for name in ("self", "data", "missing_rate")])


def __getattr__(name):
    # Amputer needs scikit-learn, an optional extra: imported on first use, so that gapkit imports
    # without it (and the ImportError names the extra).
    if name == "Amputer":
        from gapkit._sklearn import Amputer

        return Amputer
    raise AttributeError(f"module 'gapkit' has no attribute {name!r}")


# Amputer is an attribute but not star-imported: it needs scikit-learn, and `from gapkit import *`
# must work without the optional extras (plot_mask imports matplotlib only when it draws).
__all__ = ["MCAR", "LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR", "amputate", "Report",
           "ColumnReport", "plot_mask"]
