"""``Geometric``: the way to ask ``Outages`` for geometric outage lengths with a given mean."""
from __future__ import annotations

import math
import numbers

__all__ = ["Geometric"]


class Geometric:
    """Outage lengths 1, 2, 3, ... drawn geometrically with the given mean.

    ``P(length = k) = (1 - p) ** (k - 1) * p`` with ``p = 1 / mean``: the length of a stretch
    during which a device that fails at a constant rate stays down, memoryless (having been down k
    steps does not make the end more likely). ``mean=1`` gives outages of one step.

    ``Outages(length=Geometric(12))`` places outages of mean length 12.
    """

    __slots__ = ("_mean",)
    _mean: float

    def __init__(self, mean: float):
        if isinstance(mean, bool) or not isinstance(mean, numbers.Real):
            raise TypeError(f"mean must be a real number, not {type(mean).__name__}")
        value = float(mean)
        if not (math.isfinite(value) and value >= 1.0):
            raise ValueError(f"the mean length must be a finite number of at least 1, got {mean!r}")
        self._mean = value

    @property
    def mean(self) -> float:
        return self._mean

    def __repr__(self) -> str:
        return f"Geometric(mean={self._mean!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Geometric) and other._mean == self._mean

    def __hash__(self) -> int:
        return hash((Geometric, self._mean))

    def __reduce__(self):
        return (Geometric, (self._mean,))
