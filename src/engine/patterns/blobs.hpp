// What both engines share for BLOB: the main generator's draws of a pass (plan_blobs), how a blob
// turns its own generator into cells (BlobSampler), one blob's placement loop with its poll and its
// stall bound (BlobFill), the first shortfall of a pass (ShortfallWatch), the errors, and the loop
// of passes (blob_passes). The engines differ only in how a pass places its blobs: the literal pass
// draws and places each blob on one thread, the fast pass draws ahead and maps the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/patterns/blob_placer.hpp"
#include "engine/pool.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::patterns {

// The stall bound: a blob that has made this many draws in a row without placing a cell gives up,
// and the call stops with an Unreachable error naming it. On a narrow table nearly every draw
// lands on the centre column (the column spread is 0.05 x cols); when those cells are protected or
// missing, a cell elsewhere needs a deviation of many standard deviations: reachable in principle,
// not in any time a user would wait (5 deviations: one draw in 3.5 million). Ordinary tables place
// a cell every few draws; even a blob whose free cells all lie 4 deviations out (one draw in
// 31,000) trips with odds of e^-33 per cell. The bound costs about a quarter of a second of draws.
// The count depends on the blob's own draws only, so the outcome is the same for a seed and a
// table whatever the number of workers.
inline constexpr std::uint64_t kBlobStallBound = std::uint64_t{1} << 20;

// Draws a blob makes between two polls (a few milliseconds).
inline constexpr std::uint64_t kBlobDrawsPerPoll = 1 << 15;

// How a blob turns its own generator's output into cells: a column sample, then a row sample,
// from Gaussians around its centre with standard deviations 0.05 x cols and 0.25 x rows, each
// truncated to an index and capped at the last one.
class BlobSampler {
 public:
  BlobSampler(std::size_t rows, std::size_t cols, Cell centre)
      : rows_(rows),
        cols_(cols),
        col_gauss_{static_cast<double>(centre.col), 0.05 * static_cast<double>(cols)},
        row_gauss_{static_cast<double>(centre.row), 0.25 * static_cast<double>(rows)} {}

  Cell draw(SeededRng& rng) const {
    const std::size_t col = to_index(col_gauss_.sample(rng), cols_);  // the column is drawn first
    const std::size_t row = to_index(row_gauss_.sample(rng), rows_);
    return Cell{row, col};
  }

 private:
  std::size_t rows_, cols_;
  Gauss col_gauss_, row_gauss_;
};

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
    Stalled,    // kBlobStallBound draws in a row placed nothing
    Abandoned,  // it stopped early, or was not placed: a blob before it fell short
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

// Which blob of a pass fell short first. The lowest one is the one reported, so blobs after it may
// stop early; the ones before it always finish, which keeps the report independent of the workers.
class ShortfallWatch {
 public:
  explicit ShortfallWatch(std::size_t blobs) : first_(blobs) {}

  void fell_short(std::size_t j) {
    std::size_t seen = first_.load(std::memory_order_relaxed);
    while (j < seen && !first_.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
    }
  }
  // Whether blob j need not be placed (a blob before it fell short).
  bool skips(std::size_t j) const { return first_.load(std::memory_order_relaxed) < j; }

 private:
  std::atomic<std::size_t> first_;
};

// What a blob asks every kBlobDrawsPerPoll draws: it polls the call (which throws on Ctrl-C, or
// when the pool loop the blob runs in is abandoned), then says whether the blob may stop at once
// because a blob before it in its pass fell short. Made without a watch it never stops early.
class BlobStop {
 public:
  BlobStop() = default;
  BlobStop(const Poll& poll, const ShortfallWatch& watch, std::size_t blob)
      : poll_(poll), watch_(&watch), blob_(blob) {}

  bool operator()() const {
    poll_();
    return watch_ != nullptr && watch_->skips(blob_);
  }

 private:
  Poll poll_;
  const ShortfallWatch* watch_ = nullptr;
  std::size_t blob_ = 0;
};

// One blob's placement, draw by draw, as both engines run it: the draws go into `Holdings` (see
// Placer); every kBlobDrawsPerPoll draws the blob asks its BlobStop, and kBlobStallBound draws in
// a row that place nothing stop it. The blob must need draws (settled_without_draws gave nullopt).
template <class Holdings>
class BlobFill {
 public:
  BlobFill(Holdings holdings, std::uint64_t size, const BlobStop& stop)
      : placer_(std::move(holdings)), size_(size), stop_(stop) {}

  // Places the next draw; true once the blob is settled: it holds its size, or it fell short.
  bool take(Cell draw) {
    if (++draws_ % kBlobDrawsPerPoll == 0 && stop_()) return fall_short(BlobShortfall::Why::Abandoned);
    if (placer_.place(draw.row, draw.col)) {
      fruitless_ = 0;
      return placer_.size() == size_;
    }
    if (++fruitless_ == kBlobStallBound) return fall_short(BlobShortfall::Why::Stalled);
    return false;
  }
  // Asks for the memory that placing `draw` will touch first.
  void prefetch(Cell draw) const { placer_.prefetch(draw.row, draw.col); }

  // Once settled: the holdings, or why the blob fell short.
  std::expected<Holdings, BlobShortfall> result() && {
    if (shortfall_) return std::unexpected(*shortfall_);
    return std::move(placer_).take_holdings();
  }

 private:
  bool fall_short(BlobShortfall::Why why) {
    shortfall_ = BlobShortfall{why, placer_.size()};
    return true;
  }

  Placer<Holdings> placer_;
  std::uint64_t size_;
  const BlobStop& stop_;
  std::uint64_t draws_ = 0;
  std::uint64_t fruitless_ = 0;  // draws in a row that placed nothing
  std::optional<BlobShortfall> shortfall_;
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
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // blobs may run on workers only
  std::uint64_t tally = 0;
  while (tally < target) {
    poll();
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

}  // namespace gapforge::engine::patterns
