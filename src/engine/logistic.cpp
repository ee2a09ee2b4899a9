// The fast logistic and quantile passes. The table is read by blocks of kStatRows rows on the pool:
// once for the columns' ranges, once for the drivers' moments, once for the scores (each block
// keeps its drivers' z in a small buffer and writes every column's scores, then their moments);
// the fits and the quantile cuts run a column per task; the draws are made on the calling thread
// a column at a time, and the pool turns them into marks (or, for exact counts, keys that a
// radix selection per column then cuts). Every sum runs in the blocks' fixed order, so the
// holes never depend on the number of workers.
#include "engine/logistic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/large_buffer.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

using logistic::Hole;
using logistic::kStatRows;
using logistic::Moments;
using logistic::Plan;
using logistic::Range;
using logistic::Standardizer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A quantile column's working cell for a missing value: above every order key of a present one.
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
// Draws between two Ctrl-C checks on the calling thread: about a millisecond of drawing.
constexpr std::size_t kDrawsPerPoll = std::size_t{1} << 18;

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

std::vector<Range> ranges_of(const ColumnTable& table, const ColumnScope& scope, const Poll& poll) {
  const std::vector<std::size_t> columns = logistic::ranged_columns(scope);
  const std::size_t blocks = block_count(table.rows);
  std::vector<Range> per_block(blocks * columns.size());
  for_blocks(table.rows, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(table.rows, b);
    Range* ranges = per_block.data() + b * columns.size();
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t i = 0; i < columns.size(); ++i) ranges[i].add(table(r, columns[i]));
    }
  });
  std::vector<Range> total(columns.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < columns.size(); ++i) total[i].merge(per_block[b * columns.size() + i]);
  }
  return total;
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
  const std::size_t blocks = block_count(table.rows);
  std::vector<Moments> per_block(blocks * d);
  for_blocks(table.rows, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(table.rows, b);
    std::vector<double> mapped(last - first);
    for (std::size_t i = 0; i < d; ++i) {
      if (z[i].flat) continue;
      for (std::size_t r = first; r < last; ++r) {
        const double x = table(r, plan.drivers[i]);
        mapped[r - first] = x != x ? kNaN : z[i].mapped(x);
      }
      per_block[b * d + i] = Moments::of(mapped.data(), mapped.size());
    }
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

// The raw scores of every hole into `work` (NaN where the cell cannot be blanked) and each hole's
// factor, strength / sd(raw), or 0 for a score without spread. A quantile column gets the order
// keys of its present values instead (bit patterns, never computed with), for cut_column. Each
// block reads its rows once, row by row.
std::vector<double> scores(const ColumnTable& table, const Plan& plan, std::span<const Standardizer> z, Work& work,
                           const Poll& poll) {
  const std::size_t n = table.rows, d = plan.drivers.size(), holes = plan.holes.size();
  std::vector<std::vector<double>> weights(holes);  // divided by their largest magnitude
  for (std::size_t h = 0; h < holes; ++h) {
    double scale = 0.0;
    for (const double w : plan.holes[h].weights) scale = std::max(scale, std::fabs(w));
    for (const double w : plan.holes[h].weights) weights[h].push_back(scale > 0.0 ? w / scale : 0.0);
  }
  const std::size_t blocks = block_count(n);
  std::vector<Moments> per_block(blocks * holes);
  for_blocks(n, poll, [&](std::size_t b) {
    const auto [first, last] = block_rows(n, b);
    const std::size_t len = last - first;
    std::vector<double> zs(d * len);  // the block's z, driver after driver
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t i = 0; i < d; ++i) zs[i * len + r - first] = z[i].z(table(r, plan.drivers[i]));
    }
    for (std::size_t h = 0; h < holes; ++h) {
      const Hole& hole = plan.holes[h];
      double* out = work.data() + h * n + first;
      if (hole.terms.empty()) continue;
      for (std::size_t r = 0; r < len; ++r) {
        double sum = 0.0;
        for (std::size_t i = 0; i < hole.terms.size(); ++i) sum += weights[h][i] * zs[hole.terms[i] * len + r];
        out[r] = sum;
      }
      per_block[b * holes + h] = Moments::of(out, len);
    }
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t h = 0; h < holes; ++h) {
        const Hole& hole = plan.holes[h];
        const double x = table(r, hole.column);
        double& out = work[h * n + r];
        if (hole.role == HoleRole::BeyondCut) {
          out = std::bit_cast<double>(x != x ? kNoKey : order_bits(x));
        } else if (x != x) {
          out = kNaN;
        } else if (hole.terms.empty()) {
          out = 0.0;
        }
      }
    }
  });
  std::vector<double> factors(holes, 0.0);
  for (std::size_t h = 0; h < holes; ++h) {
    Moments total;
    for (std::size_t b = 0; b < blocks; ++b) total.merge(per_block[b * holes + h]);
    const double sd = total.sd();
    if (!plan.holes[h].terms.empty() && sd > 0.0) factors[h] = plan.strength / sd;
  }
  return factors;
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

