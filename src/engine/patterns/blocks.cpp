/*
 * Sizes random blocks for a pass: caps start from fractions of the table, shrink on rejection and
 * bound each draw.
 */
#include "engine/patterns/blocks.hpp"

#include <algorithm>

#include "engine/common.hpp"

namespace gapforge::engine::patterns {

BlockCaps BlockCaps::at_pass_start(const Block& block, std::size_t rows, std::size_t cols) noexcept {
  const std::uint64_t height = saturating_count(block.max_height * static_cast<double>(rows));
  // Unsigned, so zero is tested before subtracting: 0.5 of 9 rows gives 4, cap 3.
  return BlockCaps{saturating_count(block.max_width * static_cast<double>(cols)), height > 0 ? height - 1 : 0};
}

void BlockCaps::lower() noexcept {
  width = width > 0 ? width - 1 : 0;
  height = height > 0 ? height - 1 : 0;
}

BlockAttempt BlockCaps::draw(SeededRng& rng, std::size_t rows, std::size_t cols) const {
  // Needs rows and cols of at least 1, or the subtraction wraps.
  const std::size_t c0 = rng.range_index(0, cols - 1);
  const std::size_t r0 = rng.range_index(0, rows - 1);
  // The block stays inside the table: cols 10, c0 7, cap 5 allows at most 3. A cap of 0 still
  // yields 1.
  const std::size_t w = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(cols - c0, width)));
  const std::size_t h = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows - r0, height)));
  return BlockAttempt{r0, c0, h, w};
}

}  // namespace gapforge::engine::patterns
