import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, SupportsFloat

import pandas as pd
from typing_extensions import TypeAlias

__all__ = ["study"]

_Metric: TypeAlias = str | Callable[[Any, Any, Any], SupportsFloat]

def study(
    data: Any,
    imputers: Mapping[str, Any],
    generators: Mapping[str, Callable[..., Any]],
    rates: Sequence[float],
    *,
    repeats: int = 3,
    columns: Sequence[Any] | None = None,
    metrics: Sequence[_Metric] | Mapping[str, _Metric] = ("rmse", "mae"),
    n_jobs: int | None = None,
    results: str | os.PathLike[str] | None = None,
    progress: bool | None = None,
    random_seed: int = 0,
) -> pd.DataFrame:
    """Every imputer (cloned for each fit) on the same holes of every generator (a callable taking
    random_seed), rate and repeat, scored on the blanked cells; in parallel through joblib; kept in
    a Parquet results file that a later run resumes. One row per imputer x generator x rate x repeat."""
