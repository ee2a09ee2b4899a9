// Fast BLOCK: the attempts draw exactly what the literal pass draws, but the protected test is one
// comparison (every row protects the same column), a block larger than the need is dropped after
// its draws, and the missing-cell test asks the MissingMap instead of listing h x w cells. An
// accepted block is written in place, row by row, and recorded in the map.
#include "engine/fast/fast_blocks.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "engine/common.hpp"
#include "engine/fast/missing_map.hpp"
#include "engine/patterns/blocks.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// Cells of an accepted block written by one pool task.
constexpr std::size_t kCellsPerWriteTask = std::size_t{1} << 16;

// Writes the quiet NaN into the block, as remove() does with its cell list.
void blank_block(Matrix& table, std::size_t r0, std::size_t c0, std::size_t h, std::size_t w) {
  const double nan = missing_value();
  parallel_for(h, std::max<std::size_t>(1, kCellsPerWriteTask / w), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = r0 + begin; r < r0 + end; ++r) std::fill_n(&table(r, c0), w, nan);
  });
}

}  // namespace

DropResult drop_blocks(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                       SeededRng& rng, const Block& block, CallContext& ctx) {
  if (target == 0) return {};
  const bool one_column = !protected_cols.empty() &&
                          std::all_of(protected_cols.begin(), protected_cols.end(),
                                      [&](std::size_t c) { return c == protected_cols.front(); });
  if (!one_column) fail("BLOCK: every row must protect the same column");
  const std::size_t protected_col = protected_cols.front();
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  const Poll poll(ctx);
  MissingMap missing(table, protected_col, poll);  // Ctrl-C while a large table is read
  std::uint64_t tally = 0;
  while (tally < target) {
    poll();
    if (missing.free_cells() == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    patterns::BlockCaps caps = patterns::BlockCaps::at_pass_start(block, rows, cols);

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % patterns::kAttemptsPerPoll == 0) poll();
      const auto [r0, c0, h, w] = caps.draw(rng, rows, cols);
      if (std::uint64_t{h} * w > need) continue;  // too big: caps unchanged
      const bool overlaps_protected = c0 <= protected_col && protected_col < c0 + w;
      if (overlaps_protected || missing.any(r0, c0, h, w)) {
        caps.lower();
        continue;
      }
      blank_block(table, r0, c0, h, w);
      missing.set(r0, c0, h, w);
      tally += std::uint64_t{h} * w;
      break;
    }
  }
  return {};
}

}  // namespace gapforge::engine::fast
