"""The probabilistic generators of imputation benchmarks: ``LogisticMAR``, ``LogisticMNAR``,
``SelfMaskedMNAR`` and ``QuantileMNAR``.

Each class is its native state in ``gapkit._core`` (mechanism, parameters, seeded generator)
plus what belongs to tables: drivers named by label, the weights' shape, and the call on a NumPy
array or pandas DataFrame. The holes come from the engine, which returns the cells it blanked;
they are written into a copy, so the input is never modified.
"""
from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np

from gapkit import _probabilistic_docs as _docs
from gapkit._native import core as _core

__all__ = ["LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR"]


# ---- tables ------------------------------------------------------------------------------------

def _is_frame(data) -> bool:
    return type(data).__module__.partition(".")[0] == "pandas" and hasattr(data, "iloc")


def _float_table(data, name: str) -> np.ndarray:
    """The table as a 2-D float64 array (the input itself when it already is one; never written)."""
    if _is_frame(data):
        kinds = {dtype.kind for dtype in data.dtypes}
        if not kinds <= set("biuf"):
            raise TypeError(f"{name} needs a DataFrame of numbers; use gapkit.amputate for other columns")
        return data.to_numpy(dtype=np.float64, na_value=np.nan)
    array = np.asarray(data)
    if array.ndim != 2:
        raise ValueError(f"{name} needs a table with two dimensions, got {array.ndim}")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} needs a table of numbers, got dtype {array.dtype}")
    return np.asarray(array, dtype=np.float64)


def _columns_in_place(table: np.ndarray):
    """What the native entry reads in place: the C-ordered table, or its contiguous columns."""
    if table.flags.c_contiguous:
        return table
    if table.flags.f_contiguous:
        return [table[:, j] for j in range(table.shape[1])]
    return np.ascontiguousarray(table)


# Rows copied at a time: the interpreter takes Ctrl-C between two pieces of a large copy.
_COPY_ROWS = 1 << 16


def _copy(table: np.ndarray, order: Literal["C", "F"]) -> np.ndarray:
    """A copy of the table in the given order, made a block of rows at a time."""
    out = np.empty(table.shape, dtype=np.float64, order=order)
    for start in range(0, table.shape[0], _COPY_ROWS):
        out[start:start + _COPY_ROWS] = table[start:start + _COPY_ROWS]
    return out


def _result(data, out: np.ndarray):
    if _is_frame(data):
        return type(data)(out, index=data.index, columns=data.columns)
    return out


def _positions(data, labels, what: str) -> list[int]:
    """Column positions of `labels` (labels of a DataFrame, positions of an array), increasing."""
    if _is_frame(data):
        positions = []
        for label in labels:
            if label not in data.columns:
                raise ValueError(f"{what} names an unknown column: {label!r}")
            positions.append(int(data.columns.get_loc(label)))
    else:
        cols = np.asarray(data).shape[1] if np.ndim(data) == 2 else 0
        positions = []
        for label in labels:
            if isinstance(label, bool) or not isinstance(label, (int, np.integer)) or not 0 <= label < cols:
                raise ValueError(f"{what} names an unknown column: {label!r}")
            positions.append(int(label))
    if len(set(positions)) != len(positions):
        raise ValueError(f"{what} names a column twice")
    return sorted(positions)


def _rate(missing_rate) -> float:
    if isinstance(missing_rate, bool) or not isinstance(missing_rate, (int, float, np.integer, np.floating)):
        raise TypeError(f"missing_rate must be a number, got {type(missing_rate).__name__}")
    rate = float(missing_rate)
    if not 0.0 <= rate <= 1.0:
        raise ValueError(f"missing_rate must be between 0 and 1, got {missing_rate!r}")
    return rate


def _weights(weights, ndim: int):
    """None, or the weights as a float64 array of `ndim` dimensions, finite."""
    if weights is None:
        return None
    array = np.array(weights, dtype=np.float64)
    if array.ndim != ndim:
        shape = "(drivers, targets)" if ndim == 2 else "(columns,)"
        raise ValueError(f"weights must have the shape {shape}, got {array.ndim} dimensions")
    if not np.isfinite(array).all():
        raise ValueError("weights must be finite numbers")
    array.setflags(write=False)
    return array


def _drivers(drivers):
    if drivers is None:
        return None
    if isinstance(drivers, (str, bytes)) or not hasattr(drivers, "__iter__"):
        drivers = [drivers]
    drivers = tuple(drivers)
    if not drivers:
        raise ValueError("drivers must name at least one column (or be None to draw them)")
    return drivers


