// The fast logistic and quantile passes. The table is read by blocks of kStatRows rows on the pool,
// each block a slice of kSliceRows rows at a time: once for the columns' ranges, once for the
// drivers' moments, once for the scores (each slice's z in a small buffer, every column's scores
// written, their moments gathered in row order); each column is then prepared, fitted (and for
// quantile censoring, cut) in a task of its own, and the draws and their marks are made block by
// block on the pool (for exact counts: the cells below a window around the intercept marked as
// drawn, the last chosen key found among the few in the window). Every sum runs in the blocks'
// fixed order, and a block's draws are the words of the stream at that block's place in it (the
// generator is counter-based: a task seeks to them), so the holes never depend on the number of
// workers.
#include "engine/logistic.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/large_buffer.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"
#include "engine/test_seams.hpp"

namespace gapforge::engine {
namespace {

using logistic::Hole;
using logistic::kStatRows;
using logistic::Moments;
using logistic::Plan;
using logistic::Range;
using logistic::Standardizer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A working cell that holds no order key (a quantile column's missing value, an exact draw's cell
// that cannot be blanked): above every order key of a number.
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

// Rows of a block read a column at a time before the next column: a block of a row-major table
// is wider than a core's cache, and reading it whole a column at a time would fetch each of its
// lines once per column; a slice stays in the cache while its columns are read.
constexpr std::size_t kSliceRows = 128;

// Asks for the line of a column's cell one slice below `row` (a hint: past the column's end it does
// nothing). A column of a row-major table is read a line per cell, which the processor's own
// prefetching does not always see coming.
inline void slice_ahead(ColumnView column, std::size_t row) noexcept {
  const std::ptrdiff_t bytes = static_cast<std::ptrdiff_t>(row + kSliceRows) * column.stride *
                               static_cast<std::ptrdiff_t>(sizeof(double));
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(column.first) +
                                                   static_cast<std::uintptr_t>(bytes)));
}

// body(i, from, to) for every i < count, over the rows [first, last) a slice at a time.
template <class Body>
void by_slices(std::size_t first, std::size_t last, std::size_t count, Body body) {
  for (std::size_t from = first; from < last; from += kSliceRows) {
    const std::size_t to = std::min(last, from + kSliceRows);
    for (std::size_t i = 0; i < count; ++i) body(i, from, to);
  }
}

// A task's working buffer, left unfilled: its cells are written before they are read, and filling a
// block's worth of them first would be one more pass over memory per block.
template <class T>
std::unique_ptr<T[]> scratch(std::size_t count) {
  return std::make_unique_for_overwrite<T[]>(count);
}

std::size_t block_count(std::size_t rows) { return (rows + kStatRows - 1) / kStatRows; }
std::pair<std::size_t, std::size_t> block_rows(std::size_t rows, std::size_t b) {
  return {b * kStatRows, std::min(rows, (b + 1) * kStatRows)};
}

// body(b) for every block of rows, on the pool. `poll` runs before each block: on the calling
// thread it asks for Ctrl-C, on a worker it stops a task whose loop is abandoned.
template <class Body>
void for_blocks(std::size_t rows, const Poll& poll, Body body) {
  parallel_for(block_count(rows), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      poll();
      body(b);
    }
  });
}

// The Ranges of some columns over the rows [first, last), without a branch per cell: the same
// counts, and the same least and greatest finite values (the first met among equal ones, as
// Range::add keeps them).
void ranges_of(const ColumnTable& table, std::span<const std::size_t> columns, std::size_t first, std::size_t last,
               std::span<Range> out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t k = columns.size();
  std::vector<std::uint64_t> present(k, 0), infinite(k, 0);
  std::vector<double> lo(k, kInf), hi(k, -kInf);
  by_slices(first, last, k, [&](std::size_t i, std::size_t from, std::size_t to) {
    const ColumnView column = table.columns[columns[i]];
    std::uint64_t p = present[i], inf = infinite[i];
    double low = lo[i], high = hi[i];
    for (std::size_t r = from; r < to; ++r) {
      slice_ahead(column, r);
      const double x = column[r];
      p += x == x;
      inf += std::fabs(x) == kInf;
      // Two selects each, the second a plain min or max (which every compiler makes one
      // instruction): a NaN or an infinity stands in as the bound itself.
      const bool finite = std::fabs(x) < kInf;
      const double below = finite ? x : low, above = finite ? x : high;
      low = below < low ? below : low;
      high = above > high ? above : high;
    }
    present[i] = p;
    infinite[i] = inf;
    lo[i] = low;
    hi[i] = high;
  });
  for (std::size_t i = 0; i < k; ++i) {
    out[i] = Range{};
    out[i].present = present[i];
    out[i].infinite = infinite[i];
    if (present[i] > infinite[i]) {
      out[i].min = lo[i];
      out[i].max = hi[i];
    }
  }
}

std::vector<Range> ranges_of(const ColumnTable& table, const ColumnScope& scope, const Poll& poll) {
  const std::vector<std::size_t> columns = logistic::ranged_columns(scope);
  const std::size_t blocks = block_count(table.rows);
  std::vector<Range> per_block(blocks * columns.size());
  for_blocks(table.rows, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(table.rows, b);
    ranges_of(table, columns, first, last, std::span(per_block).subspan(b * columns.size(), columns.size()));
  });
  std::vector<Range> total(columns.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < columns.size(); ++i) total[i].merge(per_block[b * columns.size() + i]);
  }
  return total;
}

