from typing import Any, NamedTuple

import pandas as pd
from matplotlib.axes import Axes

__all__ = ["little_test", "LittleTest", "patterns", "plot_patterns"]

class LittleTest(NamedTuple):
    """The result of little_test: the chi-square statistic, its degrees of freedom and the p-value
    (small values speak against missing completely at random)."""

    statistic: float
    df: int
    p_value: float

def little_test(data: Any) -> LittleTest:
    """Little's test of missing completely at random, from the maximum-likelihood (EM) mean and
    covariance of a table of numbers (a NumPy array or a pandas, polars or pyarrow table)."""

def patterns(data: Any) -> pd.DataFrame:
    """The distinct patterns of missing cells: one 0/1 int column per table column (1 observed, 0
    missing) and an int column "count", most frequent first."""

def plot_patterns(table: pd.DataFrame, *, ax: Axes | None = None, title: str | None = None) -> Axes:
    """Draw a pattern table (with "count", or a float "freq" column): the pattern matrix, counts on
    the left, missing columns per pattern on the right, missing per column below."""
