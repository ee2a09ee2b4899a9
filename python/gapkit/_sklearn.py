"""Amputer: the generators and amputate as a scikit-learn transformer (scikit-learn is an optional
extra).

The transformer holds parameters only. The generator it describes is built inside each `transform`,
where it runs, because generators hold a random stream that neither pickles nor deep-copies; so an
Amputer pickles, deep-copies and clones like any estimator, and joblib and process pools carry it.
"""
from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import Any

import numpy as np

try:
    from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin, _fit_context
    from sklearn.utils import check_random_state
    from sklearn.utils._param_validation import Interval, StrOptions
    from sklearn.utils.validation import check_array, check_is_fitted, validate_data
except ImportError as error:
    raise ImportError('gapkit.Amputer is a scikit-learn transformer, and scikit-learn is not '
                      'installed (or older than 1.6): pip install "gapforge[sklearn]"') from error

from gapforge import MAR, MNAR

from . import _amputate, _tables
from ._ampute import Ampute
from ._lengths import Geometric
from ._native import core as _core
from ._probabilistic import LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR

# The probabilistic generators, by the name `mechanism` gives them; `options` holds their arguments.
_PROBABILISTIC = {"LogisticMAR": LogisticMAR, "LogisticMNAR": LogisticMNAR, "SelfMaskedMNAR": SelfMaskedMNAR,
                  "QuantileMNAR": QuantileMNAR}

# The seed of a generator is a 64-bit unsigned integer; a RandomState draws one below this bound.
_SEED_BOUND = 2**63