// Moments::of's two passes over rows [from, to) of several columns, continued from where the rows
// before left them: the sums and counts, then (given the means) the squared deviations. Each
// column's figures in row order, as Moments::of adds them (a NaN adds +0), four columns side by
// side.
void sums_of(std::span<const double* const> columns, std::size_t from, std::size_t to, std::span<double> sum,
             std::span<std::uint64_t> count) {
  std::size_t a = 0;
  for (; a + 4 <= columns.size(); a += 4) {
    double s[4] = {sum[a], sum[a + 1], sum[a + 2], sum[a + 3]};
    std::uint64_t c[4] = {count[a], count[a + 1], count[a + 2], count[a + 3]};
    for (std::size_t r = from; r < to; ++r) {
      for (int j = 0; j < 4; ++j) {
        const double x = columns[a + j][r];
        s[j] += x == x ? x : 0.0;
        c[j] += x == x;
      }
    }
    for (int j = 0; j < 4; ++j) {
      sum[a + j] = s[j];
      count[a + j] = c[j];
    }
  }
  for (; a < columns.size(); ++a) {
    for (std::size_t r = from; r < to; ++r) {
      const double x = columns[a][r];
      sum[a] += x == x ? x : 0.0;
      count[a] += x == x;
    }
  }
}

void squares_of(std::span<const double* const> columns, std::size_t from, std::size_t to, std::span<const double> mean,
                std::span<double> m2) {
  std::size_t a = 0;
  for (; a + 4 <= columns.size(); a += 4) {
    double q[4] = {m2[a], m2[a + 1], m2[a + 2], m2[a + 3]};
    for (std::size_t r = from; r < to; ++r) {
      for (int j = 0; j < 4; ++j) {
        const double x = columns[a + j][r];
        q[j] += x == x ? (x - mean[a + j]) * (x - mean[a + j]) : 0.0;
      }
    }
    for (int j = 0; j < 4; ++j) m2[a + j] = q[j];
  }
  for (; a < columns.size(); ++a) {
    for (std::size_t r = from; r < to; ++r) {
      const double x = columns[a][r];
      m2[a] += x == x ? (x - mean[a]) * (x - mean[a]) : 0.0;
    }
  }
}

// Moments::of of several arrays of `count` values at once: its two passes, four arrays side by side.
void moments_of(std::span<const double* const> arrays, std::size_t count, std::span<Moments> out) {
  const std::size_t k = arrays.size();
  std::vector<double> sum(k, 0.0), mean(k, 0.0), m2(k, 0.0);
  std::vector<std::uint64_t> n(k, 0);
  sums_of(arrays, 0, count, sum, n);
  for (std::size_t j = 0; j < k; ++j) {
    if (n[j] > 0) mean[j] = sum[j] / static_cast<double>(n[j]);
  }
  squares_of(arrays, 0, count, mean, m2);
  for (std::size_t j = 0; j < k; ++j) out[j] = n[j] > 0 ? Moments{n[j], mean[j], m2[j]} : Moments{};
}

// The drivers' standardizers: ranges from the first read, moments block by block.
std::vector<Standardizer> standardizers(const ColumnTable& table, const Plan& plan, const ColumnScope& scope,
                                        std::span<const Range> ranges, const Poll& poll) {
  const std::vector<std::size_t> ranged = logistic::ranged_columns(scope);
  const std::size_t d = plan.drivers.size();
  std::vector<Standardizer> z;
  for (const std::size_t c : plan.drivers) {
    const auto at = std::lower_bound(ranged.begin(), ranged.end(), c) - ranged.begin();
    z.push_back(Standardizer::of(ranges[static_cast<std::size_t>(at)]));
  }
  std::vector<std::size_t> spread;  // the drivers that are not flat
  for (std::size_t i = 0; i < d; ++i) {
    if (!z[i].flat) spread.push_back(i);
  }
  const std::size_t blocks = block_count(table.rows);
  std::vector<Moments> per_block(blocks * d);
  for_blocks(table.rows, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(table.rows, b);
    const std::size_t len = last - first;
    const auto mapped = scratch<double>(spread.size() * len);
    std::vector<const double*> arrays;
    by_slices(first, last, spread.size(), [&](std::size_t k, std::size_t from, std::size_t to) {
      const Standardizer& s = z[spread[k]];
      const ColumnView column = table.columns[plan.drivers[spread[k]]];
      double* out = mapped.get() + k * len - first;
      for (std::size_t r = from; r < to; ++r) {
        slice_ahead(column, r);
        const double x = column[r];
        out[r] = x != x ? kNaN : s.mapped(x);
      }
    });
    for (std::size_t k = 0; k < spread.size(); ++k) arrays.push_back(mapped.get() + k * len);
    std::vector<Moments> moments(spread.size());
    moments_of(arrays, len, moments);
    for (std::size_t k = 0; k < spread.size(); ++k) per_block[b * d + spread[k]] = moments[k];
  });
  for (std::size_t i = 0; i < d; ++i) {
    Moments total;
    for (std::size_t b = 0; b < blocks; ++b) total.merge(per_block[b * d + i]);
    z[i].finish(total);
  }
  return z;
}

