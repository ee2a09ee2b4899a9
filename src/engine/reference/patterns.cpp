// BLOCK and BLOB, the literal pass-by-pass algorithms. A BLOCK attempt costs its height (the
// protected test) plus its area (listing its cells); a blob costs two Gaussian samples per draw and,
// for a drawn cell it already holds, a ring search of at most cols rings.
#include "engine/reference/patterns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "engine/gauss.hpp"
#include "engine/reference/blob_placer.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::reference {
namespace {

// Long attempt loops (free cells are rare) still let the caller notice an interruption.
constexpr std::uint64_t kAttemptsPerInterruptCheck = 1 << 16;
// Draws a blob makes between two polls (a few milliseconds).
constexpr std::uint64_t kDrawsPerPoll = 1 << 15;

DropResult drop_blocks(Matrix& table, std::span<const std::size_t> protected_cols,
                       std::uint64_t target, SeededRng& rng, const Block& block, CallContext& ctx) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  // Cells an accepted block may hold: present and unprotected. Accepted blocks consist of such
  // cells only, so subtracting their areas keeps the count exact.
  std::uint64_t free_cells = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) free_cells += protected_cols[r] != c && !std::isnan(table(r, c));
  }

  std::uint64_t tally = 0;
  std::vector<Cell> cells;
  while (tally < target) {
    ctx.check_interrupt();
    // With a free cell left a 1 x 1 block on it is always drawable and always fits (need >= 1),
    // so the attempts below end; without one they never would.
    if (free_cells == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    BlockCaps caps = BlockCaps::at_pass_start(block, rows, cols);

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % kAttemptsPerInterruptCheck == 0) ctx.check_interrupt();
      const auto [r0, c0, h, w] = caps.draw(rng, rows, cols);

      bool overlaps_protected = false;
      for (std::size_t j = r0; j < r0 + h; ++j) {
        overlaps_protected |= c0 <= protected_cols[j] && protected_cols[j] < c0 + w;
      }
      if (std::uint64_t{h} * w > need) continue;  // too big: caps unchanged

      // Row by row from the top, left to right; the NaN test rides along with the listing.
      cells.clear();
      bool holds_missing = false;
      for (std::size_t i = 0; i < h * w; ++i) {
        const Cell cell{r0 + i / w, c0 + i % w};
        holds_missing |= std::isnan(table(cell.row, cell.col));
        cells.push_back(cell);
      }
      if (overlaps_protected || holds_missing) {
        caps.lower();
        continue;
      }
      tally += remove(table, cells);
      free_cells -= cells.size();
      break;
    }
  }
  return {};
}

}  // namespace

DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                      SeededRng& rng, const Blob& blob, CallContext& ctx) {
  const auto place_pass = [&](const std::vector<BlobPlan>& plans, std::uint64_t) {
    ShortfallWatch watch(plans.size(), ctx);
    std::vector<BlobOutcome> placed(plans.size());
    parallel_for(plans.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        placed[j] = place_blob(table, protected_cols, plans[j].centre, plans[j].size, plans[j].seed, watch.poll_for(j));
        if (!placed[j]) watch.fell_short(j);
      }
    });
    return placed;
  };
  // The blobs' lists one after the other, as one list would be: remove() tolerates the cells that
  // two blobs share.
  return blob_passes(table, target, rng, blob, ctx, place_pass,
                     [&](const std::vector<Cell>& cells) { return remove(table, cells); });
}

BlockCaps BlockCaps::at_pass_start(const Block& block, std::size_t rows, std::size_t cols) noexcept {
  const std::uint64_t height = saturating_count(block.max_height * static_cast<double>(rows));
  return BlockCaps{saturating_count(block.max_width * static_cast<double>(cols)), height > 0 ? height - 1 : 0};
}

void BlockCaps::lower() noexcept {
  width = width > 0 ? width - 1 : 0;
  height = height > 0 ? height - 1 : 0;
}

BlockAttempt BlockCaps::draw(SeededRng& rng, std::size_t rows, std::size_t cols) const {
  const std::size_t c0 = rng.range_index(0, cols - 1);
  const std::size_t r0 = rng.range_index(0, rows - 1);
  const std::size_t w = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(cols - c0, width)));
  const std::size_t h = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows - r0, height)));
  return BlockAttempt{r0, c0, h, w};
}

