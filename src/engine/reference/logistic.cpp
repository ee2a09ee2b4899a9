// The literal logistic and quantile passes, the oracle of the fast ones (logistic.cpp): every
// statistic in a plain loop over the rows, every score stored, every draw in order, the exact
// cells and the quantile candidates found by sorting. Holds 8 bytes per row for each column that
// receives holes, and 16 bytes per row for a sort.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/logistic.hpp"
#include "engine/order_stats.hpp"

namespace gapforge::engine::reference {
namespace {

using logistic::Hole;
using logistic::Moments;
using logistic::Plan;
using logistic::Range;
using logistic::Standardizer;

// Blanks cells hole by hole, each hole being one column with its own count and score terms. The
// call is checked, column ranges are gathered and a planner turns them into a plan; the pass then
// standardises the plan's drivers, scores each row, fits an intercept to the hole's count and
// draws. NaN in a score marks a cell that may not be blanked, whether it is already missing or
// outside the quantile tails. The four entry points differ only in their planner, and planner and
// pass share one random stream, so their order fixes the result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result follows the order of ranged_columns, not table column numbers. The planner and the
// present counts in the info both read this one list.
std::vector<Range> ranges_of(const ColumnTable& table, const ColumnScope& scope) {
  std::vector<Range> out;
  for (const std::size_t c : logistic::ranged_columns(scope)) {
    Range range;
    for (std::size_t r = 0; r < table.rows; ++r) range.add(table(r, c));
    out.push_back(range);
  }
  return out;
}

// The moments of values[0..n), block by block of kStatRows, merged in order.
Moments blocked_moments(const std::vector<double>& values) {
  Moments total;
  for (std::size_t first = 0; first < values.size(); first += logistic::kStatRows) {
    // The last block may be short: 10 values in blocks of 4 would be split 4, 4, 2. The split
    // affects floating-point rounding, so it belongs to the result.
    const std::size_t count = std::min(logistic::kStatRows, values.size() - first);
    total.merge(Moments::of(values.data() + first, count));
  }
  return total;
}

// Reads the column twice: first for the range that sets up the mapping, then for the moments of
// the mapped values, which finish the standardizer. A flat column returns after the first read.
Standardizer standardizer_of(const ColumnTable& table, std::size_t column) {
  Range range;
  for (std::size_t r = 0; r < table.rows; ++r) range.add(table(r, column));
  Standardizer s = Standardizer::of(range);
  if (s.flat) return s;
  std::vector<double> mapped(table.rows);
  for (std::size_t r = 0; r < table.rows; ++r) {
    const double x = table(r, column);
    // x != x holds only for NaN. Missing cells keep their place in mapped, so blocks stay aligned
    // with table rows.
    mapped[r] = x != x ? kNaN : s.mapped(x);
  }
  s.finish(blocked_moments(mapped));
  return s;
}

// Rows of the present cells of `column`, ranked by (value in total order, row).
std::vector<std::size_t> ranked_rows(const ColumnTable& table, std::size_t column) {
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < table.rows; ++r) {
    if (!std::isnan(table(r, column))) rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    const std::uint64_t ka = order_bits(table(a, column)), kb = order_bits(table(b, column));
    // The row tie-break leaves no two entries equal, so the order is fully determined although
    // std::sort is not stable: equal values in rows 7 and 3 come out as 3, 7.
    return ka != kb ? ka < kb : a < b;
  });
  return rows;
}

