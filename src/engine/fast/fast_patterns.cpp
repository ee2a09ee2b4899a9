// Fast BLOCK: the attempts draw exactly what the literal pass draws, but the protected test is one
// comparison (every row protects the same column), a block larger than the need is dropped after
// its draws, and the missing-cell test asks the MissingMap instead of listing h x w cells. An
// accepted block is written in place, row by row, and recorded in the map.
#include "engine/fast/fast_patterns.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/missing_map.hpp"
#include "engine/gauss.hpp"
#include "engine/reference/blob_placer.hpp"
#include "engine/pool.hpp"
#include "engine/reference/patterns.hpp"

namespace gapforge::engine::fast {
namespace {

using reference::BlobPoll;
using reference::BlobShortfall;
using reference::kBlobStallDraws;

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
  const CallerPoll poll(ctx);  // Ctrl-C while a large table is read
  MissingMap missing(table, protected_col, [&] { poll(); });
  std::uint64_t tally = 0;
  while (tally < target) {
    ctx.check_interrupt();
    if (missing.free_cells() == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    reference::BlockCaps caps = reference::BlockCaps::at_pass_start(block, rows, cols);

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % kAttemptsPerInterruptCheck == 0) ctx.check_interrupt();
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

// Draws between two polls of a blob (a few milliseconds).
constexpr std::uint64_t kDrawsPerPoll = 1 << 15;
// Draws computed ahead of the one being placed: enough to cover the latency of fetching a drawn
// cell and its row's protected column from a table far larger than the caches.
constexpr std::size_t kDrawsAhead = 16;
// Blobs of at least this many cells make their draws in batches on the pool (when the pool is
// free: a blob placed beside others makes them inline), each batch this many draws.
constexpr std::uint64_t kBatchedBlob = 1 << 14;
constexpr std::size_t kDrawsPerBatch = 1 << 15;
constexpr std::size_t kDrawsPerBatchTask = 1 << 12;

// The blob's draws, in order: one at a time, or in batches made on the pool. A draw is a column
// sample then a row sample, each two 64-bit words (four 32-bit words) unless its first uniform is
// redrawn (only an exact 0 is); so batch task k starts at word 8 x its first draw, and a task that
// ends elsewhere (a redraw happened in it) ends the batch's valid part there.
class BlobDraws {
 public:
  BlobDraws(const Matrix& table, Cell centre, std::uint64_t seed, bool batched)
      : rows_(table.rows()),
        cols_(table.cols()),
        seed_(seed),
        col_gauss_{static_cast<double>(centre.col), 0.05 * static_cast<double>(cols_)},
        row_gauss_{static_cast<double>(centre.row), 0.25 * static_cast<double>(rows_)},
        rng_(SeededRng::from_seed(seed)),
        batched_(batched) {}

  // The next draw; `ready` draws ahead of it are available from peek().
  Cell next() {
    if (!batched_) return draw(rng_);
    if (index_ == batch_.size()) fill();
    return batch_[index_++];
  }
  // Batched: a draw that next() will return later, if already made (for fetching its memory).
  const Cell* peek(std::size_t ahead) const {
    return batched_ && index_ + ahead < batch_.size() ? &batch_[index_ + ahead] : nullptr;
  }

 private:
  Cell draw(SeededRng& rng) const {
    const std::size_t col = blob::to_index(col_gauss_.sample(rng), cols_);  // the column is drawn first
    const std::size_t row = blob::to_index(row_gauss_.sample(rng), rows_);
    return Cell{row, col};
  }

  void fill() {
    constexpr std::size_t kTasks = kDrawsPerBatch / kDrawsPerBatchTask;
    batch_.resize(kDrawsPerBatch);
    std::uint64_t ends[kTasks];
    parallel_for(kTasks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        SeededRng rng = SeededRng::from_seed(seed_);
        rng.seek(word_ + 8 * kDrawsPerBatchTask * t);
        for (std::size_t i = t * kDrawsPerBatchTask; i < (t + 1) * kDrawsPerBatchTask; ++i) batch_[i] = draw(rng);
        ends[t] = rng.words_drawn();
      }
    });
    // Tasks after one that drew more words than planned started at the wrong place.
    std::size_t valid = 0;
    for (std::size_t t = 0; t < kTasks; ++t) {
      valid = (t + 1) * kDrawsPerBatchTask;
      if (ends[t] != word_ + 8 * kDrawsPerBatchTask * (t + 1)) {
        word_ = ends[t];
        batch_.resize(valid);
        index_ = 0;
        return;
      }
    }
    word_ += 8 * kDrawsPerBatch;
    index_ = 0;
  }

  std::size_t rows_, cols_;
  std::uint64_t seed_;
  Gauss col_gauss_, row_gauss_;
  SeededRng rng_;
  bool batched_;
  std::vector<Cell> batch_;
  std::size_t index_ = 0;
  std::uint64_t word_ = 0;  // the stream position where the next batch starts
};

// place_blob with the same draws, in the same order, and the same cells: the blob's generator is
// its own, so its draws can be made before they are needed (large blobs make them on the pool in
// batches), and each drawn cell's memory is fetched while the draws before it are placed. Draws
// made ahead and never placed change nothing.
std::expected<std::vector<Cell>, BlobShortfall> place_blob_ahead(const Matrix& table,
                                                                 std::span<const std::size_t> protected_cols,
                                                                 Cell centre, std::uint64_t size,
                                                                 std::uint64_t seed, const BlobPoll& poll) {
  const std::size_t cols = table.cols();
  if (auto settled = reference::settled_without_draws(size, table.rows(), cols)) return std::move(*settled);

  blob::Placer placer(table, protected_cols, size);
  BlobDraws draws(table, centre, seed, size >= kBatchedBlob);
  const auto fetch = [&](const Cell& cell) {
    __builtin_prefetch(&protected_cols[cell.row]);
    __builtin_prefetch(table.data() + cell.row * cols + cell.col);
    placer.prefetch(cell.row, cell.col);
  };
  // Unbatched, a ring of draws made ahead; batched, the batch itself is the ring.
  Cell ahead[kDrawsAhead];
  for (Cell& cell : ahead) fetch(cell = draws.next());

  std::uint64_t fruitless = 0;
  for (std::uint64_t n = 1; placer.size() < size; ++n) {
    if (n % kDrawsPerPoll == 0 && poll && poll()) {
      return std::unexpected(BlobShortfall{BlobShortfall::Why::Abandoned, placer.size()});
    }
    Cell& slot = ahead[(n - 1) % kDrawsAhead];
    const Cell cell = slot;
    fetch(slot = draws.next());
    if (const Cell* later = draws.peek(kDrawsAhead)) fetch(*later);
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
    return reference::drop_blobs(table, protected_cols, target, rng, *blob, ctx, &place_blob_ahead);
  }
  return reference::drop_pattern(table, protected_cols, target, rng, mode, ctx);
}

}  // namespace gapforge::engine::fast