class Amputer(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Blank cells of a table by any gapkit generator: a transformer for scikit-learn pipelines.

    ``transform`` returns a copy of its input in which cells are missing, built by
    ``gapkit.amputate(X, generator, missing_rate, columns=columns)`` with the generator that the
    parameters describe. Tables come back as the same kind (a NumPy array, a pandas, polars or
    pyarrow table; holes are NaN in arrays and pandas float columns, nulls in polars and pyarrow),
    or as the container that ``set_output`` asks for. Numeric arrays (integers, booleans, float32)
    come back as float64, so that they can hold NaN.

    Parameters
    ----------
    mechanism : {"MCAR", "MAR", "MNAR", "Outages", "Ampute", "LogisticMAR", "LogisticMNAR", \
"SelfMaskedMNAR", "QuantileMNAR"}, default="MCAR"
        The generator: ``gapkit.MCAR``, ``gapforge.MAR``, ``gapforge.MNAR``, ``gapkit.Outages``
        (runs of missing cells along the rows, which are time steps), ``gapkit.Ampute`` (whole
        patterns of cells of chosen rows; ``missing_rate`` is then one number, as ``Ampute`` counts)
        or one of the probabilistic generators of that name (``missing_rate`` is then each chosen
        column's share, as they count).
    missing_rate : float in [0, 1] or dict, default=0.1
        The share of the chosen columns' cells to blank, or a mapping from column to its own
        share (each column gets its own count; not for the BLOCK and BLOB modes).
    columns : list of labels or indices, default=None
        The columns that may receive holes, as ``amputate`` names them: labels of a DataFrame
        (integer labels included) or of a polars or pyarrow table, indices of an array (negative
        ones count from the end); the others come back untouched. ``None``: every column.
    mode : str, default=None
        MAR and MNAR only: ``"GM"`` (the generators' default), ``"MAX"``, ``"MIN"``, and for MNAR
        ``"BLOCK"`` and ``"BLOB"``; case-insensitive.
    mean, variance : float, default=None
        GM only: where each column's Gaussian is centred and how wide it is.
    block_size : (float, float), default=None
        MNAR BLOCK only: the largest block as (share of columns, share of rows).
    n_blobs : int, default=None
        MNAR BLOB only: the number of blobs.
    max_missing_per_column : float in (0, 1], default=None
        MAR and MNAR only: caps the rate (``None``: the generators' default 0.8).
    length : int, (int, int) or gapkit.Geometric, default=None
        Outages only: how long an outage is (``None``: ``Outages``' default, 5 to 50 rows).
    blackout : bool, default=None
        Outages only: every chosen column goes down over the same rows.
    protect_start : float in [0, 1), default=None
        Outages only: the share of leading rows never blanked.
    ampute : dict, default=None
        Ampute only: the keyword arguments of ``gapkit.Ampute`` (``patterns``, ``freqs``,
        ``mechanism``, ``weights``, ``shape``, ``by``, ``exact``; not ``random_seed``, which comes
        from ``random_state``). ``None``: Ampute's defaults.
    options : dict, default=None
        LogisticMAR, LogisticMNAR, SelfMaskedMNAR and QuantileMNAR only: the keyword arguments of
        that class (``obs_share``, ``drivers``, ``weights``, ``strength``, ``exact``; ``q``,
        ``cut``, ``share``; not ``random_seed``, which comes from ``random_state``). ``None``: the
        class's defaults.
    random_state : int, RandomState instance or None, default=None
        An integer is the generator's seed: every ``transform`` blanks the same cells of the same
        table, the cells that ``amputate`` with a generator of that ``random_seed`` blanks. A
        ``RandomState`` gives each ``transform`` a seed drawn from it; ``None`` seeds every
        ``transform`` from the operating system.

    Attributes
    ----------
    n_features_in_ : int
        The number of columns seen by ``fit``.
    feature_names_in_ : ndarray of str
        The column names seen by ``fit``, when they were all strings.

    Notes
    -----
    A parameter the mechanism does not use (``mode`` for MCAR, ``n_blobs`` with ``mode="max"``)
    is ignored with a ``UserWarning``, as the generators do. ``fit`` checks ``columns`` and a rate
    mapping against the table as ``amputate`` checks them (the same errors), and ``transform``
    refuses a table whose columns differ from those seen by ``fit`` (``ValueError`` naming them).

    ``set_output(transform="pandas")`` turns a polars or pyarrow result into a DataFrame with NaN;
    ``set_output(transform="polars")`` turns an array or DataFrame result into a polars DataFrame
    with nulls where cells are missing.

    In GM mode (MAR and MNAR with ``mode=None`` or ``"GM"``) ``fit`` and ``transform`` refuse a
    table whose chosen columns hold NaN, infinite values or texts read as missing (``"nan"``,
    ``"<NA>"``, ...) with a ``ValueError``: GM fits a Gaussian to each column's values and needs
    them finite (called directly, the generators stop with ``gapforge.InternalFailure``).

    ``sklearn.utils.estimator_checks.check_estimator`` passes, except for two checks that cannot
    hold for a transformer that blanks a share of the whole table it is given:

    - ``check_methods_subset_invariance``: transforming a batch of rows and transforming the whole
      table give different holes in those rows, because the cells to blank are counted and chosen
      over the table that is passed;
    - ``check_methods_sample_order_invariance``: shuffling the rows moves the values under the
      generator's draws, so the holes do not follow the rows.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.impute import SimpleImputer
    >>> from sklearn.pipeline import make_pipeline
    >>> from gapkit import Amputer
    >>> X = np.arange(40.0).reshape(10, 4)
    >>> holed = Amputer(missing_rate=0.25, random_state=0).fit_transform(X)
    >>> int(np.isnan(holed).sum())
    10
    >>> pipeline = make_pipeline(Amputer(missing_rate=0.25, random_state=0), SimpleImputer())
    >>> pipeline.fit_transform(X).shape
    (10, 4)
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "mechanism": [StrOptions({"MCAR", "MAR", "MNAR", "Outages", "Ampute", *_PROBABILISTIC})],
        "missing_rate": [Interval(Real, 0, 1, closed="both"), dict],
        "columns": ["array-like", None],
        "mode": [str, None],
        "mean": [Real, None],
        "variance": [Real, None],
        "block_size": [tuple, list, None],
        "n_blobs": [Interval(Integral, 0, None, closed="left"), None],
        "max_missing_per_column": [Interval(Real, 0, 1, closed="right"), None],
        "length": [Interval(Integral, 1, None, closed="left"), tuple, list, Geometric, None],
        "blackout": ["boolean", None],
        "protect_start": [Interval(Real, 0, 1, closed="left"), None],
        "random_state": ["random_state"],
        "ampute": [dict, None],
        "options": [dict, None],
    }

    def __init__(self, mechanism: str = "MCAR", *, missing_rate: float | dict[Any, float] = 0.1,
                 columns: Any = None, mode: str | None = None, mean: float | None = None,
                 variance: float | None = None, block_size: tuple[float, float] | None = None,
                 n_blobs: int | None = None, max_missing_per_column: float | None = None,
                 length: Any = None, blackout: bool | None = None, protect_start: float | None = None,
                 ampute: dict[str, Any] | None = None, options: dict[str, Any] | None = None,
                 random_state: Any = None) -> None:
        self.mechanism = mechanism
        self.missing_rate = missing_rate
        self.columns = columns
        self.mode = mode
        self.mean = mean
        self.variance = variance
        self.block_size = block_size
        self.n_blobs = n_blobs
        self.max_missing_per_column = max_missing_per_column
        self.length = length
        self.blackout = blackout
        self.protect_start = protect_start
        self.ampute = ampute
        self.options = options
        self.random_state = random_state

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any = None) -> "Amputer":
        """Check the parameters against X and remember its columns.

        Parameters
        ----------
        X : array or table, rows x columns
            The table that ``transform`` will be given (or one with the same columns).
        y : ignored

        Returns
        -------
        self : Amputer
        """
        self._checked(X, reset=True)
        return self

    def transform(self, X: Any) -> Any:
        """A copy of X with cells blanked.

        Parameters
        ----------
        X : array or table, rows x columns
            With the columns seen by ``fit``.

        Returns
        -------
        X_holed : array or table of the same shape
            The same kind as X, or what ``set_output`` asks for.
        """
        check_is_fitted(self)
        return self._blank(*self._checked(X, reset=False))

    def fit_transform(self, X: Any, y: Any = None) -> Any:
        """``fit(X)`` then ``transform(X)``, with X read and checked once (the checks of a GM
        table are a pass over every cell).

        Returns
        -------
        X_holed : array or table of the same shape
            The same kind as X, or what ``set_output`` asks for.
        """
        return self._blank(*self._checked(X, reset=True))

    def _checked(self, X: Any, reset: bool) -> tuple[Any, Any, Any]:
        """X as amputate takes it, its adapter and the checked call of transform (columns, rates,
        GM's finite values), with fit's column checks; nothing drawn."""
        X = self._table(X)
        validate_data(self, X, reset=reset, skip_check_array=True)
        table = _tables.adapter_for(X, caller="Amputer")
        generator = _amputate.Generator.of(self._generator(seed=0))  # mode and parameters checked
        checked = _amputate.plan(table, generator, self._rate(), self._column_list(), caller="Amputer")
        return X, table, checked

    def _blank(self, X: Any, table: Any, checked: Any) -> Any:
        """The holes of transform in X, which has passed fit's or transform's checks, in the
        container that set_output asks for."""
        with warnings.catch_warnings():  # the parameters' warnings came with the checks
            warnings.simplefilter("ignore")
            checked.generator = _amputate.Generator.of(self._generator(seed=self._seed()))
        holed = _amputate.run(table, checked)[0]
        return _container(holed, X, _output(self))

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # Cells missing beforehand stay missing and count so, except in GM mode (see
        # gapkit._amputate.refuse_missing_for_gm).
        tags.input_tags.allow_nan = not self._gm()
        tags.input_tags.string = True  # text columns pass through, their texts kept
        tags.transformer_tags.preserves_dtype = ["float64"]
        return tags

    def _gm(self) -> bool:
        return self.mechanism in ("MAR", "MNAR") and (self.mode is None or str(self.mode).upper() == "GM")

    # What transform passes on.

    def _table(self, X: Any) -> Any:
        """X as amputate takes it: tables as they are; anything else as a 2-D array, numeric ones
        as float64 (an imputer after this step wants numbers, and NaN needs floats)."""
        if _tables.narwhals_kind(X) is not None or _tables.is_pandas_frame(X):
            return X
        array = check_array(X, dtype=None, ensure_all_finite=False, accept_sparse=False)
        if array.dtype.kind in "biuf" and array.dtype != np.float64:
            return array.astype(np.float64)
        if array.dtype == object:
            try:
                return array.astype(np.float64)
            except (TypeError, ValueError):
                return array  # text columns: the generators label-encode them
        return array

    def _column_list(self) -> list[Any] | None:
        return None if self.columns is None else list(self.columns)

    def _rate(self) -> Any:
        return dict(self.missing_rate) if isinstance(self.missing_rate, dict) else float(self.missing_rate)

    def _seed(self) -> int | None:
        if self.random_state is None:
            return None
        if isinstance(self.random_state, Integral):
            return int(self.random_state)
        return int(check_random_state(self.random_state).randint(_SEED_BOUND, dtype=np.int64))

    def _generator(self, seed: int | None) -> Any:
        """The generator the parameters describe: built where it runs, never stored."""
        shared = {"random_seed": seed}
        self._warn_unused()
        if self.mechanism == "MCAR":
            return _core.MCAR(**shared)
        if self.mechanism == "Ampute":
            options = dict(self.ampute or {})
            if "random_seed" in options:
                raise ValueError("ampute: give the seed as random_state, not random_seed")
            return Ampute(**options, **shared)
        if self.mechanism in _PROBABILISTIC:
            options = dict(self.options or {})
            if "random_seed" in options:
                raise ValueError("options: give the seed as random_state, not random_seed")
            return _PROBABILISTIC[self.mechanism](**options, **shared)
        if self.mechanism == "Outages":
            given = {name: getattr(self, name) for name in ("blackout", "protect_start")
                     if getattr(self, name) is not None}
            if self.length is not None:
                given["length"] = tuple(self.length) if isinstance(self.length, list) else self.length
            return _core.Outages(**given, **shared)
        given = {name: getattr(self, name) for name in ("mode", "mean", "variance",
                                                          "max_missing_per_column")
                 if getattr(self, name) is not None}
        if self.mechanism == "MAR":
            return MAR(**given, **shared)
        if self.block_size is not None:
            given["block_size"] = tuple(self.block_size)
        if self.n_blobs is not None:
            given["n_blobs"] = self.n_blobs
        return MNAR(**given, **shared)

    def _warn_unused(self) -> None:
        """A UserWarning naming the parameters given that the mechanism does not use."""
        unused = [name for name in _PARAMETERS if getattr(self, name) is not None
                  and self.mechanism not in _PARAMETERS[name]]
        if unused:
            warnings.warn(f"{self.mechanism} does not use {', '.join(unused)}: ignored", UserWarning,
                          stacklevel=4)


# The parameters that only some mechanisms use, and which.
_PARAMETERS = {
    "mode": ("MAR", "MNAR"), "mean": ("MAR", "MNAR"), "variance": ("MAR", "MNAR"),
    "block_size": ("MNAR",), "n_blobs": ("MNAR",), "max_missing_per_column": ("MAR", "MNAR"),
    "length": ("Outages",), "blackout": ("Outages",), "protect_start": ("Outages",), "ampute": ("Ampute",),
    "options": tuple(_PROBABILISTIC),
}


def _output(estimator: Any) -> str:
    """The container that set_output (or the global configuration) asks transform for."""
    try:
        from sklearn.utils._set_output import _get_output_config
    except ImportError:  # where scikit-learn moves it: the estimator's own setting
        return getattr(estimator, "_sklearn_output_config", {}).get("transform", "default")
    return _get_output_config("transform", estimator)["dense"]


def _container(holed: Any, X: Any, output: str) -> Any:
    """The holed table in the container set_output asks for, holes kept as that container marks
    them: a polars or pyarrow table becomes a pandas DataFrame with NaN (None in text columns),
    an array or pandas DataFrame a polars DataFrame with nulls. scikit-learn then sets the column
    names."""
    kind = _tables.narwhals_kind(holed)
    if output == "pandas" and kind is not None:
        return _tables.narwhals(kind).from_native(holed, eager_only=True).to_pandas()
    if output == "polars" and kind is None:
        import polars as pl

        if isinstance(holed, np.ndarray):
            if holed.dtype.kind in "biuf":
                return pl.DataFrame(holed, schema=[f"x{i}" for i in range(holed.shape[1])],
                                    orient="row", nan_to_null=True)
            import pandas as pd

            holed = pd.DataFrame(holed)
        return pl.from_pandas(holed, nan_to_null=True)
    return holed
