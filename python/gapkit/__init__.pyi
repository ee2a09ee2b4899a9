"""gapkit: what a study of imputation methods needs around gapforge's generators.

``MCAR`` blanks cells completely at random; ``Ampute`` blanks whole patterns of cells of chosen rows;
``amputate`` runs an ``MCAR``, ``Ampute``, ``gapforge.MAR`` or ``gapforge.MNAR`` on chosen columns, with one rate or a rate per column, and can return the mask of
the cells it blanked and a ``Report`` of each column's present and blanked cells.
"""

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, SupportsFloat, SupportsIndex, overload

import numpy as np
import numpy.typing as npt
import pandas as pd
from typing_extensions import Self, TypeAlias

from gapforge import MAR, MNAR

from gapkit._plot import plot_mask as plot_mask
from gapkit._diagnostics import LittleTest as LittleTest, little_test as little_test, patterns as patterns, plot_patterns as plot_patterns
from gapkit._study import study as study
from gapkit._study_plot import plot_study as plot_study
from gapkit._sklearn import Amputer as Amputer

__all__ = ["MCAR", "Outages", "Geometric", "Ampute", "LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR",
           "amputate", "Report", "ColumnReport", "OutageReport", "LogitReport", "PatternReport", "plot_mask", "study", "plot_study",
           "little_test", "LittleTest", "patterns", "plot_patterns"]

__version__: str  # the installed distribution's version (importlib.metadata)

_Real: TypeAlias = SupportsFloat | SupportsIndex
_Rates: TypeAlias = _Real | Mapping[Any, _Real]