// Column-major working array: rows x holes doubles.
using Work = std::vector<double, LargeAllocator<double>>;

// The order keys a working column holds (bit patterns in doubles, kNoKey where there is none): how
// many, and the least and greatest. Gathered by the pass that writes them, block by block.
struct KeyStats {
  std::size_t count = 0;
  std::uint64_t least = ~std::uint64_t{0}, greatest = 0;
  void add(std::uint64_t key) noexcept {
    const bool is_key = key != kNoKey;
    count += is_key;
    least = std::min(least, key);  // kNoKey is the greatest number: never the least
    greatest = std::max(greatest, is_key ? key : std::uint64_t{0});
  }
  void merge(const KeyStats& other) noexcept {
    count += other.count;
    least = std::min(least, other.least);
    greatest = std::max(greatest, other.greatest);
  }
};

// What the scores pass learns of each hole on the way: its factor, strength / sd(raw), or 0 for a
// score without spread; the greatest |raw| over the cells that can be blanked (what
// prepare_scores reads first: |factor x raw| rounds monotonically, so its greatest is |factor x
// that|); and for a quantile column, its keys.
struct ScoreFacts {
  std::vector<double> factors, largest;
  std::vector<KeyStats> keys;
};

// The raw scores of every hole into `work` (NaN where the cell cannot be blanked), and the facts
// above. A quantile column gets the order keys of its present values instead (bit patterns, never
// computed with), for cut_column. Each block reads its rows once, a slice at a time.
ScoreFacts scores(const ColumnTable& table, const Plan& plan, std::span<const Standardizer> z, Work& work,
                           const Poll& poll) {
  const std::size_t n = table.rows, d = plan.drivers.size(), holes = plan.holes.size();
  std::vector<std::vector<double>> weights(holes);  // divided by their largest magnitude
  for (std::size_t h = 0; h < holes; ++h) {
    double scale = 0.0;
    for (const double w : plan.holes[h].weights) scale = std::max(scale, std::fabs(w));
    for (const double w : plan.holes[h].weights) weights[h].push_back(scale > 0.0 ? w / scale : 0.0);
  }
  std::vector<std::size_t> scored;  // the holes with terms
  for (std::size_t h = 0; h < holes; ++h) {
    if (!plan.holes[h].terms.empty()) scored.push_back(h);
  }
  const std::size_t blocks = block_count(n);
  std::vector<Moments> per_block(blocks * holes);
  std::vector<double> largest_per_block(blocks * holes, 0.0);
  std::vector<KeyStats> keys_per_block(blocks * holes);
  for_blocks(n, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(n, b);
    const auto zs = scratch<double>(d * kSliceRows);  // a slice's z, driver after driver
    std::vector<const double*> columns;  // the scored holes' working columns
    for (const std::size_t h : scored) columns.push_back(work.data() + h * n);
    // The raw scores a slice at a time, and each hole's sum of them in row order (Moments::of's
    // first pass, a slice after the other). Each row's sum runs over the terms in order, as in the
    // literal pass; a term at a time over the rows, so that the rows' sums advance side by side.
    std::vector<double> sum(scored.size(), 0.0), mean(scored.size(), 0.0), m2(scored.size(), 0.0);
    std::vector<std::uint64_t> count(scored.size(), 0);
    for (std::size_t from = first; from < last; from += kSliceRows) {
      const std::size_t to = std::min(last, from + kSliceRows);
      for (std::size_t i = 0; i < d; ++i) {
        const ColumnView column = table.columns[plan.drivers[i]];
        double* out = zs.get() + i * kSliceRows - from;
        for (std::size_t r = from; r < to; ++r) {
          slice_ahead(column, r);
          out[r] = z[i].z(column[r]);
        }
      }
      for (std::size_t k = 0; k < scored.size(); ++k) {
        const std::size_t h = scored[k];
        const Hole& hole = plan.holes[h];
        double* out = work.data() + h * n;
        for (std::size_t i = 0; i < hole.terms.size(); ++i) {
          const double w = weights[h][i];
          const double* zi = zs.get() + hole.terms[i] * kSliceRows - from;
          if (i == 0) {
            for (std::size_t r = from; r < to; ++r) out[r] = 0.0 + w * zi[r];  // the sum's first step, from 0
          } else {
            for (std::size_t r = from; r < to; ++r) out[r] += w * zi[r];
          }
        }
      }
      sums_of(columns, from, to, sum, count);
    }
    for (std::size_t k = 0; k < scored.size(); ++k) {
      if (count[k] > 0) mean[k] = sum[k] / static_cast<double>(count[k]);
    }
    // Then a slice at a time: the squared deviations (Moments::of's second pass), and the cells
    // that cannot be blanked.
    for (std::size_t from = first; from < last; from += kSliceRows) {
      const std::size_t to = std::min(last, from + kSliceRows);
      squares_of(columns, from, to, mean, m2);
      for (std::size_t h = 0; h < holes; ++h) {
        const Hole& hole = plan.holes[h];
        const ColumnView column = table.columns[hole.column];
        double* out = work.data() + h * n;
        if (hole.role == HoleRole::BeyondCut) {
          KeyStats& keys = keys_per_block[b * holes + h];
          for (std::size_t r = from; r < to; ++r) {
            const double x = column[r];
            const std::uint64_t key = x != x ? kNoKey : order_bits(x);
            keys.add(key);
            out[r] = std::bit_cast<double>(key);
          }
        } else if (hole.terms.empty()) {
          for (std::size_t r = from; r < to; ++r) out[r] = column[r] != column[r] ? kNaN : 0.0;
        } else {
          double largest = largest_per_block[b * holes + h];
          for (std::size_t r = from; r < to; ++r) {
            const bool present = column[r] == column[r];
            largest = present ? std::max(largest, std::fabs(out[r])) : largest;
            out[r] = present ? out[r] : kNaN;
          }
          largest_per_block[b * holes + h] = largest;
        }
      }
    }
    for (std::size_t k = 0; k < scored.size(); ++k) {
      if (count[k] > 0) per_block[b * holes + scored[k]] = Moments{count[k], mean[k], m2[k]};
    }
  });
  ScoreFacts facts{std::vector<double>(holes, 0.0), std::vector<double>(holes, 0.0), std::vector<KeyStats>(holes)};
  for (std::size_t h = 0; h < holes; ++h) {
    Moments total;
    for (std::size_t b = 0; b < blocks; ++b) {
      total.merge(per_block[b * holes + h]);
      facts.largest[h] = std::max(facts.largest[h], largest_per_block[b * holes + h]);
      facts.keys[h].merge(keys_per_block[b * holes + h]);
    }
    const double sd = total.sd();
    if (!plan.holes[h].terms.empty() && sd > 0.0) facts.factors[h] = plan.strength / sd;
  }
  return facts;
}

