#!/usr/bin/env bash
# Runs the release checks of noxfile.py with nox from a virtual environment of its own
# (build/nox-tools), made on first use with the nox that pyproject.toml's dependency group
# "release" pins:
#   bash scripts/nox.sh [nox arguments...]       e.g. -l, -s oldest, -s fuzz -- 50000
# PYTHON picks the interpreter that runs nox (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
tools=build/nox-tools

wanted=$("$python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print(" ".join(tomllib.load(f)["dependency-groups"]["release"]))')
if [ "$(cat "$tools/made-from.txt" 2>/dev/null)" != "$wanted" ]; then
  rm -rf "$tools"
  "$python" -m venv "$tools"
  # shellcheck disable=SC2086 # the requirements are separate words
  "$tools/bin/python" -m pip install -q --disable-pip-version-check $wanted
  printf '%s' "$wanted" >"$tools/made-from.txt"
fi
exec "$tools/bin/nox" -f noxfile.py "$@"
