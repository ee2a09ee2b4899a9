#!/usr/bin/env bash
# Configures a CMake build directory with the GoogleTest engine tests:
#   bash scripts/configure.sh BUILD_DIR [extra cmake arguments...]
# GoogleTest is looked for by CMake itself (find_package); only when CMake does not find it is
# Debian's libgtest-dev installed with apt-get (which needs root), and the directory configured again.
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
  echo "GoogleTest not found by CMake: installing libgtest-dev"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  configure "$@" || { cat "$out/configure.log" >&2; exit 1; }
fi