// Runs body(h) for every hole, a hole per task, carrying the first failure back; `poll` before each.
template <class Body>
void for_holes(std::size_t holes, const Poll& poll, Body body) {
  parallel_for(holes, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t h = begin; h < end; ++h) {
      poll();
      body(h);
    }
  });
}

// The k smallest of `count` keys, ties to the earlier ones, which end at `cut` (ignored when k is 0
// or count): `take`, asked for the keys in their order, says which.
class Lowest {
 public:
  Lowest(Threshold cut, std::size_t k, std::size_t count) : none_(k == 0), all_(k >= count), cut_(cut) {}
  // Whether a key lies below the cut is a coin toss: a value, not a branch; equal to it is rare.
  bool take(std::uint64_t key) noexcept {
    if (none_ || all_) return all_;
    if (key == cut_.threshold) [[unlikely]] return equal_seen_++ < cut_.equal_taken;
    return key < cut_.threshold;
  }

 private:
  bool none_, all_;
  Threshold cut_{0, 0};
  std::size_t equal_seen_ = 0;
};

// The order keys a working column holds, for a selection among them.
struct ColumnKeys {
  std::span<const double> cells;
  KeyStats stats;

  // Where the k smallest keys end (0 < k < count), as smallest_threshold finds it over the keys
  // alone: the first window of the radix selection is read from the column in place, and only the
  // keys of the bucket that holds rank k - 1 are gathered for the rest of it.
  Threshold smallest(std::size_t k) const {
    std::size_t rank = k - 1;
    const std::uint64_t least = stats.least, greatest = stats.greatest;
    if (least == greatest) return Threshold{least, k};
    const int top = 63 - std::countl_zero(least ^ greatest);
    const int shift = std::max(0, top + 1 - 16);
    const std::uint64_t base = least >> shift;
    std::vector<std::uint32_t> counts((greatest >> shift) - base + 1, 0);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (r % 8 == 0) logistic::read_ahead(cells.data() + r);
      const auto key = std::bit_cast<std::uint64_t>(cells[r]);
      if (key != kNoKey) ++counts[(key >> shift) - base];
    }
    std::size_t bucket = 0, below = 0;
    while (rank >= counts[bucket]) {
      rank -= counts[bucket];
      below += counts[bucket++];
    }
    std::vector<std::uint64_t> in_bucket;
    in_bucket.reserve(counts[bucket]);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (r % 8 == 0) logistic::read_ahead(cells.data() + r);
      const auto key = std::bit_cast<std::uint64_t>(cells[r]);
      if (key != kNoKey && (key >> shift) - base == bucket) in_bucket.push_back(key);
    }
    const Selected rest = select_kth(in_bucket, rank);
    return Threshold{rest.value, k - (below + rest.below)};
  }

  Lowest lowest(std::size_t k) const {
    const std::size_t count = stats.count;
    return k == 0 || k >= count ? Lowest(Threshold{0, 0}, k, count) : Lowest(smallest(k), k, count);
  }
};

// Whether prepare_scores takes the scaled form, from the greatest |score| of a column.
bool scaled_form(double largest, double count, std::uint64_t eligible) {
  const bool ends = !(count > 0.0) || count >= static_cast<double>(eligible);  // b is -inf or +inf
  return largest <= logistic::kScaledScores &&
         (ends || std::fabs(logistic::logit(count / static_cast<double>(eligible))) <= logistic::kScaledScores);
}