std::vector<BlobPlan> plan_blobs(std::uint32_t count, std::uint64_t need, std::size_t rows,
                                 std::size_t cols, SeededRng& rng) {
  std::vector<BlobPlan> plans(count);
  std::uint64_t rem = need;
  for (std::uint32_t j = 0; j < count; ++j) {
    BlobPlan& plan = plans[j];
    plan.centre.col = rng.range_index(0, cols - 1);
    plan.centre.row = rng.range_index(0, rows - 1);
    plan.size = j + 1 == count ? rem : rng.range_index(0, std::max<std::uint64_t>(1, rem));
    rem = rem > plan.size ? rem - plan.size : 0;
    plan.seed = rng.next_u64();
  }
  return plans;
}

Errors blob_error(const BlobPlan& plan, std::size_t index, std::size_t count,
                  const BlobShortfall& shortfall, std::uint64_t capacity, std::uint64_t removed,
                  std::uint64_t target) {
  std::string text = "The missing rate cannot be reached: blob " + std::to_string(index + 1) + " of " +
                     std::to_string(count) + " (centred on row " + std::to_string(plan.centre.row) +
                     ", column " + std::to_string(plan.centre.col) + ") ";
  switch (shortfall.why) {
    case BlobShortfall::Why::TooLarge:
      text += "would need " + std::to_string(plan.size) + " cells, but only " + std::to_string(capacity) +
              " cells may be blanked";
      break;
    case BlobShortfall::Why::Stalled:
      text += "placed " + std::to_string(shortfall.placed) + " of its " + std::to_string(plan.size) +
              " cells, then " + std::to_string(kBlobStallDraws) +
              " draws in a row near its centre found no cell it may take";
      break;
    case BlobShortfall::Why::Abandoned:
      fail("blob_error: an abandoned blob has nothing to report");
  }
  return Errors{Errors::Kind::Unreachable,
                text + " (" + std::to_string(removed) + " of " + std::to_string(target) + " cells removed).", {}};
}

std::optional<BlobOutcome> settled_without_draws(std::uint64_t size, std::size_t rows, std::size_t cols) {
  if (size == 0) return std::vector<Cell>{};
  if (size > std::uint64_t{rows} * (cols - 1)) return std::unexpected(BlobShortfall{BlobShortfall::Why::TooLarge});
  return std::nullopt;
}

std::expected<std::vector<Cell>, BlobShortfall> place_blob(const Matrix& table,
                                                           std::span<const std::size_t> protected_cols,
                                                           Cell centre, std::uint64_t size,
                                                           std::uint64_t seed, const BlobPoll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (auto settled = settled_without_draws(size, rows, cols)) return std::move(*settled);

  SeededRng rng = SeededRng::from_seed(seed);
  const Gauss col_gauss{static_cast<double>(centre.col), 0.05 * static_cast<double>(cols)};
  const Gauss row_gauss{static_cast<double>(centre.row), 0.25 * static_cast<double>(rows)};
  const blob::TableCells cells(table, protected_cols);
  blob::Placer placer(blob::SetHoldings(cells, size));
  std::uint64_t fruitless = 0;
  for (std::uint64_t draws = 1; placer.size() < size; ++draws) {
    if (draws % kDrawsPerPoll == 0 && poll && poll()) {
      return std::unexpected(BlobShortfall{BlobShortfall::Why::Abandoned, placer.size()});
    }
    const std::size_t col = blob::to_index(col_gauss.sample(rng), cols);  // the column is drawn first
    const std::size_t row = blob::to_index(row_gauss.sample(rng), rows);
    if (placer.place(row, col)) {
      fruitless = 0;
    } else if (++fruitless == kBlobStallDraws) {
      return std::unexpected(BlobShortfall{BlobShortfall::Why::Stalled, placer.size()});
    }
  }
  return std::move(placer).take_holdings().take_set().take();
}

DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx) {
  if (target == 0) return {};
  if (const auto* block = std::get_if<Block>(&mode)) {
    return drop_blocks(table, protected_cols, target, rng, *block, ctx);
  }
  if (const auto* blob = std::get_if<Blob>(&mode)) {
    return drop_blobs(table, protected_cols, target, rng, *blob, ctx);
  }
  fail(std::string("drop_pattern: mode ") + mode_name(mode) + " is not a pattern");
}

}  // namespace gapforge::engine::reference
