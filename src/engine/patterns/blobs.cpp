/*
 * Splits a pass's cell count among blobs, settles the blobs that need no placement loop, and words
 * the error when one falls short. The plans are drawn in sequence from the main generator, and
 * each carries its own seed, so blobs can then be placed independently of each other.
 */
#include "engine/patterns/blobs.hpp"

#include <algorithm>
#include <string>

namespace gapforge::engine::patterns {

std::vector<BlobPlan> plan_blobs(std::uint32_t count, std::uint64_t need, std::size_t rows,
                                 std::size_t cols, SeededRng& rng) {
  std::vector<BlobPlan> plans(count);
  std::uint64_t rem = need;
  for (std::uint32_t j = 0; j < count; ++j) {
    BlobPlan& plan = plans[j];
    plan.centre.col = rng.range_index(0, cols - 1);
    plan.centre.row = rng.range_index(0, rows - 1);
    // With need 10 and three blobs, sizes 4 and 6 leave the last blob 0. A middle blob reached
    // with rem at 0 still draws from 0 to 1, so the subtraction below is guarded against unsigned
    // wraparound.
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
              " cells, then " + std::to_string(kBlobStallBound) +
              " draws in a row near its centre found no cell it may take";
      break;
    case BlobShortfall::Why::Abandoned:
      // The caller reports the lowest shortfall, and a blob is abandoned only when a lower one
      // fell short.
      fail("blob_error: an abandoned blob has nothing to report");
  }
  return Errors{Errors::Kind::Unreachable,
                text + " (" + std::to_string(removed) + " of " + std::to_string(target) + " cells removed).", {}};
}

std::optional<BlobOutcome> settled_without_draws(std::uint64_t size, std::size_t rows, std::size_t cols) {
  if (size == 0) return std::vector<Cell>{};
  // For 10 rows and 4 columns, 30 cells pass and 31 are refused.
  if (size > std::uint64_t{rows} * (cols - 1)) return std::unexpected(BlobShortfall{BlobShortfall::Why::TooLarge});
  return std::nullopt;
}

}  // namespace gapforge::engine::patterns
