// The arithmetic both outage passes share: the length draws, the capacity of a slot in closed form,
// the packing that reaches it, the waste of a placement, and the plan of a call. O(1) each but the
// packing (one entry per run).
#include <cmath>
#include <string>

#include "engine/common.hpp"
#include "engine/mcar_draws.hpp"
#include "engine/number_format.hpp"
#include "engine/outages.hpp"

namespace gapforge::engine::outages {

namespace {

// The packing that reaches cap(m): `runs` runs covering `cells` cells (0, 0 when m < shortest).
struct Fullest {
  std::uint64_t runs;
  std::uint64_t cells;
};

// k runs of lengths in [a, b] with a step between them cover at most min(k b, m - k + 1) cells
// of m steps, and fit only while k (a + 1) <= m + 1. The cover grows with k up to
// k1 = floor((m + 1) / (b + 1)) (k1 b cells) and shrinks after k1 + 1 (m - k1 cells), so one of
// the two is the most.
Fullest fullest(const OutageLengths& lengths, std::uint64_t m) {
  const std::uint64_t a = lengths.shortest;
  const std::uint64_t b = lengths.longest;
  if (m < a) return {0, 0};
  if (b >= m) return {1, m};
  const std::uint64_t k1 = (m + 1) / (b + 1);  // >= 1 as b < m
  const std::uint64_t most_runs = (m + 1) / (a + 1);
  if (k1 + 1 <= most_runs && m - k1 > k1 * b) return {k1 + 1, m - k1};
  return {k1, k1 * b};
}

// `cells` split into `runs` lengths as even as can be, the longer ones first.
void split_evenly(std::uint64_t cells, std::uint64_t runs, std::vector<std::uint64_t>& out) {
  const std::uint64_t base = cells / runs;
  const std::uint64_t longer = cells % runs;
  for (std::uint64_t r = 0; r < runs; ++r) out.push_back(base + (r < longer ? 1 : 0));
}

std::string lengths_text(const OutageLengths& lengths) {
  switch (lengths.kind) {
    case OutageLengths::Kind::Fixed: return "of length " + std::to_string(lengths.shortest);
    case OutageLengths::Kind::Range:
      return "of length " + std::to_string(lengths.shortest) + " to " + std::to_string(lengths.longest);
    case OutageLengths::Kind::Geometric: break;
  }
  return "of any length";
}

}  // namespace

std::uint64_t draw_length(const OutageLengths& lengths, SeededRng& rng) {
  switch (lengths.kind) {
    case OutageLengths::Kind::Fixed: return lengths.shortest;
    case OutageLengths::Kind::Range:
      return lengths.shortest + mcar::draw_position(rng, lengths.longest - lengths.shortest + 1);
    case OutageLengths::Kind::Geometric: break;
  }
  if (!(lengths.mean > 1.0)) return 1;  // every run one step long: nothing to draw
  // P(L = k) = (1 - p)^(k - 1) p with p = 1 / mean; 1 - u lies in (0, 1], so the log is finite.
  const double u = rng.next_f64();
  const double steps = std::floor(std::log1p(-u) / std::log1p(-1.0 / lengths.mean));
  return 1 + std::min(saturating_count(steps), OutageLengths::kUnbounded - 1);
}

std::uint64_t capacity(const OutageLengths& lengths, std::uint64_t m) { return fullest(lengths, m).cells; }

SlotSplit split(std::uint64_t m, std::uint64_t at, std::uint64_t l) {
  return {at > 0 ? at - 1 : 0, at + l < m ? m - at - l - 1 : 0};
}

std::uint64_t waste(const OutageLengths& lengths, std::uint64_t m, std::uint64_t at, std::uint64_t l) {
  const SlotSplit parts = split(m, at, l);
  const std::uint64_t kept = l + capacity(lengths, parts.left) + capacity(lengths, parts.right);
  const std::uint64_t most = capacity(lengths, m);
  return kept >= most ? 0 : most - kept;
}

std::vector<std::uint64_t> packing(const OutageLengths& lengths, std::uint64_t m, std::uint64_t t) {
  std::vector<std::uint64_t> runs;
  const Fullest most = fullest(lengths, m);
  if (t == 0 || t > most.cells) fail("outages: a packing asked for more than the slot holds");
  if (t == most.cells) {
    split_evenly(t, most.runs, runs);
    return runs;
  }
  // Fewer cells: as few runs as the longest length allows (at most most.runs, so they fit); when
  // they cannot all reach the shortest length, the runs are as long as allowed but the last.
  const std::uint64_t b = lengths.longest;
  const std::uint64_t n = b == OutageLengths::kUnbounded ? 1 : (t + b - 1) / b;
  if (n * lengths.shortest <= t) {
    split_evenly(t, n, runs);
  } else {
    runs.assign(n - 1, b);
    runs.push_back(t - (n - 1) * b);
  }
  return runs;
}

std::expected<Plan, Errors> plan(std::size_t rows, std::size_t samples, std::size_t width,
                                 const OutageParams& params, const Rates& rates) {
  if (samples == 0 || rows % samples != 0) fail("outages: the rows are not whole samples");
  const OutageLengths& lengths = params.lengths;
  if (lengths.shortest == 0 || lengths.shortest > lengths.longest ||
      (lengths.kind == OutageLengths::Kind::Geometric && !(lengths.mean >= 1.0))) {
    fail("outages: the lengths are not valid");
  }
  if (!(params.protect_start >= 0.0 && params.protect_start < 1.0)) {
    return std::unexpected(Errors::message("protect_start must be at least 0 and below 1, got " +
                                           format_number(params.protect_start)));
  }
  if (params.blackout && rates.per_target) {
    return std::unexpected(Errors::message(
        "a blackout covers every chosen column at once: give one missing_rate, not one per column"));
  }
  Plan p;
  p.samples = samples;
  p.steps = rows / samples;
  p.width = width;
  p.blackout = params.blackout;
  p.per_target = rates.per_target;
  p.guarded = std::min<std::uint64_t>(
      p.steps, saturating_count(std::ceil(params.protect_start * static_cast<double>(p.steps))));
  if (p.blackout) {
    p.counts.push_back(width == 0 ? 0 : target_count(rates.values[0], rows, 1));
  } else if (p.per_target) {
    for (const double rate : rates.values) p.counts.push_back(target_count(rate, rows, 1));
  } else {
    p.counts.push_back(target_count(rates.values[0], rows, width));
  }
  return p;
}

Errors beyond_capacity(const Plan& plan, const OutageLengths& lengths, std::size_t group,
                       std::size_t column, std::uint64_t capacity) {
  const std::string asked = std::to_string(plan.counts[group]);
  const std::string most = std::to_string(capacity);
  if (plan.blackout) {
    return Errors::message("missing_rate asks for " + asked + " rows to be blanked, but blackouts " +
                           lengths_text(lengths) + " can cover at most " + most +
                           " rows here (a blackout keeps a row with a present cell between it and "
                           "every other and leaves the protected start alone)");
  }
  const std::string where = plan.per_target ? " in column " + std::to_string(column) : "";
  const std::string there = plan.per_target ? " there" : " of the chosen columns";
  return Errors::message("missing_rate asks for " + asked + " cells to be blanked" + where +
                         ", but outages " + lengths_text(lengths) + " can cover at most " + most + " cells" +
                         there +
                         " (an outage keeps a present cell between it and every missing cell and "
                         "leaves the protected start alone)");
}

}  // namespace gapforge::engine::outages