// The k smallest of some keys, ties to the earlier ones: `take`, asked for the keys in their order,
// says which.
class Lowest {
 public:
  Lowest(std::span<const std::uint64_t> keys, std::size_t k) : none_(k == 0), all_(k >= keys.size()) {
    if (!none_ && !all_) cut_ = smallest_threshold(keys, k);
  }
  bool take(std::uint64_t key) noexcept {
    if (none_ || all_) return all_;
    return key < cut_.threshold || (key == cut_.threshold && equal_seen_++ < cut_.equal_taken);
  }

 private:
  bool none_, all_;
  Threshold cut_{0, 0};
  std::size_t equal_seen_ = 0;
};

// A quantile column's candidates, from the keys that `scores` left in `column`: 0 there for a
// candidate, NaN elsewhere. Returns the values at the cuts (NaN for an end without candidates).
// Cells rank by (key, row): the lowest m_low are the lowest candidates, and the highest m_high are
// those outside the lowest present - m_high.
std::pair<double, double> cut_column(const Plan& plan, std::span<double> column) {
  std::vector<std::uint64_t> keys;  // of the present cells, in row order
  keys.reserve(column.size());
  for (const double cell : column) {
    const auto key = std::bit_cast<std::uint64_t>(cell);
    if (key != kNoKey) keys.push_back(key);
  }
  const logistic::CutSizes sizes = logistic::cut_sizes(plan.cut, plan.q, keys.size());
  Lowest low(keys, sizes.low), below_high(keys, keys.size() - sizes.high);
  std::uint64_t low_edge = 0, high_edge = ~std::uint64_t{0};
  for (double& cell : column) {
    const auto key = std::bit_cast<std::uint64_t>(cell);
    if (key == kNoKey) {
      cell = kNaN;
      continue;
    }
    const bool lowest = low.take(key), highest = !below_high.take(key);
    if (lowest) low_edge = std::max(low_edge, key);
    if (highest) high_edge = std::min(high_edge, key);
    cell = lowest || highest ? 0.0 : kNaN;
  }
  return {sizes.low > 0 ? from_order_bits(low_edge) : kNaN, sizes.high > 0 ? from_order_bits(high_edge) : kNaN};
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
  const std::vector<double> factors = scores(table, plan, z, work, poll);
  std::vector<double> intercepts(holes), lows(holes, kNaN), highs(holes, kNaN);
  std::vector<std::uint8_t> scaled(holes, 0);
  for_holes(holes, poll, [&](std::size_t h) {
    const Hole& hole = plan.holes[h];
    const std::span<double> column(work.data() + h * n, n);
    if (hole.role == HoleRole::BeyondCut) std::tie(lows[h], highs[h]) = cut_column(plan, column);
    scaled[h] = logistic::prepare_scores(column, factors[h], hole.count, hole.eligible);
    intercepts[h] = logistic::fit_intercept(column, scaled[h], hole.count, hole.eligible, poll);
  });

  // The draws, a column at a time on this thread; the pool compares or keys them.
  std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> words(n);
  for (std::size_t h = 0; h < holes; ++h) {
    const Hole& hole = plan.holes[h];
    if (!(hole.count > 0.0)) continue;
    for (std::size_t r = 0; r < n; ++r) {
      if (r % kDrawsPerPoll == kDrawsPerPoll - 1) poll();
      words[r] = rng.next_u32();
    }
    double* column = work.data() + h * n;
    std::uint8_t* marked = marks.column(hole.slot).data();
    const bool form = scaled[h];
    const double b = intercepts[h], c = std::exp(-b);
    for_blocks(n, poll, [&](std::size_t blk) {
      const auto [first, last] = block_rows(n, blk);
      for (std::size_t r = first; r < last; ++r) {
        if (!logistic::eligible_cell(column[r], form)) continue;
        const double u = logistic::uniform(words[r]);
        if (plan.exact) {
          column[r] = logistic::pareto_key(u, column[r], form);
        } else if (u < logistic::probability(column[r], form, b, c)) {
          marked[r] = 1;
        }
      }
    });
  }
  if (plan.exact) {
    for_holes(holes, poll, [&](std::size_t h) {
      const Hole& hole = plan.holes[h];
      if (!(hole.count > 0.0)) return;
      const double* column = work.data() + h * n;
      const bool form = scaled[h];
      std::uint8_t* marked = marks.column(hole.slot).data();
      std::vector<std::uint64_t> keys;
      keys.reserve(hole.eligible);
      for (std::size_t r = 0; r < n; ++r) {
        if (logistic::eligible_cell(column[r], form)) keys.push_back(order_bits(column[r]));
      }
      Lowest chosen(keys, static_cast<std::size_t>(hole.count));
      for (std::size_t r = 0; r < n; ++r) {
        if (logistic::eligible_cell(column[r], form) && chosen.take(order_bits(column[r]))) marked[r] = 1;
      }
    });
  }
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
