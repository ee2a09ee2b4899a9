"""The mask of one gapkit call
===========================

Draw the mask of one gapkit call with plot_mask: the picture in the README's gapkit section.

The table is the one of examples/mask_pictures.py (120 rows, 8 columns of smooth shapes), with a
run of cells missing beforehand in c1. amputate blanks cells of three chosen columns with MCAR,
each at its own rate, and returns the mask of the cells it blanked; plot_mask draws it over the
table: blanked cells red, present cells blue (darker is larger within the column), cells missing
before the call grey.

    pip install ".[pandas,plot]"
    python examples/gapkit_mask_picture.py              # writes docs/gapkit_mask.png
    python examples/gapkit_mask_picture.py --out DIR
"""
import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from gapkit import MCAR, amputate, plot_mask  # noqa: E402
from mask_pictures import shaped_table  # noqa: E402  (the script's own directory is on sys.path)

RATES = {"c2": 0.5, "c5": 0.2, "c6": 0.1}
SEED = 3


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--out", type=Path, default=None,
                        help="directory for the PNG file (default: docs/ of the repository)")
    # docs/ of the repository by default; found from the script only when it is needed.
    out = parser.parse_args().out or Path(__file__).resolve().parent.parent / "docs"
    out.mkdir(parents=True, exist_ok=True)

    values = shaped_table()
    values[40:70, 1] = np.nan  # missing before the call: counted as missing, never chosen
    table = pd.DataFrame(values, columns=[f"c{i}" for i in range(values.shape[1])])
    holed, mask, report = amputate(table, MCAR(random_seed=SEED), RATES, return_mask=True,
                                   return_report=True)
    print(report)

    fig, ax = plt.subplots(figsize=(7.2, 1.7), dpi=100)
    plot_mask(mask, table, ax=ax, title=f"amputate(table, MCAR(random_seed={SEED}), {RATES}): "
                                        f"{int(mask.to_numpy().sum())} cells blanked")
    fig.tight_layout(pad=0.3)
    path = out / "gapkit_mask.png"
    fig.savefig(path, metadata={"Software": None})  # no version stamp: the file stays stable
    plt.close(fig)
    print(f"picture written to {path}")


if __name__ == "__main__":
    main()
