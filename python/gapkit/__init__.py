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
from gapkit._amputate import ColumnReport, Report, amputate
from gapkit._native import core as _core

MCAR = _core.MCAR

__all__ = ["MCAR", "amputate", "Report", "ColumnReport"]