// A quantile column's candidates, from the keys that `scores` left in `column`, written as
// prepare_scores writes a score of 0 (1 in the scaled form) and, elsewhere, a cell that cannot be
// blanked; the summary gathered on the way. Returns the values at the cuts (NaN for an end
// without candidates). Cells rank by (key, row): the lowest m_low are the lowest candidates, and
// the highest m_high are those outside the lowest present - m_high.
std::pair<double, double> cut_column(const Plan& plan, std::span<double> column, const KeyStats& stats, bool scaled,
                                     logistic::ColumnSummary& summary) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const ColumnKeys keys{column, stats};
  const logistic::CutSizes sizes = logistic::cut_sizes(plan.cut, plan.q, stats.count);
  Lowest low = keys.lowest(sizes.low), below_high = keys.lowest(stats.count - sizes.high);
  std::uint64_t low_edge = 0, high_edge = ~std::uint64_t{0};
  const double candidate = scaled ? 1.0 : 0.0, other = scaled ? kInf : kNaN;
  const bool sampled = column.size() >= logistic::kSampleFrom;
  // Written by index, not appended: no call in the loop, whose values then stay in registers.
  if (sampled) summary.sample.resize((column.size() + logistic::kSampleStep - 1) / logistic::kSampleStep);
  double* sample = summary.sample.data();
  bool any = false;
  for (std::size_t r = 0; r < column.size(); ++r) {
    if (r % 8 == 0) logistic::read_ahead(column.data() + r);
    const auto key = std::bit_cast<std::uint64_t>(column[r]);
    bool lowest = false, highest = false;
    if (key != kNoKey) {
      lowest = low.take(key);
      highest = !below_high.take(key);
      low_edge = std::max(low_edge, lowest ? key : std::uint64_t{0});
      high_edge = std::min(high_edge, highest ? key : ~std::uint64_t{0});
    }
    const bool chosen = lowest | highest;
    any = any || chosen;
    column[r] = chosen ? candidate : other;
    if (sampled && r % logistic::kSampleStep == 0) sample[r / logistic::kSampleStep] = column[r];
  }
  if (any) summary.least = summary.greatest = candidate;
  return {sizes.low > 0 ? from_order_bits(low_edge) : kNaN, sizes.high > 0 ? from_order_bits(high_edge) : kNaN};
}

// prepare_scores and the summary of the prepared column in one pass over it (the literal pass
// makes them one after the other; the figures are the same), given the greatest |raw| of the
// cells that can be blanked.
bool prepare(std::span<double> column, double factor, double largest_raw, double count, std::uint64_t eligible,
             logistic::ColumnSummary& summary) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const bool scaled = scaled_form(std::fabs(factor * largest_raw), count, eligible);
  const bool sampled = column.size() >= logistic::kSampleFrom;
  // Written by index, not appended: no call in the loop, whose values then stay in registers.
  if (sampled) summary.sample.resize((column.size() + logistic::kSampleStep - 1) / logistic::kSampleStep);
  double* sample = summary.sample.data();
  std::size_t r = 0;
  if (factor == 0.0) {  // one score, 0, on every cell that can be blanked
    const double same = scaled ? 1.0 : 0.0, none = scaled ? kInf : kNaN;
    bool any = false;
    for (; r < column.size(); ++r) {
      if (r % 8 == 0) logistic::read_ahead(column.data() + r);
      const bool present = column[r] == column[r];
      any = any || present;
      column[r] = present ? same : none;
      if (sampled && r % logistic::kSampleStep == 0) sample[r / logistic::kSampleStep] = column[r];
    }
    if (any) summary.least = summary.greatest = same;
    return scaled;
  }
  if (scaled) {
    // Two cells at a time: their exponentials, +inf where the cell cannot be blanked. The cells are
    // positive, so the least and greatest do not depend on the order they are met in.
    typedef double Lanes __attribute__((vector_size(16)));  // the two lanes of every x86-64 processor
    typedef std::int64_t BitLanes __attribute__((vector_size(16)));
    const Lanes inf = {kInf, kInf};
    Lanes least = inf, greatest = -inf;
    for (; r + 2 <= column.size(); r += 2) {
      if (r % 8 == 0) logistic::read_ahead(column.data() + r);
      Lanes x;
      std::memcpy(&x, column.data() + r, sizeof x);
      const BitLanes missing = x != x;
      const Lanes e = logistic::exp_of_score<Lanes, BitLanes>(-(factor * x));
      const Lanes cell = missing ? inf : e;
      std::memcpy(column.data() + r, &cell, sizeof cell);
      least = e < least && !missing ? e : least;
      greatest = e > greatest && !missing ? e : greatest;
      if (sampled && r % logistic::kSampleStep == 0) sample[r / logistic::kSampleStep] = cell[0];
    }
    summary.least = std::min(least[0], least[1]);
    summary.greatest = std::max(greatest[0], greatest[1]);
  }
  for (; r < column.size(); ++r) {
    double& cell = column[r];
    if (cell != cell) {
      cell = scaled ? kInf : cell;
    } else if (factor == 0.0) {
      cell = scaled ? 1.0 : 0.0;
    } else {
      cell = scaled ? logistic::exp_score(-(factor * cell)) : factor * cell;
    }
    if (logistic::eligible_cell(cell, scaled)) {
      summary.least = std::min(summary.least, cell);
      summary.greatest = std::max(summary.greatest, cell);
    }
    if (sampled && r % logistic::kSampleStep == 0) sample[r / logistic::kSampleStep] = cell;
  }
  return scaled;
}

