"""Label-encode the text columns of tables and pickle the fitted mapping.

``Encoder`` turns every text column of a table into numbers (labels 0, 1, 2, ... in byte order of
the distinct texts of that column), remembers the mapping of the last table it encoded, decodes
tables of labels back to texts with it, and survives ``pickle``. The ``gapforge`` generators use
the same conversions for their input and output.

A column is a text column from its first cell that is not a number on; the texts ``"nan"``,
``"NaN"``, ``"<NA>"`` and ``"NaT"`` mark missing cells and become NaN. pandas' ``pd.NA`` is a
missing number, so nullable numeric columns (``Int64``, ``Float64``, ``boolean``, pyarrow-backed)
stay numeric. A float64 array has no text columns and is copied as it is.
"""

from typing import Any, Literal, final, overload

import numpy as np
import numpy.typing as npt
import pandas as pd
from typing_extensions import Self

@final
class Encoder:
    """Label encoder with a fitted state that ``pickle`` carries.

    Parameters
    ----------
    encoding
        How text columns are encoded. Only ``"label"`` exists, which is also what ``None`` (the
        default) means; any other text raises ``ValueError``.

    A new encoder has no fitted state. ``encode`` replaces it, ``decode`` uses it. Pickling stores
    it as compact bytes (``__getstate__``) and restores it (``__setstate__``).
    """

    def __new__(cls, encoding: Literal["label"] | None = None) -> Self: ...
    @overload
    def encode(self, obj: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], None]:
        """Encode a table and keep its mapping as the fitted state.

        Returns ``(encoded, columns)``. ``encoded`` has the caller's container kind and holds
        only numbers: the labels in text columns, NaN for missing texts. ``columns`` lists the
        indices of the text columns (possibly empty). A two-dimensional float64 array is copied as
        it is and gives ``columns=None``; it also clears an earlier fitted state, after which
        ``decode`` returns numbers. Arrays of any other dtype come back as float64 arrays;
        DataFrames as float64 DataFrames with a fresh 0-based index and ``str`` column labels.
        """
    @overload
    def encode(self, obj: npt.NDArray[Any]) -> tuple[npt.NDArray[np.float64], list[int] | None]: ...
    @overload
    def encode(self, obj: pd.DataFrame) -> tuple[pd.DataFrame, list[int]]: ...
    @overload
    def decode(self, obj: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Decode a table of labels with the fitted state.

        The columns that were text columns when the state was fitted get their texts back. For an
        array the result is an array of dtype object (a label without a text, NaN included, gives
        the string ``"NaN"``); for a DataFrame those columns become dtype object with ``None``
        where a label has no text. Without a fitted state the table comes back as numbers: a
        float64 array as a float64 array.
        """
    @overload
    def decode(self, obj: pd.DataFrame) -> pd.DataFrame: ...
    def __getstate__(self) -> bytes:
        """The fitted state as bytes (five zero bytes when there is none)."""
    def __setstate__(self, state: bytes) -> None:
        """Replace the fitted state with one read from bytes made by ``__getstate__``.

        Malformed bytes raise ``ValueError`` "failed to unpickle ..." and leave the state as it
        was.
        """