# gapkit.MCAR is a Python subclass of the native type (it adds polars and pyarrow tables), so it
# is not a disjoint base itself.
class MCAR:
    """Missing completely at random: every present cell is equally likely to go missing.

    A call returns a copy of ``data`` in which exactly ``ceil(missing_rate * rows * columns)``
    further cells are NaN, chosen uniformly among the cells that are not NaN already. A NaN,
    negative or zero rate blanks nothing. There is no cap below 1 and no warning; asking for more
    cells than are present is a ``ValueError`` that says how many were asked and how many were
    present.

    Parameters
    ----------
    random_seed
        An integer gives the same holes on any machine and for any ``GAPFORGE_NUM_THREADS``;
        ``None`` draws a seed from the operating system. The generator advances with every call.
    """

    def __new__(cls, random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: npt.NDArray[np.float64], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[Any]: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

_Mechanism: TypeAlias = Literal["MAR", "MNAR", "MCAR", "mar", "mnar", "mcar"]
_Shape: TypeAlias = Literal["right", "left", "mid", "tail"]
_Matrix: TypeAlias = Sequence[Sequence[float]] | npt.NDArray[Any]

# gapkit.Ampute is a Python subclass of the native type (its call goes through amputate's path).
class Ampute:
    """Multivariate amputation: rows lose whole patterns of cells, each pattern with its own share,
    mechanism and shape. The full account of a call is the class's docstring."""

    def __new__(cls, patterns: _Matrix | None = None, freqs: Sequence[float] | npt.NDArray[Any] | None = None,
                mechanism: str | Sequence[str] = "MAR", weights: _Matrix | None = None,
                shape: str | Sequence[str] = "right", *, by: Literal["rows", "cells"] = "rows",
                exact: bool = False, random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: npt.NDArray[np.float64], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[Any]: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table
    def pattern_table(self, columns: int | Sequence[Any] | None = None) -> pd.DataFrame: ...
    @property
    def patterns(self) -> list[list[int]] | None: ...
    @property
    def freqs(self) -> list[float] | None: ...
    @property
    def mechanism(self) -> str | list[str]: ...
    @property
    def weights(self) -> list[list[float]] | None: ...
    @property
    def shape(self) -> str | list[str]: ...
    @property
    def by(self) -> str: ...
    @property
    def exact(self) -> bool: ...

@dataclass(frozen=True)
class PatternReport:
    """What one pattern of an ``Ampute`` call was given: the pattern over the chosen columns (1
    kept, 0 blanked), its share, mechanism and shape, its candidate, eligible and asked rows, the
    rows that got it, and the fitted shift of its logistic function."""

    pattern: dict[Any, int]
    freq: float
    mechanism: str
    shape: str
    candidates: int
    eligible: int
    asked: int
    rows: int
    shift: float
    def to_dict(self) -> dict[str, Any]: ...

_Weights: TypeAlias = Sequence[Sequence[_Real]] | npt.ArrayLike

class LogisticMAR:
    """Logistic MAR: fully observed columns drive the holes of the others, each cell blanked with
    probability ``sigmoid(strength * score + intercept)``. See ``help(gapkit.LogisticMAR)``."""

    def __new__(cls, obs_share: _Real = 0.3, *, drivers: Sequence[Any] | Any | None = None,
                weights: _Weights | None = None, strength: _Real = 1.0, exact: bool = False,
                random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

class LogisticMNAR:
    """Logistic MNAR: ``LogisticMAR``, then the driving columns blanked completely at random.
    See ``help(gapkit.LogisticMNAR)``."""

    def __new__(cls, obs_share: _Real = 0.3, *, drivers: Sequence[Any] | Any | None = None,
                weights: _Weights | None = None, strength: _Real = 1.0, exact: bool = False,
                random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

class SelfMaskedMNAR:
    """Self-masked MNAR: each column's own values drive its holes. See ``help(gapkit.SelfMaskedMNAR)``."""

    def __new__(cls, *, weights: npt.ArrayLike | None = None, strength: _Real = 1.0, exact: bool = False,
                random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

class QuantileMNAR:
    """Quantile censoring: cells beyond a cut of their column go missing. See ``help(gapkit.QuantileMNAR)``."""

    def __new__(cls, q: _Real = 0.25, *, cut: Literal["upper", "lower", "both"] = "upper", share: _Real = 1.0,
                exact: bool = False, random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

@dataclass(frozen=True)
class ColumnReport:
    """What one column had and lost in an ``amputate`` call: its label or index, the cells present
    before the call, the cells the call blanked, and for ``MAR`` the column that drove its holes."""

    column: Any
    present: int
    blanked: int
    driver: Any = None
    outages: OutageReport | None = None
    logit: LogitReport | None = None
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True)
class LogitReport:
    """What decided a column's holes in a call of a probabilistic generator: its role, the weights
    of the columns its score sums, the fitted intercept, the cells that could be blanked, and for
    quantile censoring the cut values."""

    role: str
    weights: dict[Any, float]
    intercept: float
    eligible: int
    low: float | None = None
    high: float | None = None
    def to_dict(self) -> dict[str, Any]: ...

class OutageReport:
    """The outages an ``Outages`` call placed in one column: their count and lengths."""

    lengths: npt.NDArray[np.int64]
    def __init__(self, lengths: Any) -> None: ...
    @property
    def count(self) -> int: ...
    @property
    def shortest(self) -> int | None: ...
    @property
    def longest(self) -> int | None: ...
    @property
    def mean(self) -> float: ...
    def histogram(self) -> dict[int, int]: ...
    def to_dict(self) -> dict[str, Any]: ...

class Report:
    """Per chosen column, the cells present before an ``amputate`` call and those it blanked."""

    generator: str
    columns: tuple[ColumnReport, ...]
    patterns: tuple[PatternReport, ...]
    drivers: tuple[Any, ...]
    rate: Any
    rows: int | None
    def __init__(self, generator: str, columns: list[ColumnReport],
                 patterns: list[PatternReport] | None = None, drivers: list[Any] | None = None,
                 rate: Any = None, rows: int | None = None) -> None: ...
    @property
    def share(self) -> float: ...
    @property
    def present(self) -> int: ...
    @property
    def blanked(self) -> int: ...
    def __iter__(self) -> Iterator[ColumnReport]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, column: Any) -> ColumnReport: ...
    def to_dict(self) -> dict[Any, dict[str, Any]]: ...

class Geometric:
    """Outage lengths 1, 2, 3, ... drawn geometrically with the given mean (at least 1)."""

    def __init__(self, mean: float) -> None: ...
    @property
    def mean(self) -> float: ...

# gapkit.Outages, like MCAR, is a Python subclass of its native type.
class Outages:
    """Missing runs along time: outages of consecutive rows of a column (or, with ``blackout``, of
    every column), exactly ``ceil(missing_rate * cells)`` cells, never overlapping nor touching a
    missing cell; 3-D arrays of samples x steps x features are batches of tables."""

    def __new__(cls, length: int | tuple[int, int] | Geometric = (5, 50), *, blackout: bool = False,
                protect_start: float = 0.0, random_seed: int | None = None) -> Self: ...
    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: _Real) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(self, data: pd.DataFrame, missing_rate: _Real) -> pd.DataFrame: ...
    @overload
    def __call__(self, data: Any, missing_rate: _Real) -> Any: ...  # a polars or pyarrow table

_Generator: TypeAlias = (MCAR | MAR | MNAR | Outages | Ampute | LogisticMAR | LogisticMNAR | SelfMaskedMNAR
                         | QuantileMNAR)
_Columns: TypeAlias = Sequence[Any] | None

@overload
def amputate(data: pd.DataFrame, generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[False] = False, return_report: Literal[False] = False) -> pd.DataFrame: ...
@overload
def amputate(data: pd.DataFrame, generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[True], return_report: Literal[False] = False) -> tuple[pd.DataFrame, pd.DataFrame]: ...
@overload
def amputate(data: pd.DataFrame, generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[False] = False, return_report: Literal[True]) -> tuple[pd.DataFrame, Report]: ...
@overload
def amputate(data: pd.DataFrame, generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[True], return_report: Literal[True]) -> tuple[pd.DataFrame, pd.DataFrame, Report]: ...
@overload
def amputate(data: npt.NDArray[Any], generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[False] = False, return_report: Literal[False] = False) -> npt.NDArray[Any]: ...
@overload
def amputate(data: npt.NDArray[Any], generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[True], return_report: Literal[False] = False) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]: ...
@overload
def amputate(data: npt.NDArray[Any], generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[False] = False, return_report: Literal[True]) -> tuple[npt.NDArray[Any], Report]: ...
@overload
def amputate(data: npt.NDArray[Any], generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: Literal[True], return_report: Literal[True]) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_], Report]: ...
@overload
def amputate(data: Any, generator: _Generator, missing_rate: _Rates, *, columns: _Columns = None,
             return_mask: bool = False, return_report: bool = False) -> Any: ...
