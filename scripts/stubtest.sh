#!/usr/bin/env bash
# Checks the type stubs against the installed package: mypy's stubtest compares them with the
# runtime modules (names, signatures, defaults, final classes), then mypy --strict type-checks a
# usage file whose assert_type lines pin the overloads (ndarray in, ndarray out; DataFrame in,
# DataFrame out) and whose "type: ignore" lines must each be needed.
#
# Runs in its own virtual environment, made afresh under GAPFORGE_VENV_DIR (default build/venvs).
# The package comes from the wheel named by GAPFORGE_WHEEL, or from a wheel built here from the
# work tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}
# stubtest's checks grow with mypy releases: pinned, so that a new release cannot fail old code.
mypy_pin="mypy==2.4.1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pip_quiet=(-q --disable-pip-version-check)

wheel=${GAPFORGE_WHEEL:-}
if [ -z "$wheel" ]; then
  "$python" -m pip wheel "${pip_quiet[@]}" --no-deps -w "$work/wheel" "$root"
  wheel=$(ls "$work"/wheel/gapforge-*.whl)
fi

venv="${GAPFORGE_VENV_DIR:-$root/build/venvs}/stubtest"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install "${pip_quiet[@]}" "$wheel" pandas pandas-stubs "$mypy_pin"

cat >"$work/usage.py" <<'EOF'
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from typing_extensions import assert_type

import datashim
from datashim import Encoder
from gapforge import MAR, MNAR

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

# Mistakes the stubs must catch (--warn-unused-ignores reports any that passes unnoticed).
MAR(block_size=(1, 1))  # type: ignore[call-arg]
MNAR(block_size=[0.1, 0.2])  # type: ignore[arg-type]
MNAR(mode=None)  # type: ignore[arg-type]
Encoder("onehot")  # type: ignore[arg-type]
MAR()([[1.0, 2.0]], 0.1)  # type: ignore[call-overload]
EOF

# From a directory without the sources, so that the installed modules and stubs are what is read.
cd "$work"
"$venv/bin/python" -m mypy.stubtest gapforge datashim
"$venv/bin/python" -m mypy --strict --no-incremental usage.py
