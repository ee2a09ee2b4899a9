#!/usr/bin/env bash
# Runs every test, C++ and Python, on a fresh machine: installs what the tests need (GoogleTest from
# Debian, Python packages from PyPI), builds one wheel and installs it, then runs the GoogleTest
# engine tests, a minute of fuzzing of the state reader, the pytest suite, the type-stub checks, the
# suite against the oldest and newest supported NumPy and pandas, and the sdist-to-wheel check.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi
pip_quiet=(-q --disable-pip-version-check)
python3 -m pip install "${pip_quiet[@]}" "pytest>=7" "pandas>=2.2" "numpy>=1.26"

rm -rf build/wheelhouse
python3 -m pip wheel "${pip_quiet[@]}" --no-deps -w build/wheelhouse .
GAPFORGE_WHEEL=$(ls "$PWD"/build/wheelhouse/gapforge-*.whl)
export GAPFORGE_WHEEL
python3 -m pip install "${pip_quiet[@]}" --force-reinstall --no-deps "$GAPFORGE_WHEEL"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build/tests "${generator[@]}" -DGAPFORGE_BUILD_TESTS=ON -DGAPFORGE_CORE_ONLY=ON >/dev/null
cmake --build build/tests -j2
ctest --test-dir build/tests --output-on-failure

bash scripts/fuzz.sh 60

# From the tests directory, so that the installed package is what gets imported.
(cd tests && python3 -m pytest -q -p no:cacheprovider)

bash scripts/stubtest.sh
bash scripts/compat.sh
bash scripts/package_check.sh
