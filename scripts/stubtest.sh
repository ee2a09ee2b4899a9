#!/usr/bin/env bash
# Checks the type stubs against the installed package: mypy's stubtest compares them with the
# runtime modules (names, signatures, defaults, final classes), then mypy --strict type-checks a
# usage file whose assert_type lines pin the overloads (ndarray in, ndarray out; DataFrame in,
# DataFrame out) and whose "type: ignore" lines must each be needed.
#
# Runs with the interpreter named by PYTHON (default python3), whose environment must hold the
# package (with its stub packages) and the dependency group "typecheck" of pyproject.toml;
# scripts/run_tests.sh calls it so, in its own environment.
set -euo pipefail
python=${PYTHON:-python3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/usage.py" <<'EOF'
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from typing_extensions import assert_type

import datashim
from datashim import Encoder
from gapforge import MAR, MNAR
from gapkit import MCAR, Ampute, Geometric, Outages, PatternReport, Report, amputate
from gapkit import LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR
from gapkit import Amputer, plot_mask
from gapkit import LittleTest, little_test, patterns, plot_patterns, plot_study, study
from matplotlib.axes import Axes
from matplotlib.figure import Figure

floats: npt.NDArray[np.float64] = np.zeros((4, 3))
ints: npt.NDArray[np.int64] = np.zeros((4, 3), dtype=np.int64)
frame = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})

assert_type(MAR(random_seed=1)(floats, 0.1), npt.NDArray[np.float64])
assert_type(MAR(mode="max")(ints, 0.1), npt.NDArray[Any])
assert_type(MAR(0.5, 0.1, 0.8, "gm", 42)(frame, 0.1), pd.DataFrame)
assert_type(MNAR(mode="block", block_size=(0.2, 0.1))(floats, 0.1), npt.NDArray[np.float64])
assert_type(MNAR(mode="blob", n_blobs=4)(frame, missing_rate=0.2), pd.DataFrame)
assert_type(MNAR(mean=np.float32(0.3), variance=1)(ints, 0), npt.NDArray[Any])

encoder = Encoder()
assert_type(encoder.encode(floats), tuple[npt.NDArray[np.float64], None])
assert_type(encoder.encode(ints), tuple[npt.NDArray[np.float64], list[int] | None])
assert_type(encoder.encode(frame), tuple[pd.DataFrame, list[int]])
assert_type(encoder.decode(floats), npt.NDArray[Any])
assert_type(encoder.decode(frame), pd.DataFrame)
assert_type(encoder.__getstate__(), bytes)
assert_type(datashim.Encoder("label"), Encoder)
assert_type(MCAR(random_seed=3)(floats, 0.2), npt.NDArray[np.float64])
assert_type(amputate(frame, MCAR(), 0.2, columns=["a"]), pd.DataFrame)
assert_type(amputate(floats, MAR(), {0: 0.1}, return_mask=True), tuple[npt.NDArray[Any], npt.NDArray[np.bool_]])
assert_type(amputate(frame, MNAR(), 0.1, return_mask=True, return_report=True),
            tuple[pd.DataFrame, pd.DataFrame, Report])
assert_type(Amputer("MNAR", mode="max", random_state=0).fit(frame), Amputer)
assert_type(plot_mask(np.zeros((4, 3), dtype=bool), floats, title="t"), Axes)
assert_type(study(floats, {"mean": object()}, {"MCAR": MCAR}, [0.1], repeats=2, results="r.parquet"), pd.DataFrame)
assert_type(little_test(floats), LittleTest)
assert_type(little_test(frame).p_value, float)
assert_type(patterns(frame), pd.DataFrame)
assert_type(plot_patterns(patterns(frame)), Axes)
assert_type(plot_study("r.parquet", "rmse"), Figure)
assert_type(Outages((5, 50), blackout=True, random_seed=1)(floats, 0.2), npt.NDArray[np.float64])
assert_type(Outages(Geometric(12.0), protect_start=0.1)(frame, 0.2), pd.DataFrame)
assert_type(amputate(floats, Outages(7), {0: 0.1}, return_report=True), tuple[npt.NDArray[Any], Report])
assert_type(Amputer("Outages", length=(2, 9), random_state=0).fit(frame), Amputer)
assert_type(Ampute([[0, 1, 1], [1, 0, 0]], [0.5, 0.5], "MNAR", shape="tail", exact=True)(floats, 0.2),
            npt.NDArray[np.float64])
assert_type(Ampute(mechanism=["MAR", "MCAR", "MAR"], by="cells")(frame, 0.1), pd.DataFrame)
assert_type(amputate(frame, Ampute(), 0.1, return_report=True)[1].patterns, tuple[PatternReport, ...])
assert_type(Ampute().pattern_table(3), pd.DataFrame)

assert_type(LogisticMAR(drivers=[0], weights=[[1.0, -1.0]], random_seed=1)(floats, 0.2), npt.NDArray[np.float64])
assert_type(LogisticMNAR(0.4, exact=True)(frame, 0.1), pd.DataFrame)
assert_type(SelfMaskedMNAR(strength=2)(ints, 0.1), npt.NDArray[np.float64])
assert_type(QuantileMNAR(0.3, cut="both")(frame, 0.1), pd.DataFrame)
# Mistakes the stubs must catch (--warn-unused-ignores reports any that passes unnoticed).
MAR(block_size=(1, 1))  # type: ignore[call-arg]
MNAR(block_size=[0.1, 0.2])  # type: ignore[arg-type]
MNAR(mode=None)  # type: ignore[arg-type]
Encoder("onehot")  # type: ignore[arg-type]
MAR()([[1.0, 2.0]], 0.1)  # type: ignore[call-overload]
Amputer("MCAR", 0.2)  # type: ignore[call-arg]
study(floats, {}, {}, [0.1], 3)  # type: ignore[call-arg]
Outages(5, True)  # type: ignore[call-arg]
Outages(length=2.5)  # type: ignore[arg-type]
Ampute([[0, 1]], None, "MAR", None, "right", "rows")  # type: ignore[call-arg]
QuantileMNAR(cut="middle")  # type: ignore[arg-type]
LogisticMAR(0.3, [0])  # type: ignore[call-arg]
EOF

# From a directory without the sources, so that the installed modules and stubs are what is read.
cd "$work"
"$python" -m mypy.stubtest gapforge datashim gapkit
"$python" -m mypy --strict --no-incremental usage.py