class _Table:
    """Runs a generator on a table and writes its holes into a copy: the call sequence of the four."""

    __slots__ = ()

    def _run(self, data, missing_rate, *, drivers=None, weights=None):
        name = f"{type(self).__name__}.__call__()"
        rate = _rate(missing_rate)
        table = _float_table(data, name)
        driver_positions = None if drivers is None else _positions(data, drivers, "drivers")
        columns = _columns_in_place(table)
        out = _copy(table, "F" if isinstance(columns, list) else "C")
        _raw, _present, info = _core.probabilistic_holes(self, columns, rate, None, driver_positions,
                                                         _columns_in_place(out))
        return _result(data, out), info


# ---- the generators ------------------------------------------------------------------------------

class _Logistic(_Table):
    __slots__ = ()
    # Slots of the concrete classes (a mixin's slots would clash with the native layout).
    _obs_share: float
    _drivers: tuple[Any, ...] | None
    _weights: np.ndarray | None

    def __new__(cls, obs_share=0.3, *, drivers=None, weights=None, strength=1.0, exact=False, random_seed=None):
        shaped = _weights(weights, 2)
        flat = None if shaped is None else shaped.ravel().tolist()
        self = super().__new__(cls, obs_share, flat, strength, exact, random_seed)
        self._obs_share = float(obs_share)
        self._drivers = _drivers(drivers)
        self._weights = shaped
        return self

    def _check_shape(self, table_cols: int, data):
        if self._weights is None:
            return
        drivers = (len(self._drivers) if self._drivers is not None
                   else max(1, math.floor(self._obs_share * table_cols)))
        targets = table_cols - drivers
        if self._weights.shape != (drivers, targets):
            raise ValueError(f"weights must have the shape (drivers, targets) = ({drivers}, {targets}), "
                             f"got {self._weights.shape}")

    def __call__(self, data, missing_rate):
        cols = _float_table(data, f"{type(self).__name__}.__call__()").shape[1] if self._weights is not None else 0
        self._check_shape(cols, data)
        holed, _ = self._run(data, missing_rate, drivers=self._drivers)
        return holed

    def __repr__(self):
        extra = ""
        if self._drivers is not None:
            extra += f", drivers={list(self._drivers)!r}"
        if self._weights is not None:
            extra += f", weights={self._weights.tolist()!r}"
        return f"{type(self).__name__}({self._parameters()}{extra})"


class LogisticMAR(_Logistic, _core.LogisticMAR):
    __slots__ = ("_obs_share", "_drivers", "_weights")
    __doc__ = _docs.LOGISTIC_MAR


class LogisticMNAR(_Logistic, _core.LogisticMNAR):
    __slots__ = ("_obs_share", "_drivers", "_weights")
    __doc__ = _docs.LOGISTIC_MNAR


class SelfMaskedMNAR(_Table, _core.SelfMaskedMNAR):
    __slots__ = ("_weights",)
    __doc__ = _docs.SELF_MASKED_MNAR
    _weights: np.ndarray | None

    def __new__(cls, *, weights=None, strength=1.0, exact=False, random_seed=None):
        shaped = _weights(weights, 1)
        self = super().__new__(cls, None if shaped is None else shaped.tolist(), strength, exact, random_seed)
        self._weights = shaped
        return self

    def __call__(self, data, missing_rate):
        holed, _ = self._run(data, missing_rate)
        return holed

    def __repr__(self):
        extra = "" if self._weights is None else f", weights={self._weights.tolist()!r}"
        return f"SelfMaskedMNAR({self._parameters()}{extra})"


class QuantileMNAR(_Table, _core.QuantileMNAR):
    __slots__ = ()
    __doc__ = _docs.QUANTILE_MNAR

    def __new__(cls, q=0.25, *, cut="upper", share=1.0, exact=False, random_seed=None):
        return super().__new__(cls, q, cut, share, exact, random_seed)

    def __call__(self, data, missing_rate):
        holed, _ = self._run(data, missing_rate)
        return holed

    def __repr__(self):
        return f"QuantileMNAR({self._parameters()})"


for _cls in (LogisticMAR, LogisticMNAR, SelfMaskedMNAR, QuantileMNAR):
    _cls.__module__ = "gapkit"
del _cls
