from typing import Any, Final, Sequence

from matplotlib.axes import Axes

BLANKED: Final[str]
MISSING_BEFORE: Final[str]
PRESENT: Final[str]

def plot_mask(
    mask: Any,
    data: Any = None,
    *,
    ax: Axes | None = None,
    title: str | None = None,
    column_labels: Sequence[str] | None = None,
) -> Axes:
    """Draw which cells of a table a call blanked: rows from left to right, columns from top to
    bottom; blanked cells red, present cells blue (shaded by value when `data` is given), cells
    missing before the call grey. `mask` is a boolean NumPy array or pandas, polars or pyarrow
    table (what amputate(..., return_mask=True) returns). Needs matplotlib: pip install
    "gapforge[plot]"."""