// A column that draws, and the place of its first word in the stream: the columns that receive
// holes draw one word per row each, in the plan's order, each column's words in row order.
struct Drawn {
  std::size_t hole = 0;
  std::uint64_t first_word = 0;
};

// body(item, hole, first, last, words, scratch) for every block of rows of every column in
// `columns`, on the pool, with words[r - first] the word of row r (and room for a block's keys in
// `scratch`): a task seeks to its block's place in the stream (the generator is counter-based), so
// a word never depends on who draws it.
template <class Body>
void for_draws(std::span<const Drawn> columns, std::size_t n, const SeededRng& rng, const Poll& poll, Body body) {
  const std::size_t blocks = block_count(n);
  parallel_for(columns.size() * blocks, 1, [&](std::size_t begin, std::size_t end) {
    SeededRng local = rng;
    const auto words = scratch<std::uint32_t>(kStatRows);
    const auto keys = scratch<std::uint64_t>(kStatRows);
    for (std::size_t item = begin; item < end; ++item) {
      poll();
      const Drawn& column = columns[item / blocks];
      const auto [first, last] = block_rows(n, item % blocks);
      local.seek(column.first_word + first);
      for (std::size_t r = first; r < last; ++r) words[r - first] = local.next_u32();
      body(item, column.hole, first, last, words.get(), keys.get());
    }
  });
}

// Without exact counts: a cell is marked where its uniform lies below its probability.
void draw_marks(const Plan& plan, std::span<const Drawn> drawn, const Work& work, std::span<const std::uint8_t> scaled,
                std::span<const double> intercepts, const SeededRng& rng, Marks& marks, const Poll& poll) {
  const std::size_t n = work.size() / plan.holes.size();
  for_draws(drawn, n, rng, poll, [&](std::size_t, std::size_t h, std::size_t first, std::size_t last,
                                     const std::uint32_t* words, std::uint64_t*) {
    const double* column = work.data() + h * n;
    std::uint8_t* marked = marks.column(plan.holes[h].slot).data();
    const double b = intercepts[h], c = std::exp(-b);
    if (scaled[h]) {
      // A cell that cannot be blanked holds +inf: its probability is 0 (or NaN when c is 0),
      // never above its uniform, so every cell is compared without a branch.
      for (std::size_t r = first; r < last; ++r) {
        if (r % 8 == 0) logistic::read_ahead(column + r);
        const double u = logistic::uniform(words[r - first]);
        marked[r] |= static_cast<std::uint8_t>(u < 1.0 / (1.0 + column[r] * c));
      }
    } else {
      for (std::size_t r = first; r < last; ++r) {
        if (r % 8 == 0) logistic::read_ahead(column + r);
        if (!logistic::eligible_cell(column[r], false)) continue;
        marked[r] |= static_cast<std::uint8_t>(logistic::uniform(words[r - first]) < logistic::sigmoid(column[r] + b));
      }
    }
  });
}

// The order bits of a cell's exact-draw key, kNoKey where the cell cannot be blanked.
inline std::uint64_t key_bits(double cell, bool scaled, std::uint32_t word) noexcept {
  const double key = logistic::pareto_key(logistic::uniform(word), cell, scaled);
  return logistic::eligible_cell(cell, scaled) ? order_bits(key) : kNoKey;
}

// With exact counts, the literal way: every cell's key written into its column, then a radix
// selection of the column's `count` smallest.
void draw_by_selection(const Plan& plan, std::span<const Drawn> drawn, Work& work, std::span<const std::uint8_t> scaled,
                       const SeededRng& rng, Marks& marks, const Poll& poll) {
  const std::size_t n = work.size() / plan.holes.size(), blocks = block_count(n);
  std::vector<KeyStats> per_item(drawn.size() * blocks);
  for_draws(drawn, n, rng, poll, [&](std::size_t item, std::size_t h, std::size_t first, std::size_t last,
                                     const std::uint32_t* words, std::uint64_t*) {
    double* column = work.data() + h * n;
    for (std::size_t r = first; r < last; ++r) {
      if (r % 8 == 0) logistic::read_ahead(column + r);
      const std::uint64_t bits = key_bits(column[r], scaled[h], words[r - first]);
      per_item[item].add(bits);
      column[r] = std::bit_cast<double>(bits);
    }
  });
  for_holes(drawn.size(), poll, [&](std::size_t k) {
    const std::size_t h = drawn[k].hole;
    KeyStats keys;
    for (std::size_t b = 0; b < blocks; ++b) keys.merge(per_item[k * blocks + b]);
    const std::span<const double> column(work.data() + h * n, n);
    std::uint8_t* marked = marks.column(plan.holes[h].slot).data();
    Lowest chosen = ColumnKeys{column, keys}.lowest(static_cast<std::size_t>(plan.holes[h].count));
    for (std::size_t r = 0; r < n; ++r) {
      if (r % 8 == 0) logistic::read_ahead(column.data() + r);
      const auto key = std::bit_cast<std::uint64_t>(column[r]);
      marked[r] |= static_cast<std::uint8_t>((key != kNoKey) & chosen.take(key));  // kNoKey is never equal to the cut
    }
  });
}

