// Fast BLOCK: the attempts draw exactly what the literal pass draws, but the protected test is one
// comparison (every row protects the same column), a block larger than the need is dropped after
// its draws, and the missing-cell test asks the MissingMap instead of listing h x w cells. An
// accepted block is written in place, row by row, and recorded in the map.
#include "engine/fast/fast_patterns.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "engine/common.hpp"
#include "engine/fast/missing_map.hpp"
#include "engine/gauss.hpp"
#include "engine/reference/blob_placer.hpp"
#include "engine/pool.hpp"
#include "engine/reference/patterns.hpp"

namespace gapforge::engine::fast {
namespace {

// As in the literal pass: attempts between two interruption checks.
constexpr std::uint64_t kAttemptsPerInterruptCheck = 1 << 16;
// Cells of an accepted block written by one pool task.
constexpr std::size_t kCellsPerWriteTask = std::size_t{1} << 16;

// Writes the quiet NaN into the block, as remove() does with its cell list.
void blank_block(Matrix& table, std::size_t r0, std::size_t c0, std::size_t h, std::size_t w) {
  const double nan = missing_value();
  parallel_for(h, std::max<std::size_t>(1, kCellsPerWriteTask / w), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = r0 + begin; r < r0 + end; ++r) std::fill_n(&table(r, c0), w, nan);
  });
}

DropResult drop_blocks(Matrix& table, std::size_t protected_col, std::uint64_t target, SeededRng& rng,
                       const Block& block, CallContext& ctx) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  MissingMap missing(table, protected_col);
  std::uint64_t tally = 0;
  while (tally < target) {
    ctx.check_interrupt();
    if (missing.free_cells() == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    std::uint64_t width_cap = saturating_count(block.max_width * static_cast<double>(cols));
    std::uint64_t height_cap = saturating_count(block.max_height * static_cast<double>(rows));
    height_cap = height_cap > 0 ? height_cap - 1 : 0;

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % kAttemptsPerInterruptCheck == 0) ctx.check_interrupt();
      const std::size_t c0 = rng.range_index(0, cols - 1);
      const std::size_t r0 = rng.range_index(0, rows - 1);
      const std::size_t w = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(cols - c0, width_cap)));
      const std::size_t h = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows - r0, height_cap)));
      if (std::uint64_t{h} * w > need) continue;  // too big: caps unchanged
      const bool overlaps_protected = c0 <= protected_col && protected_col < c0 + w;
      if (overlaps_protected || missing.any(r0, c0, h, w)) {
        width_cap = width_cap > 0 ? width_cap - 1 : 0;
        height_cap = height_cap > 0 ? height_cap - 1 : 0;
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

// Draws between two polls of a blob (a few milliseconds).
constexpr std::uint64_t kDrawsPerPoll = 1 << 15;
// Draws computed ahead of the one being placed: enough to cover the latency of fetching a drawn
// cell and its row's protected column from a table far larger than the caches.
constexpr std::size_t kDrawsAhead = 16;

// place_blob with the same draws, in the same order, and the same cells: the blob's generator is
// its own, so its draws can be made before they are needed, and each drawn cell's memory is
// fetched while the draws before it are placed. Draws made ahead and never placed change nothing.
std::expected<std::vector<Cell>, BlobShortfall> place_blob_ahead(const Matrix& table,
                                                                 std::span<const std::size_t> protected_cols,
                                                                 Cell centre, std::uint64_t size,
                                                                 std::uint64_t seed, const BlobPoll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (size == 0) return std::vector<Cell>{};
  if (size > std::uint64_t{rows} * (cols - 1)) return std::unexpected(BlobShortfall{BlobShortfall::Why::TooLarge});

  SeededRng rng = SeededRng::from_seed(seed);
  const Gauss col_gauss{static_cast<double>(centre.col), 0.05 * static_cast<double>(cols)};
  const Gauss row_gauss{static_cast<double>(centre.row), 0.25 * static_cast<double>(rows)};
  blob::Placer placer(table, protected_cols, size);
  const auto draw = [&] {
    const std::size_t col = blob::to_index(col_gauss.sample(rng), cols);  // the column is drawn first
    const std::size_t row = blob::to_index(row_gauss.sample(rng), rows);
    __builtin_prefetch(&protected_cols[row]);
    __builtin_prefetch(table.data() + row * cols + col);
    placer.prefetch(row, col);
    return Cell{row, col};
  };
  Cell ahead[kDrawsAhead];
  for (Cell& cell : ahead) cell = draw();

  std::uint64_t fruitless = 0;
  for (std::uint64_t draws = 1; placer.size() < size; ++draws) {
    if (draws % kDrawsPerPoll == 0 && poll && poll()) {
      return std::unexpected(BlobShortfall{BlobShortfall::Why::Abandoned, placer.size()});
    }
    Cell& slot = ahead[(draws - 1) % kDrawsAhead];
    const Cell cell = slot;
    slot = draw();
    if (placer.place(cell.row, cell.col)) {
      fruitless = 0;
    } else if (++fruitless == kBlobStallDraws) {
      return std::unexpected(BlobShortfall{BlobShortfall::Why::Stalled, placer.size()});
    }
  }
  return std::move(placer).take_cells();
}

}  // namespace

DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx) {
  if (target == 0) return {};
  if (const auto* block = std::get_if<Block>(&mode)) {
    const bool one_column = std::all_of(protected_cols.begin(), protected_cols.end(),
                                        [&](std::size_t c) { return c == protected_cols.front(); });
    if (one_column && !protected_cols.empty()) {
      return drop_blocks(table, protected_cols.front(), target, rng, *block, ctx);
    }
  }
  if (const auto* blob = std::get_if<Blob>(&mode); blob && blob->count > 0) {
    return drop_blobs(table, protected_cols, target, rng, *blob, ctx, &place_blob_ahead);
  }
  return engine::drop_pattern(table, protected_cols, target, rng, mode, ctx);
}

}  // namespace gapforge::engine::fast
