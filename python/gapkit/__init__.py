"""gapkit: what a study of imputation methods needs around gapforge's generators.

- ``MCAR(random_seed=None)``: missing completely at random. ``MCAR(random_seed=0)(data, 0.2)``
  returns a copy of ``data`` in which exactly ``ceil(0.2 * rows * columns)`` further cells are
  NaN, every present cell equally likely, the same holes for a seed whatever the number of worker
  threads.
- ``amputate(data, generator, missing_rate, *, columns=None, return_mask=False,
  return_report=False)``: runs an ``MCAR``, ``gapforge.MAR`` or ``gapforge.MNAR`` on chosen
  columns, with one rate or a rate per column, and can return the mask of the cells it blanked
  and a ``Report`` of what each column had and lost.

Tables are NumPy arrays and pandas DataFrames, as for ``gapforge``; the input is never modified.
"""
from gapkit import _frames
from gapkit._amputate import ColumnReport, Report, amputate
from gapkit._native import core as _core
from gapkit._plot import plot_mask


class MCAR(_core.MCAR):
    __slots__ = ()
    __doc__ = _core.MCAR.__doc__

    def __call__(self, data, missing_rate):
        # polars and pyarrow tables: read into the float64 array the native call takes, holes
        # written back as nulls (gapkit._frames); everything else goes to the native call as is.
        kind = _frames.table_kind(data)
        if kind is not None:
            return _frames.call(super().__call__, data, kind, missing_rate)
        return super().__call__(data, missing_rate)


def __getattr__(name):
    # Amputer needs scikit-learn, an optional extra: imported on first use, so that gapkit imports
    # without it (and the ImportError names the extra).
    if name == "Amputer":
        from gapkit._sklearn import Amputer

        return Amputer
    raise AttributeError(f"module 'gapkit' has no attribute {name!r}")


__all__ = ["MCAR", "amputate", "Report", "ColumnReport", "Amputer", "plot_mask"]
