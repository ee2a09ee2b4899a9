"""Every mechanism on a weather table
==================================

A short demonstration: punch holes into a made-up weather table with every mechanism and mode,
and print the share of missing cells per column."""
import warnings

import numpy as np
import pandas as pd

from gapforge import MAR, MNAR


def weather_table(rows: int = 2000, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    day = np.arange(rows)
    temperature = 12 + 9 * np.sin(2 * np.pi * day / 365) + rng.normal(0, 2.5, rows)
    humidity = np.clip(70 - 1.5 * (temperature - 12) + rng.normal(0, 8, rows), 5, 100)
    wind = np.abs(rng.gamma(2.0, 2.5, rows))
    pressure = 1013 + rng.normal(0, 7, rows) - 0.3 * wind
    rain = np.where(humidity > 75, rng.exponential(4.0, rows), 0.0)
    station = rng.choice(["harbour", "airport", "hill", "valley"], rows)
    return pd.DataFrame({"temperature": temperature, "humidity": humidity, "wind": wind,
                         "pressure": pressure, "rain": rain, "station": station})


def main() -> None:
    table = weather_table()
    generators = {
        "MAR GM": MAR(mode="gm", mean=0.5, variance=0.2, random_seed=1),
        "MAR MAX": MAR(mode="max", random_seed=1),
        "MAR MIN": MAR(mode="min", random_seed=1),
        "MNAR GM": MNAR(mode="gm", mean=0.7, variance=0.1, random_seed=1),
        "MNAR MAX": MNAR(mode="max", random_seed=1),
        "MNAR MIN": MNAR(mode="min", random_seed=1),
        "MNAR BLOCK": MNAR(mode="block", block_size=(0.5, 0.05), random_seed=1),
        "MNAR BLOB": MNAR(mode="blob", n_blobs=4, random_seed=1),
    }
    rate = 0.2
    print(f"table: {table.shape[0]} rows x {table.shape[1]} columns, missing_rate={rate}\n")
    shares = {}
    for name, generator in generators.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            holed = generator(table, rate)
        shares[f"{name:<11} {generator!r}"] = holed.isna().mean()
    report = pd.DataFrame(shares).T
    report["all cells"] = report.mean(axis=1)
    with pd.option_context("display.float_format", "{:.3f}".format, "display.width", 160, "display.max_columns", None):
        print("share of missing cells per column")
        print(report)


if __name__ == "__main__":
    main()
