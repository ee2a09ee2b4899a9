"""The probabilistic generators of imputation benchmarks: ``LogisticMAR``, ``LogisticMNAR``,
``SelfMaskedMNAR`` and ``QuantileMNAR``.

Each class is its native state in ``gapkit._core`` (mechanism, parameters, seeded generator)
plus what belongs to tables: drivers named by label and the weights' shape. A call goes the way
of every gapkit call (``gapkit._amputate``), so they take every table kind ``amputate`` takes.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from gapkit import _amputate, _probabilistic_docs as _docs
from gapkit._native import core as _core

__all__ = ["LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR"]


# ---- parameters ------------------------------------------------------------------------------------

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
    if array.size == 0:
        raise ValueError("weights must hold at least one number (or be None to draw them)")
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
    """The call on a table, as every gapkit generator's: through gapkit's one way in, every column a
    target (drivers named at construction drive)."""

    __slots__ = ()

    def __call__(self, data, missing_rate):
        return _amputate.call(self, data, missing_rate)


# ---- the generators ------------------------------------------------------------------------------

class _Logistic(_Table):
    __slots__ = ()
    # Slots of the concrete classes (a mixin's slots would clash with the native layout).
    _obs_share: float
    _drivers: tuple[Any, ...] | None
    _weights: np.ndarray | None

    def __new__(cls, obs_share=0.3, *, drivers=None, weights=None, strength=1.0, exact=False, random_seed=None):
        shaped = _weights(weights, 2)
        rows = None if shaped is None else shaped.tolist()
        self = super().__new__(cls, obs_share, rows, strength, exact, random_seed)
        self._obs_share = float(obs_share)
        self._drivers = _drivers(drivers)
        self._weights = shaped
        return self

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

    def __repr__(self):
        extra = "" if self._weights is None else f", weights={self._weights.tolist()!r}"
        return f"SelfMaskedMNAR({self._parameters()}{extra})"


class QuantileMNAR(_Table, _core.QuantileMNAR):
    __slots__ = ()
    __doc__ = _docs.QUANTILE_MNAR

    def __new__(cls, q=0.25, *, cut="upper", share=1.0, exact=False, random_seed=None):
        return super().__new__(cls, q, cut, share, exact, random_seed)

    def __repr__(self):
        return f"QuantileMNAR({self._parameters()})"


for _cls in (LogisticMAR, LogisticMNAR, SelfMaskedMNAR, QuantileMNAR):
    _cls.__module__ = "gapkit"
del _cls
