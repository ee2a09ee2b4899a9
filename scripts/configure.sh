#!/usr/bin/env bash
# Configures a CMake build directory with the GoogleTest engine tests:
#   bash scripts/configure.sh BUILD_DIR [extra cmake arguments...]
# GoogleTest is looked for by CMake itself (find_package); GTEST_ROOT (or CMAKE_PREFIX_PATH) points
# it at an installation of your own. Only when CMake does not find it is Debian's libgtest-dev
# installed with apt-get, which needs root: as root directly, else through sudo when sudo may run
# without a password; otherwise the script stops and says what to do.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$1
shift
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
mkdir -p "$out"
configure() {
  cmake -S . -B "$out" "${generator[@]}" -DGAPFORGE_BUILD_TESTS=ON "$@" >"$out/configure.log" 2>&1
}
if ! configure "$@"; then
  if ! grep -q "GoogleTest not found" "$out/configure.log"; then
    cat "$out/configure.log" >&2
    exit 1
  fi
  as_root=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      as_root=(sudo -n)
    else
      cat >&2 <<'EOF'
GoogleTest was not found, and installing it needs root.
  - On Debian or Ubuntu, install it once:   sudo apt-get install libgtest-dev
  - Or point CMake at a GoogleTest you built or installed yourself:
        GTEST_ROOT=/path/to/googletest/install bash scripts/run_tests.sh
EOF
      exit 1
    fi
  fi
  if ! command -v apt-get >/dev/null; then
    echo "GoogleTest was not found and this system has no apt-get: install GoogleTest with your" \
         "package manager, or set GTEST_ROOT to its installation prefix" >&2
    exit 1
  fi
  echo "GoogleTest not found by CMake: installing Debian's libgtest-dev (${as_root[*]:-as root})"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq libgtest-dev >/dev/null
  configure "$@" || { cat "$out/configure.log" >&2; exit 1; }
fi
