"""gapkit's generators on one table
================================

What each generator of gapkit does to the table of the MAR and MNAR pictures (120 rows, 8 columns
of smooth shapes, drawn as a strip: rows from left to right, columns from top to bottom, present
cells blue, darker where larger within the column, blanked cells red), one picture per generator,
drawn by ``plot_mask``. Every generator is called with the rate and seed its title shows. A
generator that this installation of gapkit does not have is left out, saying so.

    pip install ".[pandas,plot]"
    python examples/gapkit_mechanism_pictures.py --out DIR
"""
import argparse
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import gapkit  # noqa: E402
from mask_pictures import shaped_table  # noqa: E402  (the script's own directory is on sys.path)

SEED = 3

# (file name, generator class, its arguments as written in the title, the arguments, the rate)
PICTURES = [
    ("gapkit_mcar", "MCAR", "", {}, 0.2),
    ("gapkit_logistic_mar", "LogisticMAR", "obs_share=0.25", {"obs_share": 0.25}, 0.3),
    ("gapkit_logistic_mnar", "LogisticMNAR", "obs_share=0.25", {"obs_share": 0.25}, 0.3),
    ("gapkit_self_masked_mnar", "SelfMaskedMNAR", "", {}, 0.3),
    ("gapkit_quantile_mnar", "QuantileMNAR", 'q=0.3, cut="upper"', {"q": 0.3, "cut": "upper"}, 0.2),
    ("gapkit_ampute", "Ampute", "", {}, 0.4),
    ("gapkit_outages", "Outages", "length=(5, 20)", {"length": (5, 20)}, 0.2),
    ("gapkit_outages_blackout", "Outages", "length=(5, 20), blackout=True",
     {"length": (5, 20), "blackout": True}, 0.2),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--out", type=Path, default=Path("."), help="directory for the PNG files")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)

    table = shaped_table()
    for name, cls, shown, kwargs, rate in PICTURES:
        generator_class = getattr(gapkit, cls, None)
        if generator_class is None:
            print(f"{cls:<15} not in this gapkit: no picture")
            continue
        generator = generator_class(**kwargs, random_seed=SEED)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a rate capped with its warning is part of the picture
            holed = generator(table, rate)
        blanked = np.isnan(holed)
        call = f"{cls}({shown + ', ' if shown else ''}random_seed={SEED})(table, {rate})"
        fig, ax = plt.subplots(figsize=(7.2, 1.55), dpi=100)
        gapkit.plot_mask(blanked, table, ax=ax, title=f"{call}   {int(blanked.sum())} of {blanked.size} cells")
        fig.tight_layout(pad=0.3)
        fig.savefig(out / f"{name}.png", metadata={"Software": None})
        plt.close(fig)
        print(f"{call:<70} {int(blanked.sum()):>4} cells missing, per column {blanked.sum(axis=0)}")
    print(f"pictures written to {out}")


if __name__ == "__main__":
    main()
