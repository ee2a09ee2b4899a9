// The spatial patterns of MNAR: BLOCK blanks axis-aligned rectangles one per pass, BLOB blanks
// clusters scattered around random centres, all blobs of a pass placed in parallel. These are the
// literal passes (the fast ones are in fast/fast_patterns.* and fast/fast_blobs.*): each BLOCK attempt costs its height
// plus its area; each blob costs about one draw pair per cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/pool.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::reference {

// Blanks cells through remove() until the tally of removed cells reaches `target`: one accepted
// block per BLOCK pass, one set of blobs per BLOB pass. `protected_cols` comes from fix(). Stops
// with an Unreachable error when no acceptable block can exist any more (the literal loops would
// never end) or when a blob cannot place its cells (see kBlobStallDraws). BLOB needs at least one
// blob: prepare_mnar refuses a count of 0 before anything is drawn.
DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx);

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

// A blob that has made this many draws in a row without placing a cell gives up, and the call
// stops with an Unreachable error naming it. On a narrow table nearly every draw lands on the
// centre column (the column spread is 0.05 x cols); when those cells are protected or missing, a
// cell elsewhere needs a deviation of many standard deviations: reachable in principle, not in
// any time a user would wait (5 deviations: one draw in 3.5 million). Ordinary tables place a cell
// every few draws; even a blob whose free cells all lie 4 deviations out (one draw in 31,000)
// trips with odds of e^-33 per cell. The limit costs about a quarter of a second of draws. The
// count depends on the blob's own draws only, so the outcome is the same for a seed and a table
// whatever the number of workers.
inline constexpr std::uint64_t kBlobStallDraws = std::uint64_t{1} << 20;

// One blob of a BLOB pass, as drawn from the main generator.
struct BlobPlan {
  Cell centre;
  std::uint64_t size;
  std::uint64_t seed;
};

// The main generator's draws of one BLOB pass, in blob order: centre column, centre row, size
// (except the last blob, which takes the rest) and seed.
std::vector<BlobPlan> plan_blobs(std::uint32_t count, std::uint64_t need, std::size_t rows,
                                 std::size_t cols, SeededRng& rng);

// Why a blob stopped short of its size.
struct BlobShortfall {
  enum class Why {
    TooLarge,   // more cells asked than the table has unprotected cells; nothing was drawn
    Stalled,    // kBlobStallDraws draws in a row placed nothing
    Abandoned,  // its loop was abandoned (an interruption, or an earlier blob failed)
  };
  Why why;
  std::uint64_t placed = 0;  // cells held when it stopped
};

// The error of a pass whose blob `index` (of `count`) fell short; `removed` of `target` cells had
// been removed before the pass.
Errors blob_error(const BlobPlan& plan, std::size_t index, std::size_t count,
                  const BlobShortfall& shortfall, std::uint64_t capacity, std::uint64_t removed,
                  std::uint64_t target);

// A blob's cells, or why it fell short.
using BlobOutcome = std::expected<std::vector<Cell>, BlobShortfall>;

// The outcome of a blob of `size` cells that needs no draw: none when size is 0, TooLarge when the
// table has fewer cells outside the protected ones (every row keeps one). nullopt otherwise.
std::optional<BlobOutcome> settled_without_draws(std::uint64_t size, std::size_t rows, std::size_t cols);

// Asked by a blob every few thousand draws: true when it should stop (its loop is abandoned). On
// the calling thread it asks the call's context first, which throws to interrupt.
using BlobPoll = std::function<bool()>;

// The cells of one blob of `size` cells around `centre`, drawn with a generator seeded from
// `seed`; reads the table and the protected columns only. The shortfall when it cannot place them.
std::expected<std::vector<Cell>, BlobShortfall> place_blob(const Matrix& table,
                                                           std::span<const std::size_t> protected_cols,
                                                           Cell centre, std::uint64_t size,
                                                           std::uint64_t seed, const BlobPoll& poll = {});

// Which blob of a pass fell short first. The lowest one is the one reported, so blobs after it may
// stop early; the ones before it always finish, which keeps the report independent of the workers.
class ShortfallWatch {
 public:
  ShortfallWatch(std::size_t blobs, CallContext& ctx)
      : first_(blobs), ctx_(ctx), caller_(std::this_thread::get_id()) {}

  // Blob j's poll: Ctrl-C on the calling thread; true once its loop is abandoned or a blob before
  // it fell short.
  BlobPoll poll_for(std::size_t j) {
    return [this, j] {
      if (std::this_thread::get_id() == caller_) ctx_.check_interrupt();
      return loop_abandoned() || skips(j);
    };
  }
  void fell_short(std::size_t j) {
    std::size_t seen = first_.load(std::memory_order_relaxed);
    while (j < seen && !first_.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
    }
  }
  // Whether blob j need not be placed (a blob before it fell short).
  bool skips(std::size_t j) const { return first_.load(std::memory_order_relaxed) < j; }

 private:
  std::atomic<std::size_t> first_;
  CallContext& ctx_;
  std::thread::id caller_;
};

// The BLOB passes: while the tally is below the target, the main generator's draws for a pass, then
// place_pass(plans, need) gives each blob's outcome (an expected of what it holds, or its shortfall);
// the first shortfall in blob order is reported, else blank(held) writes each blob's cells in blob
// order and returns how many it holds. The literal and the fast pass differ only in those two.
template <class PlacePass, class Blank>
DropResult blob_passes(Matrix& table, std::uint64_t target, SeededRng& rng, const Blob& blob, CallContext& ctx,
                       const PlacePass& place_pass, const Blank& blank) {
  if (blob.count == 0) fail("drop_pattern: BLOB without blobs can place no cell");
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // blobs may run on workers only
  std::uint64_t tally = 0;
  while (tally < target) {
    ctx.check_interrupt();
    const std::uint64_t need = target - tally;
    const std::vector<BlobPlan> plans = plan_blobs(blob.count, need, rows, cols, rng);
    const auto placed = place_pass(plans, need);
    for (std::size_t j = 0; j < placed.size(); ++j) {
      if (!placed[j]) {
        return std::unexpected(blob_error(plans[j], j, plans.size(), placed[j].error(),
                                          std::uint64_t{rows} * (cols - 1), tally, target));
      }
    }
    // Blob after blob, as the concatenated list would be: cells two blobs share are counted twice.
    for (const auto& held : placed) tally += blank(*held);
  }
  return {};
}

// The BLOB passes, one pool task per blob. blob.count must be at least 1.
DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                      SeededRng& rng, const Blob& blob, CallContext& ctx);

}  // namespace gapforge::engine::reference
