#!/usr/bin/env bash
# Builds the extension and the engine tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (GAPFORGE_SANITIZE=ON) in build/sanitize, then runs the GoogleTest engine tests and the whole
# pytest suite against that build. Any sanitizer report fails the run.
#   bash scripts/sanitize.sh [extra pytest arguments...]
# The interpreter is the one named by PYTHON (default python3); its environment must hold NumPy 2
# (the build's headers), pandas and pytest: the nox session "sanitize" makes such an environment and
# runs this script in it. GoogleTest is installed from Debian when CMake does not find it.
# The interpreter itself is not instrumented, so the sanitizer runtime is preloaded; Python's own
# allocator is switched off (PYTHONMALLOC=malloc) so that object memory is checked too, and leak
# detection is off because the interpreter keeps memory until exit by design. Tests that need an
# allocation to fail with MemoryError are skipped: the sanitizer's allocator aborts instead.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(command -v "${PYTHON:-python3}")
case $python in /*) ;; *) python=$PWD/$python ;; esac

out=build/sanitize
bash scripts/configure.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAPFORGE_SANITIZE=ON \
  -DPython_EXECUTABLE="$python"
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
  "$python" -m pytest -q -p no:cacheprovider "$@"
