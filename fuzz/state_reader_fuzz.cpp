// libFuzzer target for the Encoder's state reader (decode_state, the bytes __setstate__ receives).
// Besides "no crash, no hang, no sanitizer report", every input is held to these properties:
//   - a failure carries one of the reader's known messages;
//   - a decoded state re-encodes to at most as many bytes as were read (repeated map keys collapse,
//     nothing else changes size), and the re-encoded bytes decode to an equal state;
//   - the heap held at any moment while decoding stays within a fixed multiple of the input size
//     (a count in the input never buys an allocation the bytes do not back);
//   - check_utf8 agrees with an independent validator, and the index it reports is where the valid
//     prefix of the text ends.
// Build and run: scripts/fuzz.sh [RUNS] (a fixed seed and number of inputs).
#include "interchange/state_codec.hpp"

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using gapforge::interchange::check_utf8;
using gapforge::interchange::decode_state;
using gapforge::interchange::encode_state;
using gapforge::interchange::EncodingInfo;
using gapforge::interchange::state_size;

// ---- heap accounting through the sanitizer allocator's hooks ---------------------------------------

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void on_malloc(const volatile void* /*ptr*/, std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void on_free(const volatile void* ptr) {
  if (!g_counting.load(std::memory_order_relaxed) || ptr == nullptr) return;
  // Blocks allocated before counting started may be freed while counting: live can dip below 0,
  // which only makes the peak an under-estimate of nothing (the peak starts at 0).
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr))));
}

// Heap bytes a state of n input bytes may hold at its peak. The densest inputs are map entries of
// 9 to 16 bytes that each become a hash node of 48 to 80 bytes plus bucket space; 32 per byte
// leaves room for a rehash, when old and new bucket arrays are alive together.
constexpr std::int64_t kBytesPerInputByte = 32;
constexpr std::int64_t kFixedAllowance = 16 * 1024;

double g_worst_ratio = 0.0;  // reported at exit when GAPFORGE_FUZZ_REPORT is set

void report_at_exit() {
  std::fprintf(stderr, "state_reader_fuzz: largest peak heap per input byte = %.2f\n", g_worst_ratio);
}

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "state_reader_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// ---- oracles --------------------------------------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool known_cause(std::string_view cause) {
  return cause == "io error: unexpected end of file" ||
         starts_with(cause, "tag for enum is not valid, found ") ||
         starts_with(cause, "string is not valid utf8: invalid utf-8 sequence of ") ||
         starts_with(cause, "string is not valid utf8: incomplete utf-8 byte sequence from index ") ||
         (starts_with(cause, "invalid value: integer `") && cause.ends_with("`, expected variant index 0 <= i < 1")) ||
         starts_with(cause, "Invalid size ") ||
         (starts_with(cause, "invalid value: integer `") && cause.ends_with("`, expected usize"));
}

bool equal(const EncodingInfo& a, const EncodingInfo& b) {
  return a.categorical_columns == b.categorical_columns && a.label_maps == b.label_maps &&
         a.text_maps == b.text_maps;
}

// Well-formed UTF-8 by the table of well-formed byte sequences, written independently of the
// product's validator: returns the length of the longest valid prefix.
std::size_t valid_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < n) {
    const unsigned char b0 = s[i];
    std::size_t len = 0;
    if (b0 <= 0x7F) len = 1;
    else if (in(b0, 0xC2, 0xDF)) len = i + 1 < n && in(s[i + 1], 0x80, 0xBF) ? 2 : 0;
    else if (b0 == 0xE0) len = i + 2 < n && in(s[i + 1], 0xA0, 0xBF) && in(s[i + 2], 0x80, 0xBF) ? 3 : 0;
    else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF))
      len = i + 2 < n && in(s[i + 1], 0x80, 0xBF) && in(s[i + 2], 0x80, 0xBF) ? 3 : 0;
    else if (b0 == 0xED) len = i + 2 < n && in(s[i + 1], 0x80, 0x9F) && in(s[i + 2], 0x80, 0xBF) ? 3 : 0;
    else if (b0 == 0xF0)
      len = i + 3 < n && in(s[i + 1], 0x90, 0xBF) && in(s[i + 2], 0x80, 0xBF) && in(s[i + 3], 0x80, 0xBF) ? 4 : 0;
    else if (in(b0, 0xF1, 0xF3))
      len = i + 3 < n && in(s[i + 1], 0x80, 0xBF) && in(s[i + 2], 0x80, 0xBF) && in(s[i + 3], 0x80, 0xBF) ? 4 : 0;
    else if (b0 == 0xF4)
      len = i + 3 < n && in(s[i + 1], 0x80, 0x8F) && in(s[i + 2], 0x80, 0xBF) && in(s[i + 3], 0x80, 0xBF) ? 4 : 0;
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void check_utf8_against_reference(std::string_view text) {
  const auto result = check_utf8(text);
  const std::size_t prefix = valid_prefix(text);
  if (result.has_value() != (prefix == text.size())) fault("check_utf8 disagrees with the reference on", result ? "valid" : result.error());
  if (result) return;
  const std::string& error = result.error();
  const std::size_t at = error.rfind(' ');
  if (std::strtoull(error.c_str() + at + 1, nullptr, 10) != prefix) fault("check_utf8 reports the wrong index:", error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  if (std::getenv("GAPFORGE_FUZZ_REPORT") != nullptr) std::atexit(report_at_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  auto decoded = decode_state(bytes);
  g_counting.store(false);
  const std::int64_t peak = g_peak.load();
  if (peak > kBytesPerInputByte * static_cast<std::int64_t>(size) + kFixedAllowance) {
    fault("decoding held more heap than the input backs:", std::to_string(peak) + " bytes for " + std::to_string(size));
  }
  if (size > 0 && static_cast<double>(peak) / static_cast<double>(size) > g_worst_ratio && size >= 256) {
    g_worst_ratio = static_cast<double>(peak) / static_cast<double>(size);
  }

  if (!decoded) {
    if (!known_cause(decoded.error())) fault("unknown failure cause:", decoded.error());
  } else {
    const std::string again = encode_state(*decoded);
    if (again.size() != state_size(*decoded)) fault("state_size disagrees with encode_state");
    if (again.size() > size) fault("a decoded state re-encodes larger than its input");
    auto round = decode_state(again);
    if (!round) fault("re-encoded state does not decode:", round.error());
    if (decoded->has_value() != round->has_value() || (*decoded && !equal(**decoded, **round))) {
      fault("re-encoded state decodes to a different state");
    }
  }

  check_utf8_against_reference(bytes);
  return 0;
}
