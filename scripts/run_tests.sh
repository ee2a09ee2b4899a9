#!/usr/bin/env bash
# Runs every test, C++ and Python, in a virtual environment of its own (build/venv), so that the
# user's environment is never touched: one CMake build in build/tests makes the extension and the
# GoogleTest engine tests; CTest runs the engine tests, pytest the whole suite once against the
# extension installed into that environment, and scripts/stubtest.sh checks the type stubs.
#   bash scripts/run_tests.sh [extra pytest arguments...]
# On a fresh machine it installs what it needs: GoogleTest from Debian when CMake does not find it
# (scripts/configure.sh), the Python packages from PyPI into build/venv (again only when the list in
# pyproject.toml changed). PYTHON picks the interpreter (default python3, 3.11 or newer).
# The release checks (other NumPy, pandas and Python versions, the sdist, fuzzing, sanitizers) are
# nox sessions apart: see noxfile.py.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}
venv=$root/build/venv
out=$root/build/tests

# What the environment needs, from pyproject.toml: the build-time NumPy, the test extra and the
# type-checking tools.
requirements=$("$python" - <<'EOF'
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
wanted = [r for r in project["build-system"]["requires"] if r.startswith("numpy")]
wanted += project["project"]["optional-dependencies"]["test"]
wanted += project["dependency-groups"]["typecheck"]
print("\n".join(wanted))
EOF
)
stamp="$("$python" -c 'import sys; print(sys.version)')
$requirements"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/made-from.txt" 2>/dev/null)" != "$stamp" ]; then
  echo "== virtual environment build/venv"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  printf '%s\n' "$requirements" >"$venv/requirements.txt"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$venv/requirements.txt"
  printf '%s' "$stamp" >"$venv/made-from.txt"
fi

echo "== build (build/tests)"
bash scripts/configure.sh "$out" -DPython_EXECUTABLE="$venv/bin/python"
cmake --build "$out" -j2
# Into the environment's site-packages, as a wheel would put them: the extension, the datashim
# loader and the type stubs.
site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")
cmake --install "$out" --prefix "$site" >/dev/null

failed=()
echo "== C++ engine tests (ctest)"
ctest --test-dir "$out" -j2 --output-on-failure || failed+=(ctest)

echo "== pytest"
# From the tests directory, so that the installed package is what gets imported.
(cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@") || failed+=(pytest)

echo "== type stubs"
PYTHON="$venv/bin/python" bash scripts/stubtest.sh || failed+=(stubtest)

if [ ${#failed[@]} -gt 0 ]; then
  echo "run_tests: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run_tests: all passed"