// The plan has already been made when this is entered; a planning error is passed on before marks
// or info are touched.
DropResult run(const ColumnTable& table, const ColumnScope& scope, std::span<const Range> ranges, Marks& marks,
               SeededRng& rng, CallContext& ctx, HolesInfo* info, const std::expected<Plan, Errors>& planned) {
  if (!planned) return std::unexpected(planned.error());
  const Plan& plan = *planned;
  const Poll poll(ctx);
  const std::size_t n = table.rows;
  std::vector<Standardizer> z;
  // z runs parallel to plan.drivers, so a hole's terms index both by driver position, not by table
  // column.
  for (const std::size_t d : plan.drivers) z.push_back(standardizer_of(table, d));

  const std::size_t holes = plan.holes.size();
  std::vector<double> intercepts(holes), lows(holes, kNaN), highs(holes, kNaN);
  for (std::size_t h = 0; h < holes; ++h) {
    const Hole& hole = plan.holes[h];
    // The raw scores, their spread over every row, then NaN where the cell cannot be blanked.
    std::vector<double> raw(n, 0.0);
    // Dividing by the largest absolute weight keeps the sums moderate: 2 and -4 become 0.5 and -1.
    // The common factor is cancelled later, when strength is divided by the spread of these same
    // sums.
    double scale = 0.0;
    for (const double w : hole.weights) scale = std::max(scale, std::fabs(w));
    for (std::size_t r = 0; r < n; ++r) {
      double sum = 0.0;
      for (std::size_t i = 0; i < hole.terms.size(); ++i) {
        const double w = scale > 0.0 ? hole.weights[i] / scale : 0.0;
        sum += w * z[hole.terms[i]].z(table(r, plan.drivers[hole.terms[i]]));
      }
      raw[r] = sum;
    }
    const double sd = blocked_moments(raw).sd();
    // Strength 2 and a spread of 0.5 give factor 4. The negated test also catches a NaN spread,
    // and a hole without terms or with constant scores gets 0 instead of a division by zero.
    const double factor = hole.terms.empty() || !(sd > 0.0) ? 0.0 : plan.strength / sd;
    // Must follow the spread above, which includes the rows where this column is missing.
    for (std::size_t r = 0; r < n; ++r) {
      if (std::isnan(table(r, hole.column))) raw[r] = kNaN;
    }
    if (hole.role == HoleRole::BeyondCut) {
      const std::vector<std::size_t> ranked = ranked_rows(table, hole.column);
      const logistic::CutSizes sizes = logistic::cut_sizes(plan.cut, plan.q, ranked.size());
      std::vector<bool> candidate(n, false);
      // With 10 ranked rows, low 2 and high 3, positions 0, 1 and 7 to 9 are candidates; the
      // reported cuts are the values at positions 1 and 7. An empty tail leaves its cut NaN.
      // sizes.high must not exceed the ranked count, or the unsigned start would wrap.
      for (std::size_t i = 0; i < sizes.low; ++i) candidate[ranked[i]] = true;
      for (std::size_t i = ranked.size() - sizes.high; i < ranked.size(); ++i) candidate[ranked[i]] = true;
      if (sizes.low > 0) lows[h] = table(ranked[sizes.low - 1], hole.column);
      if (sizes.high > 0) highs[h] = table(ranked[ranked.size() - sizes.high], hole.column);
      for (std::size_t r = 0; r < n; ++r) {
        if (!candidate[r]) raw[r] = kNaN;
      }
    }
    // The flag goes with raw into the fit, the eligibility test, the key and the probability, so
    // the two must stay paired.
    const bool scaled = logistic::prepare_scores(raw, factor, hole.count, hole.eligible);
    const double b = logistic::fit_intercept(raw, scaled, hole.count, hole.eligible, poll);
    intercepts[h] = b;
    // The intercept is already stored, so the hole still appears in the info, and the next hole
    // starts at an unmoved stream.
    if (!(hole.count > 0.0)) continue;  // asks for nothing: draws nothing

    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;  // exact: (key, row) of the eligible cells
    for (std::size_t r = 0; r < n; ++r) {
      // Drawn before the eligibility test, so row r uses the hole's draw r whatever is missing. A
      // hole that draws uses n values: 3 such holes over 100 rows take 300.
      const double u = logistic::uniform(rng.next_u32());
      if (!logistic::eligible_cell(raw[r], scaled)) continue;
      if (plan.exact) {
        keyed.emplace_back(order_bits(logistic::pareto_key(u, raw[r], scaled)), r);
      } else if (u < logistic::probability(raw[r], scaled, b, std::exp(-b))) {
        marks.at(r, hole.slot) = 1;
      }
    }
    if (plan.exact) {
      std::sort(keyed.begin(), keyed.end());
      // The k smallest keys win, the lower row on a tie. The count must not exceed the number of
      // eligible cells, since the loop indexes keyed without a check.
      const auto k = static_cast<std::size_t>(hole.count);
      for (std::size_t i = 0; i < k; ++i) marks.at(keyed[i].second, hole.slot) = 1;
    }
  }
  if (info != nullptr) {
    *info = logistic::info_of(plan, intercepts, lows, highs);
    // Set after the assignment above, which replaces the whole struct.
    info->present = logistic::present_of(scope, ranges);
  }
  return {};
}

// The call's checks, the ranges, the plan (its checks and draws), then the pass.
template <class MakePlan>
DropResult enter(const ColumnTable& table, const ColumnScope& scope, Marks& marks, SeededRng& rng, CallContext& ctx,
                 HolesInfo* info, MakePlan make_plan, std::span<const double> rates) {
  logistic::check_call(table, scope, rates, marks);
  const std::vector<Range> ranges = ranges_of(table, scope);
  // make_plan runs while the arguments are evaluated, so the planner's draws come before those of
  // the pass.
  return run(table, scope, ranges, marks, rng, ctx, info, make_plan(ranges));
}

}  // namespace

// The lambda holds references to this call's arguments; that works because enter calls it before
// returning.
DropResult mark_logistic_mar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                             std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                             HolesInfo* info) {
  return enter(table, scope, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_logistic(table, scope, params, false, rates, ranges, rng);
  }, rates);
}

// Differs from the MAR entry only in the true passed to the planner.
DropResult mark_logistic_mnar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                              std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                              HolesInfo* info) {
  return enter(table, scope, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_logistic(table, scope, params, true, rates, ranges, rng);
  }, rates);
}

// Goes through the same scoring and drawing as the logistic entries; only the parameters and the
// planner change.
DropResult mark_self_masked(const ColumnTable& table, const ColumnScope& scope, const SelfMaskParams& params,
                            std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                            HolesInfo* info) {
  return enter(table, scope, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_self_masked(table, scope, params, rates, ranges, rng);
  }, rates);
}

// The tail selection in run is switched on by a hole's BeyondCut role in the plan, not by this
// entry point.
DropResult mark_quantile(const ColumnTable& table, const ColumnScope& scope, const QuantileParams& params,
                         std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                         HolesInfo* info) {
  return enter(table, scope, marks, rng, ctx, info, [&](std::span<const Range> ranges) {
    return logistic::plan_quantile(table, scope, params, rates, ranges, rng);
  }, rates);
}

}  // namespace gapforge::engine::reference
