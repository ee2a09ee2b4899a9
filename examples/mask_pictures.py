"""What each mechanism and mode does to one table
==============================================

Draw what each mechanism and mode does to one table: the pictures of the README.

The table has 120 rows and 8 columns whose values follow smooth shapes (rising, falling, a hump, a
valley, waves, a step), so that a mode that picks cells by value leaves a visible trace. Every
picture shows the table as a strip, rows running from left to right and columns from top to
bottom: present cells in shades of blue (darker is larger within the column), blanked cells in red.
All generators use missing_rate 0.2 and the same seed.

    pip install . pandas matplotlib
    python examples/mask_pictures.py            # writes the docs/ pictures
    python examples/mask_pictures.py --out DIR
"""
import argparse
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from gapforge import MAR, MNAR  # noqa: E402

RATE = 0.2
SEED = 3

# (file name, how it is written in the README, generator)
GENERATORS = [
    # max_missing_per_column=0.4 spreads the MAR holes over four target columns, 40 % of each,
    # where the default 0.8 would blank 80 % of two columns.
    ("mar_gm", 'MAR(mode="gm", variance=0.1, max_missing_per_column=0.4)',
     MAR(mode="gm", variance=0.1, max_missing_per_column=0.4, random_seed=SEED)),
    ("mar_max", 'MAR(mode="max", max_missing_per_column=0.4)',
     MAR(mode="max", max_missing_per_column=0.4, random_seed=SEED)),
    ("mar_min", 'MAR(mode="min", max_missing_per_column=0.4)',
     MAR(mode="min", max_missing_per_column=0.4, random_seed=SEED)),
    ("mnar_gm", 'MNAR(mode="gm", variance=0.1)', MNAR(mode="gm", variance=0.1, random_seed=SEED)),
    ("mnar_max", 'MNAR(mode="max")', MNAR(mode="max", random_seed=SEED)),
    ("mnar_min", 'MNAR(mode="min")', MNAR(mode="min", random_seed=SEED)),
    ("mnar_block", 'MNAR(mode="block", block_size=(0.5, 0.2))',
     MNAR(mode="block", block_size=(0.5, 0.2), random_seed=SEED)),
    ("mnar_blob", 'MNAR(mode="blob", n_blobs=3)', MNAR(mode="blob", n_blobs=3, random_seed=SEED)),
]


def shaped_table(rows: int = 120, seed: int = 0) -> np.ndarray:
    """Eight columns with distinct shapes along the rows, plus a little noise."""
    t = np.linspace(0.0, 1.0, rows)
    noise = np.random.default_rng(seed).normal(0.0, 0.04, size=(rows, 8))
    columns = [
        t,                                   # rising
        1.0 - t,                             # falling
        np.exp(-((t - 0.5) / 0.18) ** 2),    # hump in the middle
        1.0 - np.exp(-((t - 0.3) / 0.15) ** 2),  # valley early on
        np.sin(2 * np.pi * 2 * t),           # two waves
        t ** 3,                              # slow start, steep end
        np.cos(2 * np.pi * t),               # high at both ends
        (t > 0.6).astype(float),             # a step
    ]
    return np.column_stack(columns) + noise


def draw(table: np.ndarray, holed: np.ndarray, title: str, path: Path) -> None:
    rows, cols = table.shape
    low, high = np.nanmin(table, axis=0), np.nanmax(table, axis=0)
    shade = (table - low) / np.where(high > low, high - low, 1.0)  # 0..1 within each column
    blues = plt.get_cmap("Blues")
    cmap = ListedColormap(blues(np.linspace(0.12, 0.85, 256)))
    cmap.set_bad("#d62728")  # blanked cells
    shown = np.where(np.isnan(holed), np.nan, shade).T  # columns down, rows across

    fig, ax = plt.subplots(figsize=(7.2, 1.55), dpi=100)
    ax.imshow(shown, cmap=cmap, vmin=0.0, vmax=1.0, aspect="auto", interpolation="nearest")
    ax.set_yticks(range(cols), [f"c{c}" for c in range(cols)], fontsize=7)
    ax.set_xticks([0, 30, 60, 90, rows - 1], ["row 0", "30", "60", "90", str(rows - 1)], fontsize=7)
    ax.tick_params(length=2, pad=1)
    missing = int(np.isnan(holed).sum())
    ax.set_title(f"{title}   {missing} of {holed.size} cells missing" if missing else title,
                 fontsize=8, loc="left", pad=3)
    fig.tight_layout(pad=0.3)
    fig.savefig(path, metadata={"Software": None})  # no version stamp: the files stay stable
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--out", type=Path, default=None,
                        help="directory for the PNG files (default: docs/ of the repository)")
    # docs/ of the repository by default; found from the script only when it is needed.
    out = parser.parse_args().out or Path(__file__).resolve().parent.parent / "docs"
    out.mkdir(parents=True, exist_ok=True)

    table = shaped_table()
    draw(table, table, "the table: 120 rows x 8 columns, no cell missing", out / "mask_table.png")
    for name, label, generator in GENERATORS:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # none is expected at this rate
            holed = generator(table, RATE)
        draw(table, holed, f"{label}(table, {RATE})", out / f"mask_{name}.png")
        missing = np.isnan(holed)
        print(f"{label:<58} {int(missing.sum()):>4} cells missing, per column {missing.sum(axis=0)}")
    print(f"pictures written to {out}")


if __name__ == "__main__":
    main()
