#!/usr/bin/env bash
# Runs every test, C++ and Python, on a fresh machine: installs what the tests need (GoogleTest from
# Debian, Python packages from PyPI), installs the package itself, then runs GoogleTest and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check "pytest>=7" "pandas>=2.2" "numpy>=1.26"
python3 -m pip install -q --disable-pip-version-check .

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build/tests "${generator[@]}" -DGAPFORGE_BUILD_TESTS=ON -DGAPFORGE_CORE_ONLY=ON >/dev/null
cmake --build build/tests -j2
ctest --test-dir build/tests --output-on-failure

# From the tests directory, so that the installed package is what gets imported.
cd tests
python3 -m pytest -q -p no:cacheprovider
