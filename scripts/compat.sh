#!/usr/bin/env bash
# Runs the pytest suite against the oldest NumPy and pandas that pyproject.toml declares (each
# ">=" floor pinned with "==") and against the newest releases, each in its own virtual
# environment made afresh under GAPFORGE_VENV_DIR (default build/venvs). The newest environment
# also gets scikit-learn and matplotlib, so that the example scripts run there (tests/test_docs.py).
#
# One wheel serves both: the one named by GAPFORGE_WHEEL, or one built here from the work tree
# (built against NumPy 2, it also runs on NumPy 1.26). GAPFORGE_PYTEST_ARGS is passed on to pytest
# (for example "--deselect test_interrupt.py"). Usage: scripts/compat.sh [oldest] [newest]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}
venv_root=${GAPFORGE_VENV_DIR:-$root/build/venvs}
pip_quiet=(-q --disable-pip-version-check)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wheel=${GAPFORGE_WHEEL:-}
if [ -z "$wheel" ]; then
  "$python" -m pip wheel "${pip_quiet[@]}" --no-deps -w "$work/wheel" "$root"
  wheel=$(ls "$work"/wheel/gapforge-*.whl)
fi

# The declared floors, e.g. "numpy==1.26 pandas==2.2", read from the project's own metadata.
oldest=$("$python" - <<'EOF'
import re
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
wanted = project["dependencies"] + project["optional-dependencies"]["pandas"]
pins = []
for requirement in wanted:
    name, floor = re.fullmatch(r"\s*([A-Za-z0-9_.-]+)\s*>=\s*([0-9.]+)\s*", requirement).groups()
    if name in ("numpy", "pandas"):
        pins.append(f"{name}=={floor}")
print(" ".join(pins))
EOF
)

run_suite() {
  local name=$1 extras=$2
  shift 2
  local venv="$venv_root/compat-$name"
  echo "== $name: $*"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install "${pip_quiet[@]}" "$wheel[$extras]" "$@"
  "$venv/bin/python" -c "import numpy, pandas; print('numpy', numpy.__version__, '/ pandas', pandas.__version__)"
  # From the tests directory, so that the installed package is what gets imported.
  # shellcheck disable=SC2086 # GAPFORGE_PYTEST_ARGS holds separate words
  if ! (cd "$root/tests" && "$venv/bin/python" -m pytest -q -p no:cacheprovider ${GAPFORGE_PYTEST_ARGS:-}); then
    failed+=("$name")
  fi
}

failed=()
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(oldest newest)
for target in "${targets[@]}"; do
  case "$target" in
    # shellcheck disable=SC2086 # the pins are separate words
    oldest) run_suite oldest test $oldest ;;
    # With the examples' packages too, so that the example scripts run against the newest stack.
    newest) run_suite newest test,examples --upgrade numpy pandas ;;
    *) echo "unknown target: $target (use oldest, newest)" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "compat: the suite failed with: ${failed[*]}" >&2
  exit 1
fi
