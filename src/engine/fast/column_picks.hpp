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

namespace gapforge::engine {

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

// Chooses the rows of every job from one row-major read of the table, rows split over the pool:
// each job gets a rank for every row (8 bytes per row; the largest rank for rows that are no
// candidate) and a bitmap of its candidates, so every row's cache lines are read once for all
// jobs. Then, job by job on the pool, a radix-selected threshold and the chosen rows, from the
// ranks and the bitmap alone. The table is only read. `poll` is called now and then (on any
// thread; it acts only on the caller's).
template <class Poll>
void select_thresholds(const Matrix& table, std::span<ThresholdJob> jobs, const Poll& poll) {
  constexpr std::uint64_t kNoCandidate = ~std::uint64_t{0};
  const std::size_t rows = table.rows();
  const std::size_t words = (rows + 63) / 64;
  const std::size_t count = jobs.size();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  if (count == 0 || rows == 0) return;

  std::vector<RowBits> candidate_bits(count, RowBits(words));
  std::vector<LargeVector<std::uint64_t>> ranks(count);
  for (auto& r : ranks) r.resize(rows);
  parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      poll();
      const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
      // 64 rows at a time (a few cache lines each), every job through them before the next.
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t end = std::min(hi, base + 64);
        for (std::size_t j = 0; j < count; ++j) {
          // Locals, so that the stores below cannot be taken to change them.
          const double* const data = table.data();
          const std::size_t cols = table.cols();
          const std::size_t value_col = jobs[j].value_col;
          const std::size_t target_col = jobs[j].target_col;
          const std::size_t* const guarded = jobs[j].protected_cols;
          std::uint64_t* const out = ranks[j].data();
          std::uint64_t word = 0;
          jobs[j].rule.visit([&](const auto& rank_of) {
            for (std::size_t r = base; r < end; ++r) {
              const bool candidate = !std::isnan(data[r * cols + target_col]) &&
                                     (guarded == nullptr || guarded[r] != target_col);
              word |= std::uint64_t{candidate} << (r - base);
              out[r] = candidate ? rank_of(data[r * cols + value_col]) : kNoCandidate;
            }
          });
          candidate_bits[j][base / 64] = word;
        }
      }
    }
  });

  const auto select = [&](std::size_t j) {
    ThresholdJob& job = jobs[j];
    const std::span<const std::uint64_t> keys = ranks[j];
    const RowBits& candidates = candidate_bits[j];
    std::uint64_t present = 0;
    for (const std::uint64_t word : candidates) present += static_cast<std::uint64_t>(std::popcount(word));
    const std::uint64_t picks = std::min<std::uint64_t>(job.picks, present);
    // Rows that are no candidate rank last, so below the candidates' count the k-th smallest of
    // all rows is the k-th smallest candidate. Taken: every candidate below the cut and the
    // earliest ones at it.
    Threshold cut{kNoCandidate, picks};
    if (picks < present) cut = smallest_threshold(keys, picks);
    std::vector<KeyRow> in_order;
    if (job.ordered != nullptr) {
      in_order.reserve(picks);
    } else {
      job.chosen.assign(words, 0);
    }
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t end = std::min(rows, w * 64 + 64);
      std::uint64_t taken = 0;
      for (std::size_t r = w * 64; r < end; ++r) {
        const std::uint64_t rank = keys[r];
        bool take = rank < cut.threshold;
        if (rank == cut.threshold && cut.equal_taken > 0 && (candidates[w] >> (r % 64) & 1)) {
          --cut.equal_taken;
          take = true;
        }
        taken |= std::uint64_t{take} << (r % 64);
      }
      taken &= candidates[w];
      if (job.ordered == nullptr) {
        job.chosen[w] = taken;
        continue;
      }
      for (; taken != 0; taken &= taken - 1) {
        const std::size_t r = w * 64 + static_cast<std::size_t>(std::countr_zero(taken));
        in_order.push_back(KeyRow{keys[r], static_cast<std::uint32_t>(r)});
      }
    }
    ranks[j] = {};
    if (job.ordered != nullptr) {
      std::vector<KeyRow> scratch;
      radix_sort(in_order, scratch);
      job.ordered->clear();
      for (const KeyRow& item : in_order) job.ordered->push_back(item.row);
    }
  };
  parallel_for(count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      poll();
      select(j);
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

}  // namespace gapforge::engine
