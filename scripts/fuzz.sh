#!/usr/bin/env bash
# Fuzzes the Encoder's state reader (the bytes __setstate__ receives) with libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer, starting from the seed corpus fuzz/corpus/.
#   bash scripts/fuzz.sh [RUNS] [extra libFuzzer flags...]
# Every run starts alike: a fixed seed (GAPFORGE_FUZZ_SEED, default 1), the seed corpus, an output
# corpus made afresh, a fixed number of inputs (RUNS, default 200000) on one worker. (libFuzzer's
# path still differs a little from run to run: which inputs it keeps depends on more than the seed,
# a few per cent of them, measured.) Crashes, timeouts and inputs over the memory limits are written
# to build/fuzz/artifacts and fail the run; one replays exactly with build/fuzz/state_reader_fuzz
# FILE. Installs clang and its fuzzing runtime from Debian when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-200000}"
shift || true
seed="${GAPFORGE_FUZZ_SEED:-1}"

# clang 19 or later (its __cpp_concepts lets libstdc++ 12 provide <expected>) with its fuzzing and
# sanitizer runtimes: tried by building a trivial target.
find_clang() {
  local probe
  probe="$(mktemp -d)"
  printf '#include <expected>\nstd::expected<int, int> e;\nextern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/t.cpp"
  for cxx in clang++-19 clang++-20 clang++-21 clang++-22 clang++; do
    if command -v "$cxx" >/dev/null &&
       "$cxx" -std=c++2b -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" 2>/dev/null; then
      echo "$cxx"
      break
    fi
  done
  rm -rf "$probe"
}
cxx="$(find_clang)"
if [ -z "$cxx" ]; then
  echo "clang with libFuzzer not found: installing clang-19 and libclang-rt-19-dev"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
  cxx=clang++-19
fi

out=build/fuzz
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc \
  fuzz/state_reader_fuzz.cpp src/interchange/state_codec.cpp src/interchange/encoding_info.cpp src/engine/pool.cpp -o "$out/state_reader_fuzz"

# -rss_limit_mb bounds the process, and -malloc_limit_mb any single allocation; the target itself
# checks that decoding holds no more heap than a fixed multiple of the input (inputs up to -max_len
# bytes). New inputs go to build/fuzz/corpus; fuzz/corpus is only read. The whole log goes to
# build/fuzz/log.txt; the terminal gets it without the line per new input.
ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}" GAPFORGE_FUZZ_REPORT=1 "$out/state_reader_fuzz" "$out/corpus" fuzz/corpus \
  -seed="$seed" -runs="$runs" -max_len=65536 -timeout=10 -rss_limit_mb=512 -malloc_limit_mb=64 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@" 2>&1 |
  tee "$out/log.txt" | { grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE) ' || true; }
