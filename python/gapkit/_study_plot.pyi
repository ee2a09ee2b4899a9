import os
from typing import Any

import pandas as pd
from matplotlib.figure import Figure

__all__ = ["plot_study"]

def plot_study(
    results: pd.DataFrame | str | os.PathLike[str],
    metric: str | None = None,
    *,
    columns: int | None = None,
    title: str | None = None,
) -> Figure:
    """Draw a study's error against the missing rate: one panel per imputer, one line per generator
    (the mean over repeats), with a band from the smallest to the largest repeat."""
