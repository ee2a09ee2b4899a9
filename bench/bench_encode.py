"""Time Encoder.encode on a wide DataFrame with text columns against a pandas baseline that
label-encodes the same columns (sorted factorize), both measured in this run.

    PYTHONPATH=build/<dir> python3 bench/bench_encode.py [--rows 1000000] [--repeat 3]
"""
import argparse
import time

import numpy as np
import pandas as pd

import datashim


def make_table(rows, cols, text_cols, seed=0):
    rng = np.random.default_rng(seed)
    data = {f"n{i}": rng.normal(size=rows) for i in range(cols - text_cols)}
    for i in range(text_cols):
        words = np.array([f"category_{k}" for k in range(50 * (i + 1))] + ["nan"])
        data[f"t{i}"] = words[rng.integers(0, words.size, size=rows)]
    return pd.DataFrame(data)


def pandas_baseline(frame):
    """Numbers as float64, texts as sorted codes with NaN for the missing marker."""
    out = {}
    for name, column in frame.items():
        if column.dtype.kind in "biuf":
            out[name] = column.to_numpy(dtype=np.float64)
        else:
            values = column.to_numpy(dtype=object)
            codes, _ = pd.factorize(np.where(values == "nan", None, values), sort=True)
            out[name] = np.where(codes < 0, np.nan, codes.astype(np.float64))
    return pd.DataFrame(out)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=10)
    parser.add_argument("--text-cols", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    frame = make_table(args.rows, args.cols, args.text_cols)
    encoder = datashim.Encoder()
    ours, (encoded, categorical) = best_of(args.repeat, lambda: encoder.encode(frame))
    theirs, expected = best_of(args.repeat, lambda: pandas_baseline(frame))
    assert categorical == list(range(args.cols - args.text_cols, args.cols))
    np.testing.assert_array_equal(encoded.to_numpy(), expected.to_numpy())

    print(f"table: {args.rows} x {args.cols}, {args.text_cols} text columns, best of {args.repeat}")
    print(f"Encoder.encode   {ours:8.3f} s")
    print(f"pandas baseline  {theirs:8.3f} s")
    print(f"ratio (ours / pandas) {ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
