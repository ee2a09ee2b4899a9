// SeededRng: ChaCha with 12 rounds as a random generator, keyed by the PCG32 expansion of a 64-bit
// seed, handing out a buffer of four blocks (64 words) at a time. Draws are inline and allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/errors.hpp"

namespace gapforge::engine {

// The ChaCha12 block function: the four blocks of a refill, at counters c .. c + 3 of `state` (c
// in words 12 and 13, low word first), in block order. Two forms give the same words: a portable
// one, and one with the four blocks side by side in SSE2 lanes, which refills use where the
// processor has it. Both are compiled wherever they can be, so that the tests check each against
// the reference streams on every machine.
namespace chacha {
using State = std::array<std::uint32_t, 16>;
using Blocks = std::array<std::uint32_t, 64>;
void blocks_portable(const State& state, Blocks& out) noexcept;
#if defined(__SSE2__)
void blocks_sse2(const State& state, Blocks& out) noexcept;
#endif
}  // namespace chacha

class SeededRng {
 public:
  // The 64-bit seeding: eight PCG32 outputs of the seed form the key; counter 0, stream 0.
  static SeededRng from_seed(std::uint64_t seed) noexcept;
  // A generator with the given eight key words (word 4 of the state first), counter 0, stream 0.
  static SeededRng from_key(const std::array<std::uint32_t, 8>& key) noexcept;

  std::uint32_t next_u32() noexcept {
    if (position_ == kBufferWords) refill();
    return buffer_[position_++];
  }
  // Low word first; a refill between the two words is allowed.
  std::uint64_t next_u64() noexcept {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
  }
  // (next_u64 >> 11) * 2^-53: one of the 2^53 values 0, 2^-53, ..., 1 - 2^-53.
  double next_f64() noexcept {
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  }
  // Uniform integer in [low, high] in 32-bit arithmetic (one or two words);
  // high < low is the internal failure "cannot sample empty range".
  std::uint32_t range_inclusive(std::uint32_t low, std::uint32_t high) {
    if (high < low) [[unlikely]] fail("cannot sample empty range");
    const std::uint32_t n = high - low + 1;
    if (n == 0) return next_u32();  // the full 32-bit range
    const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * n;
    auto hi = static_cast<std::uint32_t>(product >> 32);
    const auto lo = static_cast<std::uint32_t>(product);
    // lo > 2^32 - n: the fraction may still carry into hi; one more word settles it (bias-free
    // up to 2^-32 without rejection, so the draw never loops).
    if (lo > 0u - n) {
      const auto extra = static_cast<std::uint32_t>((static_cast<std::uint64_t>(next_u32()) * n) >> 32);
      if (static_cast<std::uint32_t>(lo + extra) < lo) ++hi;
    }
    return low + hi;
  }
  // Uniform integer in [0, n); n = 0 fails as an empty range.
  std::uint32_t below(std::uint32_t n) {
    if (n == 0) fail("cannot sample empty range");
    return range_inclusive(0, n - 1);
  }
  // The same draws for index ranges: [0, n) with n a machine word. Ranges wider than 32 bits are
  // beyond what the 32-bit draw can express and fail as an internal check.
  std::size_t below_index(std::size_t n) {
    if (n == 0) [[unlikely]] fail("cannot sample empty range");
    return range_index(0, n - 1);
  }
  std::size_t range_index(std::size_t low, std::size_t high_inclusive) {
    if (high_inclusive < low) [[unlikely]] fail("cannot sample empty range");
    const std::size_t width = high_inclusive - low;  // n - 1
    if (width > 0xFFFFFFFFu) [[unlikely]] too_wide(width);
    // Same words and result as the 32-bit draw over [low, high]: only n = width + 1 matters.
    return low + range_inclusive(0, static_cast<std::uint32_t>(width));
  }

  // How many 32-bit words have been drawn since the generator was made (or seeked).
  std::uint64_t words_drawn() const noexcept {
    const std::uint64_t counter = (std::uint64_t{state_[13]} << 32) | state_[12];
    return counter * 16 + position_ - kBufferWords;
  }
  // Continues as if exactly `word` words had been drawn since the generator was made: the stream
  // is counter-based, so any position costs one refill. Lets draws far ahead be made elsewhere.
  // The generator then equals one that drew those words: at the end of a buffer it still holds
  // that buffer (drawing refills only when the next word is drawn).
  void seek(std::uint64_t word) noexcept {
    const bool at_end = word > 0 && word % kBufferWords == 0;
    if (at_end) --word;
    const std::uint64_t counter = word / kBufferWords * 4;
    state_[12] = static_cast<std::uint32_t>(counter);
    state_[13] = static_cast<std::uint32_t>(counter >> 32);
    refill();
    position_ = static_cast<std::uint32_t>(word % kBufferWords) + (at_end ? 1 : 0);
  }

  bool operator==(const SeededRng&) const = default;

  // The ChaCha state of the next refill: constants, key, block counter and stream words.
  const chacha::State& state() const noexcept { return state_; }

 private:
  [[noreturn]] static void too_wide(std::size_t width);
  static constexpr std::uint32_t kBufferWords = 64;
  SeededRng() = default;
  void refill() noexcept;

  chacha::State state_{};
  chacha::Blocks buffer_{};
  std::uint32_t position_ = kBufferWords;
};

// One 64-bit value from the calling thread's own OS-seeded ChaCha generator (created on first use,
// re-keyed from the OS after every 1024 blocks). Fails as an internal failure if the OS source fails.
std::uint64_t thread_seed();

// A new generator from the seed, or from thread_seed() when none is given.
SeededRng build_rng(std::optional<std::uint64_t> random_seed);

}  // namespace gapforge::engine
