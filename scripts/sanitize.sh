#!/usr/bin/env bash
# Builds the extension and the engine tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (GAPFORGE_SANITIZE=ON) in build/sanitize, then runs the GoogleTest engine tests and the whole
# pytest suite against that build. Any sanitizer report fails the run.
#   bash scripts/sanitize.sh [extra pytest arguments...]
# The interpreter itself is not instrumented, so the sanitizer runtime is preloaded; Python's own
# allocator is switched off (PYTHONMALLOC=malloc) so that object memory is checked too, and leak
# detection is off because the interpreter keeps memory until exit by design. Tests that need an
# allocation to fail with MemoryError are skipped: the sanitizer's allocator aborts instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check "pytest>=7" "pandas>=2.2" "numpy>=1.26"

out=build/sanitize
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$out" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAPFORGE_SANITIZE=ON \
  -DGAPFORGE_BUILD_TESTS=ON >/dev/null
cmake --build "$out" -j2

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

"$out/engine_tests" --gtest_brief=1

# The sanitizer runtime must come first; the C++ runtime must be there when it starts too, or its
# interception of exceptions thrown by the extension has nothing to forward to.
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
# From the tests directory, so that the sanitized build (not an installed copy) is imported.
cd tests
LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$PWD/../$out" \
  python3 -m pytest -q -p no:cacheprovider "$@"
