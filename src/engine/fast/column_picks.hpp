// Column picks for the fast passes. When every pick of a column is ranked by one fixed rule (MAX,
// MIN, or GM whose samples are all equal), the picks are simply the candidates that rank first: a
// radix-selected threshold per column, from one row-major read of the table for all such columns
// (O(rows x columns), 8 bytes per cell meanwhile). Otherwise the candidates are ordered for a
// RankPicker (radix sort) or a NearestPicker. A candidate's value is read from `value_col` (the
// column itself in MNAR, the driver in MAR); cells are blanked in `target_col`, all at the end, in
// one row-major pass.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/common.hpp"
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
        f([s](double v) { return order_bits((v - s) * (v - s)); });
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

// Rows per task when the table is read in parallel by rows: a multiple of 64 (whole bitmap
// words), large enough that a task's bookkeeping is negligible.
inline constexpr std::size_t kChunkRows = std::size_t{1} << 15;

// Each job's rank for every row (8 bytes per row; kNoCandidate for rows that are no candidate)
// and a bitmap of its candidates: the first phase of select_thresholds.
inline constexpr std::uint64_t kNoCandidate = ~std::uint64_t{0};

struct RankedRows {
  LargeVector<std::uint64_t> ranks;
  RowBits candidates;
};

// The first phase: one row-major read of the table, rows split over the pool, 64 rows at a time
// (a few cache lines each) with every job through them before the next, so every row's cache
// lines are read once for all jobs. The table is only read.
template <class Poll>
std::vector<RankedRows> rank_rows(const Matrix& table, std::span<const ThresholdJob> jobs, const Poll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t count = jobs.size();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  std::vector<RankedRows> ranked(count);
  for (RankedRows& r : ranked) {
    r.ranks.resize(rows);
    r.candidates.resize((rows + 63) / 64);
  }
  parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      poll();
      const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t end = std::min(hi, base + 64);
        for (std::size_t j = 0; j < count; ++j) {
          // Locals, so that the stores below cannot be taken to change them.
          const double* const data = table.data();
          const std::size_t cols = table.cols();
          const std::size_t value_col = jobs[j].value_col;
          const std::size_t target_col = jobs[j].target_col;
          const std::size_t* const guarded = jobs[j].protected_cols;
          std::uint64_t* const out = ranked[j].ranks.data();
          std::uint64_t word = 0;
          jobs[j].rule.visit([&](const auto& rank_of) {
            for (std::size_t r = base; r < end; ++r) {
              const bool candidate = !std::isnan(data[r * cols + target_col]) &&
                                     (guarded == nullptr || guarded[r] != target_col);
              word |= std::uint64_t{candidate} << (r - base);
              out[r] = candidate ? rank_of(data[r * cols + value_col]) : kNoCandidate;
            }
          });
          ranked[j].candidates[base / 64] = word;
        }
      }
    }
  });
  return ranked;
}

// The second phase, for one job, from its ranks and bitmap alone: a radix-selected threshold and
// the chosen rows (into job.chosen, or listed in pick order into *job.ordered).
void take_first_ranked(ThresholdJob& job, const RankedRows& ranked, std::size_t rows);

// Chooses the rows of every job: rank_rows, then, job by job on the pool, take_first_ranked.
// `poll` is called now and then (on any thread; it acts only on the caller's).
template <class Poll>
void select_thresholds(const Matrix& table, std::span<ThresholdJob> jobs, const Poll& poll) {
  if (jobs.empty() || table.rows() == 0) return;
  std::vector<RankedRows> ranked = rank_rows(table, jobs, poll);
  parallel_for(jobs.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      poll();
      take_first_ranked(jobs[j], ranked[j], table.rows());
      ranked[j].ranks = {};
    }
  });
}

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

// Gathers the candidates of a column in row order and (re)starts `picker` on them. `probe`: any
// sample of this column's picks (never NaN), see NearestPicker. `candidates` and `picker` keep
// their storage for the next column.
template <class IsCandidate>
void start_nearest(NearestPicker& picker, NearestCandidates& candidates, const Matrix& table,
                   std::size_t value_col, const IsCandidate& is_candidate, double probe, bool dynamic) {
  candidates.clear();
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (is_candidate(r)) candidates.add(table(r, value_col), static_cast<std::uint32_t>(r));
  }
  picker.reset(candidates, table.rows(), probe, dynamic);
}

}  // namespace gapforge::engine::fast
