from typing import Any, Literal, Mapping, Sequence

import numpy as np
from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin  # type: ignore[import-untyped]

from gapkit import Geometric

class Amputer(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Blank cells of a table by any gapkit generator: a scikit-learn transformer that builds the
    generator inside each transform and calls gapkit.amputate. Pickles, deep-copies and clones."""

    mechanism: Literal["MCAR", "MAR", "MNAR", "Outages", "Ampute", "LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR",
                       "QuantileMNAR"]
    missing_rate: float | Mapping[Any, float]
    columns: Sequence[Any] | None
    mode: str | None
    mean: float | None
    variance: float | None
    block_size: tuple[float, float] | None
    n_blobs: int | None
    max_missing_per_column: float | None
    length: int | tuple[int, int] | Geometric | None
    blackout: bool | None
    protect_start: float | None
    random_state: int | np.random.RandomState | None
    ampute: dict[str, Any] | None
    options: dict[str, Any] | None
    n_features_in_: int
    feature_names_in_: np.ndarray[Any, np.dtype[np.object_]]

    def __init__(
        self,
        mechanism: Literal["MCAR", "MAR", "MNAR", "Outages", "Ampute", "LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR",
                       "QuantileMNAR"] = "MCAR",
        *,
        missing_rate: float | Mapping[Any, float] = 0.1,
        columns: Sequence[Any] | None = None,
        mode: str | None = None,
        mean: float | None = None,
        variance: float | None = None,
        block_size: tuple[float, float] | None = None,
        n_blobs: int | None = None,
        max_missing_per_column: float | None = None,
        length: int | tuple[int, int] | Geometric | None = None,
        blackout: bool | None = None,
        protect_start: float | None = None,
        ampute: dict[str, Any] | None = None,
        options: dict[str, Any] | None = None,
        random_state: int | np.random.RandomState | None = None,
    ) -> None: ...
    def fit(self, X: Any, y: Any = None) -> Amputer:
        """Check the parameters against X and remember its columns."""
    def transform(self, X: Any) -> Any:
        """A copy of X with cells blanked: the same kind as X, or what set_output asks for."""
    def fit_transform(self, X: Any, y: Any = None) -> Any:  # type: ignore[override]
        """fit(X) then transform(X), with X read and checked once."""
    def __sklearn_tags__(self) -> Any: ...
