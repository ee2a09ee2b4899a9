"""gapkit's one way in: what amputate costs next to the plain call it wraps, ratios measured in one run.

    PYTHONPATH=build/<dir> python3 bench/bench_gapkit_way_in.py [--rows 1000000] [--repeat 3]

Figures (every call with a new generator of the same seed; times are the best of --repeat calls,
the two sides of a ratio measured alternately so that the machine's load falls on both alike):
1. amputate(polars 1M x 20, MCAR, 0.2, return_mask=True) / MCAR(...)(same table, 0.2);
2. peak memory growth of amputate on 2 of 10 columns of a 2M x 10 polars table, with its mask,
   / the table's size (measured in a child process of its own, as the growth of its peak resident
   set over the call);
3. amputate(MAR, {c: 0.2 for 5 columns}) / amputate(MAR, 0.2, columns=those 5), 1M x 20, share 0.4;
4. amputate(text frame, MNAR, return_mask=True, return_report=True) / MNAR(...)(text frame, 0.2),
   1M x 10 with two text columns, for GM and MAX;
5. a rate mapping over every column of a 50 x 4,000 table / one rate, for a NumPy array, a pandas
   DataFrame and a polars DataFrame;
6. peak memory growth of plot_mask on a 1M x 50 mask, with savefig, / the mask's size (a child
   process of its own, as for figure 2).
"""
import argparse
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import polars as pl

from gapforge import MAR, MNAR
from gapkit import MCAR, amputate

from bench_gapkit_frames import best_pair, row  # the alternating timer and the table row

SEED = 1


MEMORY_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import polars as pl
    from gapkit import MCAR, amputate

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    rows = int(sys.argv[1])
    names = [f"c{i}" for i in range(10)]
    table = pl.DataFrame(np.random.default_rng(0).random((rows, 10)), schema=names)
    amputate(table.head(1000), MCAR(random_seed=1), 0.2, columns=["c3", "c7"], return_mask=True)  # imports
    size = table.estimated_size()
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident set starts again from here
    holed, mask = amputate(table, MCAR(random_seed=1), 0.2, columns=["c3", "c7"], return_mask=True)
    print(status("VmHWM:") - before, size)
""")


PLOT_CHILD = textwrap.dedent("""
    import sys, tempfile
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    from gapkit import plot_mask

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    mask = np.random.default_rng(0).random((int(sys.argv[1]), 50)) < 0.2
    plot_mask(mask[:100])  # imports
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    with tempfile.TemporaryDirectory() as folder:
        plot_mask(mask).figure.savefig(folder + "/mask.png")
    print(status("VmHWM:") - before, mask.nbytes)
""")


def memory_growth(child, rows):
    done = subprocess.run([sys.executable, "-c", child, str(rows)], capture_output=True, text=True, check=True)
    growth, size = (int(v) for v in done.stdout.split())
    return growth, size


def text_frame(rows, rng):
    words = np.array(["oak", "elm", "ash", "yew", "fir", "box", "bay", "fig"])
    frame = pd.DataFrame(rng.random((rows, 8)), columns=[f"x{i}" for i in range(8)])
    frame.insert(2, "tree", words[rng.integers(0, 8, rows)].astype(object))
    frame.insert(6, "shade", words[rng.integers(0, 4, rows)].astype(object))
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    rows = args.rows

    print(f"gapkit way-in figures; {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}, numpy "
          f"{np.__version__}, pandas {pd.__version__}, polars {pl.__version__}; {rows:,} rows, best of "
          f"{args.repeat}")
    print()
    print("| figure | ours s | baseline s | ratio | goal |")
    print("|---|---|---|---|---|")

    names = [f"c{i}" for i in range(20)]
    polars_table = pl.DataFrame(rng.random((rows, 20)), schema=names)
    ours, theirs = best_pair(
        args.repeat,
        lambda: amputate(polars_table, MCAR(random_seed=SEED), 0.2, return_mask=True),
        lambda: MCAR(random_seed=SEED)(polars_table, 0.2))
    row(f"amputate(polars {rows:,} x 20, MCAR, 0.2, return_mask=True) / MCAR call", ours, theirs, "at most 1.25")
    del polars_table

    array = rng.random((rows, 20))
    five = [1, 4, 9, 13, 17]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours, theirs = best_pair(
            args.repeat,
            lambda: amputate(array, MAR(mode="max", max_missing_per_column=0.4, random_seed=SEED),
                             {c: 0.2 for c in five}),
            lambda: amputate(array, MAR(mode="max", max_missing_per_column=0.4, random_seed=SEED), 0.2,
                             columns=five))
    row(f"amputate(MAR MAX, a rate for each of 5 columns) / amputate(MAR MAX, 0.2, those 5), {rows:,} x 20",
        ours, theirs, "at most 1.5")
    del array

    frame = text_frame(rows, rng)
    for mode in ("gm", "max"):
        ours, theirs = best_pair(
            args.repeat,
            lambda: amputate(frame, MNAR(mode=mode, random_seed=SEED), 0.2, return_mask=True, return_report=True),
            lambda: MNAR(mode=mode, random_seed=SEED)(frame, 0.2))
        row(f"amputate(text frame {rows:,} x 10, MNAR {mode.upper()}, mask + report) / the direct call",
            ours, theirs, "at most 1.25")
    del frame

    wide = rng.random((50, 4000))
    wide_names = [f"c{j}" for j in range(4000)]
    tables = {"NumPy": (wide, list(range(4000))),
              "pandas": (pd.DataFrame(wide, columns=wide_names), wide_names),
              "polars": (pl.DataFrame(wide, schema=wide_names), wide_names)}
    for label, (table, keys) in tables.items():
        mapping = {key: 0.2 for key in keys}
        ours, theirs = best_pair(args.repeat, lambda: amputate(table, MCAR(random_seed=SEED), mapping),
                                 lambda: amputate(table, MCAR(random_seed=SEED), 0.2))
        row(f"amputate({label} 50 x 4,000, a rate for every column) / one rate", ours, theirs, "at most 3")

    growth, size = memory_growth(MEMORY_CHILD, 2 * rows)
    print(f"| peak memory growth, amputate(polars {2 * rows:,} x 10, MCAR, 2 columns, mask) / the table | "
          f"{growth / 2**20:.0f} MiB | {size / 2**20:.0f} MiB | {growth / size:.2f} | at most 1.3 |")
    growth, size = memory_growth(PLOT_CHILD, rows)
    print(f"| peak memory growth, plot_mask({rows:,} x 50 mask) and savefig / the mask | "
          f"{growth / 2**20:.0f} MiB | {size / 2**20:.0f} MiB | {growth / size:.2f} | the pixels drawn |")


if __name__ == "__main__":
    main()
