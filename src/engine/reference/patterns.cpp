// BLOCK and BLOB, the literal pass-by-pass algorithms. A BLOCK attempt costs its height (the
// protected test) plus its area (listing its cells); a blob costs two Gaussian samples per draw and,
// for a drawn cell it already holds, a ring search of at most cols rings.
#include "engine/reference/patterns.hpp"

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "engine/common.hpp"
#include "engine/patterns/blob_placer.hpp"
#include "engine/patterns/blocks.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::reference {
namespace {

using patterns::BlobOutcome;
using patterns::BlobPlan;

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

  const Poll poll(ctx);
  std::uint64_t tally = 0;
  std::vector<Cell> cells;
  while (tally < target) {
    poll();
    // With a free cell left a 1 x 1 block on it is always drawable and always fits (need >= 1),
    // so the attempts below end; without one they never would.
    if (free_cells == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    patterns::BlockCaps caps = patterns::BlockCaps::at_pass_start(block, rows, cols);

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % patterns::kAttemptsPerPoll == 0) poll();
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

// The BLOB passes, one pool task per blob. blob.count must be at least 1.
DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                      SeededRng& rng, const Blob& blob, CallContext& ctx) {
  const auto place_pass = [&](const std::vector<BlobPlan>& plans, std::uint64_t) {
    patterns::ShortfallWatch watch(plans.size());
    std::vector<BlobOutcome> placed(plans.size());
    parallel_for(plans.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const patterns::BlobStop stop(ctx, watch, j);
        placed[j] = place_blob(table, protected_cols, plans[j].centre, plans[j].size, plans[j].seed, stop);
        if (!placed[j]) watch.fell_short(j);
      }
    });
    return placed;
  };
  // The blobs' lists one after the other, as one list would be: remove() tolerates the cells that
  // two blobs share.
  return patterns::blob_passes(table, target, rng, blob, ctx, place_pass,
                               [&](const std::vector<Cell>& cells) { return remove(table, cells); });
}

}  // namespace

BlobOutcome place_blob(const Matrix& table, std::span<const std::size_t> protected_cols, Cell centre,
                       std::uint64_t size, std::uint64_t seed, const patterns::BlobStop& stop) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (auto settled = patterns::settled_without_draws(size, rows, cols)) return std::move(*settled);

  SeededRng rng = SeededRng::from_seed(seed);
  const patterns::BlobSampler sampler(rows, cols, centre);
  const patterns::TableCells cells(table, protected_cols);
  patterns::BlobFill fill(patterns::SetHoldings(cells, size), size, stop);
  while (!fill.take(sampler.draw(rng))) {
  }
  auto held = std::move(fill).result();
  if (!held) return std::unexpected(held.error());
  return std::move(*held).take_set().take();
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
