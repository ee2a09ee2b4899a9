// What both engines share for BLOCK: the attempts of a pass, drawn within caps that start from the
// block size and shrink with each rejected block, and how often a run of attempts polls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::patterns {

// Attempts between two polls: long attempt loops (free cells are rare) still let the caller
// notice Ctrl-C.
inline constexpr std::uint64_t kAttemptsPerPoll = 1 << 16;

// One BLOCK attempt: origin, height and width, drawn from the main generator in the order c0, r0,
// w, h within the caps of the pass.
struct BlockAttempt {
  std::size_t row, col, height, width;
};

// The caps of a BLOCK pass, recomputed when a pass starts and lowered by each rejected block.
struct BlockCaps {
  std::uint64_t width;
  std::uint64_t height;

  // Width cap max_width x cols, height cap max_height x rows minus 1 (both truncated, not below 0).
  static BlockCaps at_pass_start(const Block& block, std::size_t rows, std::size_t cols) noexcept;
  // After a rejected block: both caps one lower, not below 0.
  void lower() noexcept;
  BlockAttempt draw(SeededRng& rng, std::size_t rows, std::size_t cols) const;
};

}  // namespace gapforge::engine::patterns
