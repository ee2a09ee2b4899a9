"""Text columns through datashim.Encoder and a generator call, against pandas' own label encoding of
the same columns (sorted factorize) and its take of the categories, all measured in this run.

    PYTHONPATH=build/<dir> python3 bench/bench_encode.py [--rows 1000000] [--repeat 3]
    PYTHONPATH=build/<dir> python3 bench/bench_encode.py --profile   # where encode's time goes

The table: --rows rows, 4 float64 columns and 4 text columns of the installed pandas' default text
dtype (pandas 3: its string dtype; pandas 2: object), about 1 % of the texts missing; each text
column draws from 100 distinct texts, then from as many distinct texts as rows. Figures, each the
best of --repeat, the pairs measured alternately so that the machine's load falls on both alike:
- Encoder().encode(frame) / pandas.factorize(column, sort=True) over the 4 text columns;
- MNAR(mode="max")(frame, 0.1) / the same factorize;
- Encoder.decode(labels) / pandas' take of each column's categories by its codes into a new frame;
- the time to drop an encoder fitted on 2,000,000 distinct texts;
- the peak memory an encode adds / the frame's memory (deep), next to what factorize adds (each in a
  fresh process, from VmHWM after the peak was reset).
"""
import argparse
import gc
import json
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import datashim
from gapforge import MNAR

TEXT_COLUMNS = 4
FLOAT_COLUMNS = 4


def make_frame(rows, distinct, seed=0):
    """Float and text columns in turn (x0, t0, x1, t1, ...)."""
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(TEXT_COLUMNS):
        data[f"x{i}"] = rng.normal(size=rows)
        # A few texts beyond ASCII, as in real tables.
        words = np.array([f"t{i}_{k:07d}_" + ("\u00e9" if k % 7 == 0 else "e") for k in range(distinct)],
                         dtype=object)
        if distinct < rows:
            column = words[rng.integers(0, distinct, size=rows)]
        else:
            column = rng.permutation(words)[:rows]
        column[rng.random(rows) < 0.01] = np.nan  # missing in pandas 2 and 3 alike
        data[f"t{i}"] = column
    return pd.DataFrame(data)


def text_names(frame):
    return [name for name in frame.columns if name.startswith("t")]


def factorize_all(frame):
    return [pd.factorize(frame[name], sort=True) for name in text_names(frame)]


def take_all(frame, factorized):
    """The frame back from codes and categories: what decoding does with pandas' own tools."""
    columns = {name: frame[name] for name in frame.columns}
    for name, (codes, uniques) in zip(text_names(frame), factorized):
        texts = pd.api.extensions.take(np.asarray(uniques, dtype=object), codes, allow_fill=True)
        texts[codes < 0] = None  # decode's missing text
        columns[name] = pd.Series(texts, dtype=object, copy=False)  # object, as decode gives
    return pd.DataFrame(columns)


def best_pair(repeat, first, second):
    times = ([], [])
    for _ in range(repeat):
        for fn, spent in zip((first, second), times):
            gc.collect()
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def drop_time(distinct):
    frame = pd.DataFrame({"t": [f"text_{k:09d}" for k in range(distinct)]})
    encoder = datashim.Encoder()
    encoder.encode(frame)
    del frame
    gc.collect()
    start = time.perf_counter()
    del encoder
    return time.perf_counter() - start


MEMORY_CHILD = """
import json, sys
sys.path[:0] = {path!r}
import bench_encode as b
import datashim, pandas as pd
frame = b.make_frame({rows}, {distinct})
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
before = status("VmRSS")
result = {call}
print(json.dumps({{"growth": status("VmHWM") - before, "frame": int(frame.memory_usage(deep=True).sum())}}))
"""


def memory(rows, distinct, call):
    code = MEMORY_CHILD.format(path=sys.path, rows=rows, distinct=distinct, call=call)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         cwd=sys.path[0])
    return json.loads(out.stdout)


def profile(rows, distinct):
    import cProfile
    import pstats
    frame = make_frame(rows, distinct)
    datashim.Encoder().encode(frame)
    cProfile.runctx("datashim.Encoder().encode(frame)", globals(), {"frame": frame}, "/tmp/encode.prof")
    pstats.Stats("/tmp/encode.prof").sort_stats("cumulative").print_stats(15)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--distinct", type=int, nargs="*", default=None)
    parser.add_argument("--drop", type=int, default=2_000_000, help="distinct texts of the dropped encoder")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    distincts = args.distinct or [100, args.rows]
    if args.profile:
        profile(args.rows, distincts[0])
        return

    print(f"Text columns: {args.rows} rows, {FLOAT_COLUMNS} float64 + {TEXT_COLUMNS} text columns "
          f"({pd.DataFrame({'t': ['a']})['t'].dtype}), best of {args.repeat}; numpy {np.__version__}, "
          f"pandas {pd.__version__}")
    print()
    print("| distinct texts per column | factorize s | encode s | encode / factorize | MNAR max s | "
          "MNAR / factorize | take s | decode s | decode / take |")
    print("|---|---|---|---|---|---|---|---|---|")
    for distinct in distincts:
        frame = make_frame(args.rows, distinct)
        encoder = datashim.Encoder()
        labels, categorical = encoder.encode(frame)
        factorized = factorize_all(frame)
        for name, (codes, _) in zip(text_names(frame), factorized):
            expected = np.where(codes < 0, np.nan, codes.astype(np.float64))
            np.testing.assert_array_equal(labels[name].to_numpy(), expected)
        pd.testing.assert_frame_equal(encoder.decode(labels), take_all(frame, factorized))
        encode_s, factorize_s = best_pair(args.repeat, lambda: datashim.Encoder().encode(frame),
                                          lambda: factorize_all(frame))
        mnar_s, factorize2_s = best_pair(args.repeat, lambda: MNAR(mode="max", random_seed=0)(frame, 0.1),
                                         lambda: factorize_all(frame))
        decode_s, take_s = best_pair(args.repeat, lambda: encoder.decode(labels),
                                     lambda: take_all(frame, factorized))
        factorize_s = min(factorize_s, factorize2_s)
        print(f"| {distinct:,} | {factorize_s:.3f} | {encode_s:.3f} | {encode_s / factorize_s:.2f} | "
              f"{mnar_s:.3f} | {mnar_s / factorize_s:.2f} | {take_s:.3f} | {decode_s:.3f} | "
              f"{decode_s / take_s:.2f} |")
        del frame, labels, encoder, factorized
        gc.collect()

    print()
    print("| figure | value |")
    print("|---|---|")
    print(f"| dropping an encoder of {args.drop:,} distinct texts | {drop_time(args.drop):.3f} s |")
    for distinct in distincts:
        ours = memory(args.rows, distinct, "datashim.Encoder().encode(frame)")
        theirs = memory(args.rows, distinct, "b.factorize_all(frame)")
        print(f"| peak memory added, {distinct:,} distinct: encode / frame; factorize / frame | "
              f"{ours['growth'] / ours['frame']:.2f}; {theirs['growth'] / theirs['frame']:.2f} "
              f"(frame {ours['frame'] / 2**20:.0f} MiB) |")


if __name__ == "__main__":
    main()
