#include "engine/fast/blob_map.hpp"

#include <algorithm>
#include <bit>

#include "engine/common.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// The high bit of every cell of a word.
constexpr std::uint64_t kHighBits = 0xAAAAAAAAAAAAAAAAULL;

}  // namespace

BlobMap::BlobMap(const CellStates& states)
    : rows_(states.rows()), cols_(states.cols()), words_(states.words().begin(), states.words().end()) {}

bool BlobMap::take_first(std::size_t row, std::size_t left, std::size_t right) {
  const std::uint64_t base = std::uint64_t{row} * cols_;
  std::uint64_t first = base + left;
  const std::uint64_t last = base + right;
  while (first <= last) {
    const std::uint64_t w = first / 32;
    const unsigned from = static_cast<unsigned>(first % 32);
    const unsigned to = static_cast<unsigned>(std::min<std::uint64_t>(last - 32 * w, 31));
    // The high bits of cells from..to that are clear: cells a ring may take.
    std::uint64_t open = ~words_[w] & kHighBits;
    open &= ~std::uint64_t{0} << (2 * from);
    if (to < 31) open &= (std::uint64_t{1} << (2 * to + 2)) - 1;
    if (open != 0) {
      words_[w] |= std::uint64_t{1} << std::countr_zero(open);
      ++size_;
      return true;
    }
    first = 32 * (w + 1);
  }
  return false;
}

void BlobMap::blank_held(Matrix& table) const {
  double* const data = table.data();
  const double nan = missing_value();
  parallel_for(words_.size(), kCellsPerTask / 32, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      // High bit set, low bit clear: held and present.
      for (std::uint64_t held = words_[w] & ~(words_[w] << 1) & kHighBits; held != 0; held &= held - 1) {
        data[32 * w + std::countr_zero(held) / 2] = nan;
      }
    }
  });
}

}  // namespace gapforge::engine::fast
