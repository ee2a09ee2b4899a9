// Column picks for the fast passes. When every pick of a column is ranked by one fixed rule (MAX,
// MIN, or GM whose samples are all equal), the picks are simply the candidates that rank first: a
// radix-selected threshold per column, from a few row-major reads of the table for all such columns
// (O(rows x columns), a few bits per cell meanwhile). Otherwise the candidates are ordered for a
// RankPicker (radix sort) or a NearestPicker. A candidate's value is read from `value_col` (the
// column itself in MNAR, the driver in MAR); cells are blanked in `target_col`, all at the end, in
// one row-major pass.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/large_buffer.hpp"
#include "engine/matrix.hpp"
#include "engine/order_stats.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {

// The rank under which MAX (largest first) or MIN (smallest first) takes a value: ascending rank
// is the scan's preference.
inline std::uint64_t pick_rank(double value, bool largest) noexcept {
  return largest ? ~order_bits(value) : order_bits(value);
}

// How a column ranks its candidates when the rule is the same for every pick.
struct RankRule {
  enum class Kind { Largest, Smallest, Nearest } kind;
  double sample = 0.0;  // Nearest: the one sample of every pick

  // Calls f with the rank function (ascending rank is the scan's preference; for Nearest the key
  // of the comparator's distance), resolved once instead of per value.
  template <class F>
  void visit(const F& f) const {
    switch (kind) {
      case Kind::Largest: f([](double v) { return pick_rank(v, true); }); return;
      case Kind::Smallest: f([](double v) { return pick_rank(v, false); }); return;
      case Kind::Nearest: {
        const double s = sample;
        f([s](double v) { return order_bits(squared_distance(v, s)); });
        return;
      }
    }
  }
};

// Rows of a table as a bitmap: bit r % 64 of word r / 64.
using RowBits = std::vector<std::uint64_t>;

// One column whose `picks` first-ranked candidates go (ties: earliest rows). A row is a candidate
// when its cell in `target_col` is present and, with `protected_cols`, that cell is not the row's
// protected cell; it ranks by its value in `value_col`. The result is `chosen`; with `ordered`
// set, the chosen rows are instead listed there in pick order.
struct ThresholdJob {
  std::size_t value_col;
  std::size_t target_col;
  std::uint64_t picks;
  RankRule rule;
  const std::size_t* protected_cols = nullptr;
  std::vector<std::uint32_t>* ordered = nullptr;
  RowBits chosen = {};
};

// Chooses the rows of every job without holding a rank per row. Evenly spaced sample rows guess,
// per job, a narrow window of ranks around its last pick; a row-major read of the table, all jobs
// at once (rows split over the pool), counts every job's ranks into 2,048 buckets of its window
// (and those below and above it); further such reads narrow a job whose window was wrong or whose
// bucket is still large (ties of many rows end at once: all ranks in play equal). A last read
// marks the rows below each threshold, and collects the few ranks in play (or marks those equal to
// the threshold), of which the earliest are taken. Typical data: two reads. Working memory: a few
// bitmaps and histograms per job and the ranks collected. The table is only read. `poll` is
// called now and then (on any thread; it acts only on the caller's).
//
// `settle_picks`, when given, is called once on the calling thread after the first read, with each
// job's number of candidates, and may then set the jobs' picks: until then `picks` is only the
// guess the first window is placed by (a wrong guess costs a read). A caller that needs the counts
// to know the picks is spared a read of its own.
using SettlePicks = std::function<void(std::span<const std::uint64_t> candidates)>;

// The sample rows that guess the first windows: with s = min(rows, kGuessSamples), sample i is
// row i x rows / s.
inline constexpr std::size_t kGuessSamples = 8192;

void select_thresholds(const Matrix& table, std::span<ThresholdJob> jobs,
                       const Poll& poll, const SettlePicks& settle_picks = nullptr);

// The rows to blank in one column.
struct ColumnBlanks {
  std::size_t col;
  RowBits rows;
};

// Writes the blanking NaN into every listed cell: one pass over the rows in row-major order (rows
// split over the pool), so every cache line of the table is written at most once, instead of one
// cache miss per cell in pick order.
void blank_rows(Matrix& table, std::span<const ColumnBlanks> blanks);

// The jobs' chosen rows (not those listed in order), moved out of the jobs.
inline void collect_blanks(std::span<ThresholdJob> jobs, std::vector<ColumnBlanks>& blanks) {
  for (ThresholdJob& job : jobs) {
    if (job.ordered == nullptr) blanks.push_back(ColumnBlanks{job.target_col, std::move(job.chosen)});
  }
}

// A bitmap of the given rows.
inline RowBits row_bits(std::span<const std::uint32_t> rows, std::size_t table_rows) {
  RowBits bits((table_rows + 63) / 64, 0);
  for (const std::uint32_t r : rows) bits[r / 64] |= std::uint64_t{1} << (r % 64);
  return bits;
}

// The candidates as (key, row) in the scan's preference order: key = pick_rank(value) for
// MAX/MIN, or order_bits(value) (ascending values) for GM; rows ascending among equal keys.
template <class KeyOf, class IsCandidate>
std::vector<KeyRow> ordered_candidates(const Matrix& table, std::size_t value_col,
                                       const IsCandidate& is_candidate, std::uint64_t candidates,
                                       const KeyOf& key_of) {
  std::vector<KeyRow> items;
  items.reserve(candidates);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (is_candidate(r)) items.push_back(KeyRow{key_of(table(r, value_col)), static_cast<std::uint32_t>(r)});
  }
  std::vector<KeyRow> scratch;
  radix_sort(items, scratch);
  return items;
}

template <class IsCandidate>
RankPicker rank_picker(const Matrix& table, std::size_t value_col, const IsCandidate& is_candidate,
                       std::uint64_t candidates, bool largest, bool dynamic) {
  return RankPicker(ordered_candidates(table, value_col, is_candidate, candidates,
                                       [largest](double v) { return pick_rank(v, largest); }),
                    table.rows(), dynamic, pick_rank(missing_value(), largest));
}

// Rows a column gather asks for ahead of the one it reads.
inline constexpr std::size_t kGatherAhead = 32;

// Gathers the candidates of a column in row order and (re)starts `picker` on them. `probe`: any
// sample of this column's picks (never NaN), see NearestPicker. `candidates` and `picker` pass
// one storage between them from column to column.
template <class IsCandidate>
void start_nearest(NearestPicker& picker, NearestCandidates& candidates, const Matrix& table,
                   std::size_t value_col, const IsCandidate& is_candidate, double probe, bool dynamic,
                   const Poll& poll) {
  picker.lend_storage(candidates);
  const std::size_t rows = table.rows();
  candidates.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r % kChunkRows == 0) poll();
    // One cell per row: a stride of a whole row, fetched well ahead.
    if (r + kGatherAhead < rows) __builtin_prefetch(table.data() + (r + kGatherAhead) * table.cols() + value_col);
    if (is_candidate(r)) candidates.add(table(r, value_col), static_cast<std::uint32_t>(r));
  }
  picker.reset(candidates, rows, probe, dynamic, poll);
}

}  // namespace gapforge::engine::fast