// Where an exact column's chosen keys end is known beforehand to within a few standard
// deviations: the keys below the intercept (in key terms: b, or e^b in the scaled form) are those
// that the expected-count rule would blank, about `count` of them, give or take sqrt(slope). A
// window of kWindowSigmas standard deviations each side of it: keys below it are chosen, keys in it
// are kept for a selection among them. Only where the window fails to hold the count-th key (about
// once in 10^15 columns) is the column drawn again and selected the literal way. Either way the
// same cells.
std::atomic<double> window_sigmas{8.0};

struct Window {
  std::uint64_t low = 0, high = 0;
  bool used = false;
};

Window window_of(double b, double slope, bool scaled) {
  if (!(slope > 0.0) || !std::isfinite(b)) return {};
  const double sigmas = window_sigmas.load(std::memory_order_relaxed);
  const double delta = (sigmas * std::sqrt(slope) + (sigmas > 0.0 ? 32.0 : 0.0)) / slope;
  auto key = [scaled](double t) { return scaled ? std::exp(t) : t; };
  Window w{order_bits(key(b - delta)), order_bits(key(b + delta)), true};
  w.used = w.low <= w.high;
  return w;
}

struct WindowKey {
  std::uint64_t key;
  std::size_t row;
};

// With exact counts: cells with keys below their column's window are marked as they are drawn,
// keys in it kept (in row order); the count-th smallest key is then found among those. The columns
// whose window does not hold it get their marks cleared and are drawn again by selection.
void draw_exact(const Plan& plan, std::span<const Drawn> drawn, Work& work, std::span<const std::uint8_t> scaled,
                std::span<const double> intercepts, std::span<const double> slopes, const SeededRng& rng,
                Marks& marks, const Poll& poll) {
  const std::size_t n = work.size() / plan.holes.size(), blocks = block_count(n);
  std::vector<Window> windows(plan.holes.size());
  std::vector<Drawn> windowed, again;
  for (const Drawn& d : drawn) {
    windows[d.hole] = window_of(intercepts[d.hole], slopes[d.hole], scaled[d.hole]);
    (windows[d.hole].used ? windowed : again).push_back(d);
  }
  std::vector<std::size_t> below(windowed.size() * blocks, 0);
  std::vector<std::vector<WindowKey>> kept(windowed.size() * blocks);
  for_draws(windowed, n, rng, poll, [&](std::size_t item, std::size_t h, std::size_t first, std::size_t last,
                                        const std::uint32_t* words, std::uint64_t* scratch) {
    const double* column = work.data() + h * n;
    std::uint8_t* marked = marks.column(plan.holes[h].slot).data();
    const Window w = windows[h];
    // The keys first, then what they say: no store to the marks between the keys' arithmetic.
    std::uint64_t* keys = scratch - first;
    std::size_t r = first;
    if (scaled[h]) {
      // Two at a time, as key_bits makes them: a scaled key u / (1 - u) x e is positive, so its
      // order bits are its bits with the sign bit set.
      typedef double Lanes __attribute__((vector_size(16)));
      typedef std::uint64_t BitLanes __attribute__((vector_size(16)));
      typedef std::int32_t Words __attribute__((vector_size(8)));
      constexpr double kInf = std::numeric_limits<double>::infinity();
      for (; r + 2 <= last; r += 2) {
        if (r % 8 == 0) logistic::read_ahead(column + r);
        // The words as doubles, exactly: w = (w - 2^31) + 2^31, the first part a signed 32-bit number.
        const Words shifted = {static_cast<std::int32_t>(words[r - first] ^ 0x80000000u),
                               static_cast<std::int32_t>(words[r + 1 - first] ^ 0x80000000u)};
        const Lanes u = (__builtin_convertvector(shifted, Lanes) + 2147483648.5) * 0x1.0p-32;
        Lanes cell;
        std::memcpy(&cell, column + r, sizeof cell);
        const Lanes key = u / (1.0 - u) * cell;
        BitLanes bits;
        std::memcpy(&bits, &key, sizeof bits);
        bits = cell != kInf ? bits ^ (std::uint64_t{1} << 63) : kNoKey;
        std::memcpy(keys + r, &bits, sizeof bits);
      }
    }
    for (; r < last; ++r) keys[r] = key_bits(column[r], scaled[h], words[r - first]);
    std::size_t chosen = 0;
    std::vector<WindowKey>& mine = kept[item];
    const std::uint64_t width = w.high - w.low;
    for (std::size_t r = first; r < last; ++r) {
      // Below the window: a coin toss, counted and marked without a branch; in it: rare. (kNoKey is
      // never below it, and in it only if the window reaches the top, where no key lies.)
      const std::uint64_t key = keys[r];
      const auto under = static_cast<std::uint8_t>(key < w.low);
      marked[r] |= under;
      chosen += under;
      if (key - w.low <= width) [[unlikely]] mine.push_back({key, r});
    }
    below[item] = chosen;
  });
  for (std::size_t k = 0; k < windowed.size(); ++k) {
    const std::size_t h = windowed[k].hole;
    const auto count = static_cast<std::size_t>(plan.holes[h].count);
    std::size_t under = 0;
    std::vector<WindowKey> in_window;
    for (std::size_t b = 0; b < blocks; ++b) {
      under += below[k * blocks + b];
      in_window.insert(in_window.end(), kept[k * blocks + b].begin(), kept[k * blocks + b].end());
    }
    std::uint8_t* marked = marks.column(plan.holes[h].slot).data();
    if (!(under < count && count <= under + in_window.size())) {
      std::fill(marked, marked + n, std::uint8_t{0});
      again.push_back(windowed[k]);
      continue;
    }
    // The (count - under)-th smallest key of the window, and how many of its equals are taken.
    std::vector<std::uint64_t> keys;
    keys.reserve(in_window.size());
    for (const WindowKey& entry : in_window) keys.push_back(entry.key);
    const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(count - under - 1);
    std::nth_element(keys.begin(), nth, keys.end());
    const std::uint64_t last = *nth;
    std::size_t less = 0;
    for (const WindowKey& entry : in_window) less += entry.key < last;
    std::size_t equal_left = count - under - less;
    for (const WindowKey& entry : in_window) {
      if (entry.key < last || (entry.key == last && equal_left > 0 && equal_left--)) marked[entry.row] = 1;
    }
  }
  if (!again.empty()) draw_by_selection(plan, again, work, scaled, rng, marks, poll);
}

DropResult run(const ColumnTable& table, const ColumnScope& scope, std::span<const Range> ranges, Marks& marks,
               SeededRng& rng, CallContext& ctx, HolesInfo* info, const std::expected<Plan, Errors>& planned) {
  if (!planned) return std::unexpected(planned.error());
  const Plan& plan = *planned;
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  const std::size_t n = table.rows, holes = plan.holes.size();

  const std::vector<Standardizer> z = standardizers(table, plan, scope, ranges, poll);
  Work work(n * holes);
  const ScoreFacts facts = scores(table, plan, z, work, poll);
  std::vector<double> intercepts(holes), lows(holes, kNaN), highs(holes, kNaN);
  std::vector<double> slopes(holes, 0.0);
  std::vector<std::uint8_t> scaled(holes, 0);
  for_holes(holes, poll, [&](std::size_t h) {
    const Hole& hole = plan.holes[h];
    const std::span<double> column(work.data() + h * n, n);
    logistic::ColumnSummary summary;
    if (hole.role == HoleRole::BeyondCut) {
      scaled[h] = scaled_form(0.0, hole.count, hole.eligible);
      std::tie(lows[h], highs[h]) = cut_column(plan, column, facts.keys[h], scaled[h], summary);
    } else {
      scaled[h] = prepare(column, facts.factors[h], facts.largest[h], hole.count, hole.eligible, summary);
    }
    intercepts[h] = logistic::fit_intercept(column, scaled[h], hole.count, hole.eligible, summary, poll, &slopes[h]);
  });
  std::vector<Drawn> drawn;
  const std::uint64_t first_word = rng.words_drawn();
  for (std::size_t h = 0; h < holes; ++h) {
    if (plan.holes[h].count > 0.0) drawn.push_back({h, first_word + drawn.size() * n});
  }
  if (plan.exact) {
    draw_exact(plan, drawn, work, scaled, intercepts, slopes, rng, marks, poll);
  } else {
    draw_marks(plan, drawn, work, scaled, intercepts, rng, marks, poll);
  }
  if (!drawn.empty()) rng.seek(first_word + drawn.size() * n);
  if (info != nullptr) {
    *info = logistic::info_of(plan, intercepts, lows, highs);
    info->present = logistic::present_of(scope, ranges);
  }
  return {};
}

template <class MakePlan>
DropResult enter(const ColumnTable& table, const ColumnScope& scope, std::span<const double> rates, Marks& marks,
                 SeededRng& rng, CallContext& ctx, HolesInfo* info, MakePlan make_plan) {
  logistic::check_call(table, scope, rates, marks);
  const Poll poll(ctx);
  std::vector<Range> ranges;
  {
    const WaitPoll waiting(poll);
    ranges = ranges_of(table, scope, poll);
  }
  return run(table, scope, ranges, marks, rng, ctx, info, make_plan(ranges));
}

}  // namespace

double set_exact_window_sigmas(double sigmas) noexcept { return window_sigmas.exchange(sigmas); }

DropResult mark_logistic_mar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                             std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                             HolesInfo* info) {
  return enter(table, scope, rates, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_logistic(table, scope, params, false, rates, ranges, rng);
  });
}

DropResult mark_logistic_mnar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                              std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                              HolesInfo* info) {
  return enter(table, scope, rates, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_logistic(table, scope, params, true, rates, ranges, rng);
  });
}

DropResult mark_self_masked(const ColumnTable& table, const ColumnScope& scope, const SelfMaskParams& params,
                            std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                            HolesInfo* info) {
  return enter(table, scope, rates, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_self_masked(table, scope, params, rates, ranges, rng);
  });
}

DropResult mark_quantile(const ColumnTable& table, const ColumnScope& scope, const QuantileParams& params,
                         std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                         HolesInfo* info) {
  return enter(table, scope, rates, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_quantile(table, scope, params, rates, ranges, rng);
  });
}

}  // namespace gapforge::engine
