// What the fast and literal logistic and quantile passes share: the statistics' definitions, the
// intercept's fit, the draws' arithmetic, and the plans (every check a user must see, then the
// draws of columns and weights). O(columns x drivers) apart from the fit, which is O(rows) a step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/common.hpp"
#include "engine/gauss.hpp"
#include "engine/logistic.hpp"
#include "engine/number_format.hpp"

namespace gapforge::engine::logistic {
namespace {

// Serves two ends: the intercept when nothing or everything is to be blanked, and, in a scaled
// column, the cell that cannot be blanked.
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string column_text(std::size_t column) { return "column " + std::to_string(column); }

// Errors of parameters that hold for any table; checked first.
std::optional<Errors> check_finite(const char* name, double value) {
  // An empty optional means the check passed, here and in the other checks, so callers return
  // whatever they get back.
  if (std::isfinite(value)) return std::nullopt;
  return Errors::message(std::string(name) + " must be a finite number, got " + format_number(value));
}

std::optional<Errors> check_rates(std::span<const double> rates) {
  for (const double rate : rates) {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(rate >= 0.0 && rate <= 1.0)) {
      return Errors::message("missing_rate must be between 0 and 1, got " + format_number(rate));
    }
  }
  return std::nullopt;
}

// `need` says what they must be: "hold one weight per column", "have the shape ...".
std::optional<Errors> check_weights(std::span<const double> weights, std::size_t expected, const std::string& need) {
  // Empty weights pass whatever the expected number: they stand for weights the plan will draw.
  if (weights.empty()) return std::nullopt;
  if (weights.size() != expected) {
    return Errors::message("weights must " + need + " (" + std::to_string(expected) + " numbers), got " +
                           std::to_string(weights.size()));
  }
  for (const double w : weights) {
    if (!std::isfinite(w)) return Errors::message("weights must be finite numbers, got " + format_number(w));
  }
  return std::nullopt;
}

// The position of `column` in the increasing list `columns`.
std::size_t index_in(std::span<const std::size_t> columns, std::size_t column) {
  // lower_bound does not tell a missing column from a present one, so `column` must be in the
  // list. The plans meet this by looking up columns of the scope in ranged_columns(scope), which
  // merges both of its lists.
  return static_cast<std::size_t>(std::lower_bound(columns.begin(), columns.end(), column) - columns.begin());
}

// The count a column receives at `rate`: expected (rate x rows) or exact (ceil).
double count_at(double rate, std::size_t rows, bool exact) {
  // The expected count stays fractional: a rate of 0.25 over 10 rows gives 2.5, where the exact
  // count is 3. Rows are all the table's rows, not the present cells.
  return exact ? static_cast<double>(target_count(rate, rows, 1)) : rate * static_cast<double>(rows);
}

// Weights and terms stay empty, which is right for AtRandom and BeyondCut; the plans fill them in
// for Driven and SelfMasked.
Hole hole_of(std::size_t column, std::size_t slot, HoleRole role, double count, std::uint64_t eligible) {
  Hole hole;
  hole.column = column;
  hole.slot = slot;
  hole.role = role;
  hole.count = count;
  hole.eligible = eligible;
  return hole;
}

std::optional<Errors> check_count(const Hole& hole, const char* cells) {
  // A count equal to the eligible cells passes, and fit_intercept then answers +inf. The
  // comparison is made on doubles because an expected count may be fractional: 2.5 cells of 2 is
  // an error.
  if (hole.count <= static_cast<double>(hole.eligible)) return std::nullopt;
  return Errors::message("missing_rate asks for " + format_number(hole.count) + " cells of " +
                         column_text(hole.column) + " to be blanked, but it has only " +
                         std::to_string(hole.eligible) + " " + cells);
}

// `need` of `columns` drawn (choose_columns), increasing; all of them without a draw.
std::vector<std::size_t> draw_columns(std::span<const std::size_t> columns, std::size_t need, SeededRng& rng) {
  std::vector<std::size_t> slots;
  // The slots are positions in `columns`, not table columns. Sorting them before they are mapped
  // through the increasing list gives an increasing result, which the binary searches over the
  // chosen columns rely on.
  choose_columns(need, columns.size(), rng, slots);
  std::sort(slots.begin(), slots.end());
  std::vector<std::size_t> chosen;
  chosen.reserve(slots.size());
  for (const std::size_t s : slots) chosen.push_back(columns[s]);
  return chosen;
}

std::vector<double> draw_normals(std::size_t count, SeededRng& rng) {
  std::vector<double> out(count);
  const Gauss standard{0.0, 1.0};
  // One sample per weight, in index order: this order is part of the stream's contract, so filling
  // the vector in another order would change the weights a seed gives.
  for (double& w : out) w = standard.sample(rng);
  return out;
}

std::size_t share_of(double share, std::size_t columns) {
  // Rounds down but leaves at least one column: 0.3 of 5 columns gives 1, and 0.3 of 2 columns
  // gives 0, raised to 1. `columns` must not be 0, as clamp needs its lower bound at or below its
  // upper one; the callers rule that out first.
  const auto n = static_cast<std::size_t>(std::floor(share * static_cast<double>(columns)));
  return std::clamp<std::size_t>(n, 1, columns);
}

}  // namespace

void Range::add(double x) noexcept {
  // NaN marks a missing cell and is not counted as present.
  if (x != x) return;
  ++present;
  if (std::isinf(x)) {
    ++infinite;
    return;
  }
  // The first finite value sets both ends. Folding it into the initial zeros would give the values
  // 5 and 7 a minimum of 0.
  if (present - infinite == 1) {
    min = max = x;
  } else {
    min = std::min(min, x);
    max = std::max(max, x);
  }
}

void Range::merge(const Range& other) noexcept {
  // Both flags are taken before the counts change, since they say whether each side's min and max
  // mean anything. A side without finite values still holds zeros, which must not enter the merged
  // range.
  const bool had = present > infinite, gets = other.present > other.infinite;
  if (gets) {
    min = had ? std::min(min, other.min) : other.min;
    max = had ? std::max(max, other.max) : other.max;
  }
  present += other.present;
  infinite += other.infinite;
}

// The first pass finds the mean, the second sums squared deviations from it. This loses fewer
// digits than subtracting the squared mean from a sum of squares when the values lie close
// together.
Moments Moments::of(const double* values, std::size_t count) noexcept {
  Moments m;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] == values[i]) {
      sum += values[i];
      ++m.n;
    }
  }
  // Without present values the mean would be 0 / 0; the zeros returned here are what merge and sd
  // expect of an empty block.
  if (m.n == 0) return m;
  m.mean = sum / static_cast<double>(m.n);
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] == values[i]) m.m2 += (values[i] - m.mean) * (values[i] - m.mean);
  }
  return m;
}

void Moments::merge(const Moments& other) noexcept {
  if (other.n == 0) return;
  if (n == 0) {
    *this = other;
    return;
  }
  // Merging {1, 3} (n 2, mean 2, m2 2) with {5} (n 1, mean 5, m2 0): delta is 3, the mean becomes
  // 2 + 3 x 1/3 = 3 and m2 becomes 2 + 0 + 9 x 2/3 = 8, the figures of {1, 3, 5}. Rounding depends
  // on the order of merges, hence the fixed block order.
  const double na = static_cast<double>(n), nb = static_cast<double>(other.n), total = na + nb;
  // Taken before the mean is updated, because m2 needs the distance between the two old means.
  const double delta = other.mean - mean;
  mean += delta * (nb / total);
  m2 += other.m2 + delta * delta * (na * nb / total);
  n += other.n;
}

double Moments::sd() const noexcept { return n == 0 ? 0.0 : std::sqrt(m2 / static_cast<double>(n)); }

Standardizer Standardizer::of(const Range& range) noexcept {
  Standardizer s;
  // Returns a standardizer that is still flat. The test counts finite values, not distinct ones; a
  // column that repeats one value is caught by its zero half-range below.
  if (range.present - range.infinite < 2) return s;
  // A range of 2 to 10 gives centre 6 and half 4, so 2 maps to -1 and 10 to 1. Each end is halved
  // first because max - min can overflow: with ends at -1e308 and 1e308 the difference is
  // infinite, while half is 1e308.
  s.centre = range.min * 0.5 + range.max * 0.5;
  s.half = range.max * 0.5 - range.min * 0.5;
  s.flat = !(s.half > 0.0);
  return s;
}

void Standardizer::finish(const Moments& moments) noexcept {
  // Second stage, after the moments of the values mapped with centre and half have been gathered.
  // A column already flat has no usable mapping, so its moments are not read.
  if (flat) return;
  mean = moments.mean;
  sd = moments.sd();
  // Deviations that vanish would make z divide by zero; a NaN sd fails the comparison and counts
  // as flat as well.
  flat = !(sd > 0.0);
}

double sigmoid(double x) noexcept {
  // Each branch calls exp on an argument that is not positive, so it cannot overflow. At x = 1000
  // the second form would give inf / inf, a NaN, where the first gives 1.
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// log1p keeps the digits of 1 - p when p is tiny. The ends come out as -inf for p = 0 and +inf for
// p = 1.
double logit(double p) noexcept { return std::log(p) - std::log1p(-p); }


namespace {

// The expected count and its derivative in b: the sums of p and p (1 - p) over the eligible cells.
struct Sums {
  double expected = 0.0, slope = 0.0;
};

// In the scaled form, four lanes at a time (vector arithmetic; the lanes are added in a fixed order
// at the end, so the figures are the same on every machine). A cell that cannot be blanked holds
// +inf and adds 0.
Sums scaled_sums(std::span<const double> column, double c) {
  typedef double Lanes __attribute__((vector_size(32)));
  Lanes expected = {0.0, 0.0, 0.0, 0.0}, slope = {0.0, 0.0, 0.0, 0.0};
  const Lanes one = {1.0, 1.0, 1.0, 1.0};
  // The last n % 4 cells do not fill a vector and are handled one by one after the main loop.
  const std::size_t n = column.size(), whole = n - n % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    // Eight doubles make a 64-byte cache line, so every second group of four asks for the next
    // one.
    if (i % 8 == 0) read_ahead(column.data() + i);
    Lanes e;
    std::memcpy(&e, column.data() + i, sizeof e);
    // For a cell at +inf to add 0, c must be above 0, as inf x 0 is NaN. It is: in the scaled form
    // scores and logit(rho) stay within 300, so |b| is about 600 at most and exp(-b) is no smaller
    // than about 1e-261.
    const Lanes p = one / (one + e * c);
    expected += p;
    slope += p * (one - p);
  }
  for (std::size_t i = whole; i < n; ++i) {
    const double p = 1.0 / (1.0 + column[i] * c);
    // The leftover cells go to the lanes they would have had in a full vector: with 10 cells,
    // cells 8 and 9 join lanes 0 and 1.
    expected[i - whole] += p;
    slope[i - whole] += p * (1.0 - p);
  }
  return {(expected[0] + expected[1]) + (expected[2] + expected[3]), (slope[0] + slope[1]) + (slope[2] + slope[3])};
}

Sums direct_sums(std::span<const double> column, double b) {
  Sums sums;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (i % 8 == 0) read_ahead(column.data() + i);
    const double s = column[i];
    // In this form NaN marks a cell that cannot be blanked; adding it once would turn both sums
    // into NaN.
    if (s != s) continue;
    const double p = sigmoid(s + b);
    sums.expected += p;
    sums.slope += p * (1.0 - p);
  }
  return sums;
}

}  // namespace

namespace {

// Where the search on a whole column starts: the intercept of the summary's sample (itself
// searched the same way), which leaves the whole column a step or two; logit(count / eligible)
// on short columns or when the sample cannot say more.
double warm_start(std::span<const double> column, const ColumnSummary& summary, bool scaled, double count,
                  std::uint64_t eligible, const Poll& poll, double centre) {
  // Below this size summarize gathers no sample, so there is nothing to fit.
  if (column.size() < kSampleFrom) return centre;
  std::uint64_t in_sample = 0;
  // The sample takes every kSampleStep-th row whether eligible or not, so its eligible cells have
  // to be counted rather than assumed to be a sixteenth of the column's.
  for (const double cell : summary.sample) in_sample += eligible_cell(cell, scaled) ? 1 : 0;
  // The count is scaled by eligible cells to keep the same proportion: 1000 of 40000 eligible
  // cells becomes 60 when the sample holds 2400 of them.
  const double share = count * (static_cast<double>(in_sample) / static_cast<double>(eligible));
  // Covers a sample without eligible cells, and rounding that brings the share up to all of them:
  // the fit would answer with an infinite intercept, useless as a start.
  if (!(share > 0.0) || share >= static_cast<double>(in_sample)) return centre;
  // This call summarizes the sample in turn, so a very long column is sampled again: 524288 rows
  // give a sample of 32768, which gets one of 2048. Each level is sixteen times smaller, which
  // ends the recursion.
  return fit_intercept(summary.sample, scaled, share, in_sample, poll);
}

}  // namespace

bool prepare_scores(std::span<double> column, double factor, double count, std::uint64_t eligible) {
  double largest = 0.0;
  // The form is settled for the whole column before a cell is rewritten, since the fit and the
  // draws take a single `scaled` flag for all its cells.
  for (const double r : column) {
    if (r == r) largest = std::max(largest, std::fabs(factor * r));
  }
  // At these ends logit would be infinite or undefined, yet the fit returns without using it, so
  // it must not rule out the scaled form.
  const bool ends = !(count > 0.0) || count >= static_cast<double>(eligible);  // b is -inf or +inf
  const bool scaled = largest <= kScaledScores &&
                      (ends || std::fabs(logit(count / static_cast<double>(eligible))) <= kScaledScores);
  for (double& cell : column) {
    // Tested first so that NaN does not reach exp_score, which is defined for finite scores within
    // kScaledScores. The column is rewritten in place: its raw scores are gone afterwards, and a
    // second call would transform them twice.
    if (cell != cell) {
      cell = scaled ? kInf : cell;
    } else if (factor == 0.0) {
      cell = scaled ? 1.0 : 0.0;  // exp(-0), without calling exp
    } else {
      cell = scaled ? exp_score(-(factor * cell)) : factor * cell;
    }
  }
  return scaled;
}

ColumnSummary summarize(std::span<const double> column, bool scaled) {
  ColumnSummary summary;
  // One more than the quotient leaves room for the sample of a length that is not a multiple of
  // kSampleStep.
  if (column.size() >= kSampleFrom) summary.sample.reserve(column.size() / kSampleStep + 1);
  for (std::size_t i = 0; i < column.size(); ++i) {
    const double cell = column[i];
    // Cells that cannot be blanked must stay out of the extremes: in the scaled form their +inf
    // would become the greatest cell and give a least score of -inf.
    if (eligible_cell(cell, scaled)) {
      summary.least = std::min(summary.least, cell);
      summary.greatest = std::max(summary.greatest, cell);
    }
    if (column.size() >= kSampleFrom && i % kSampleStep == 0) summary.sample.push_back(cell);
  }
  return summary;
}

double fit_intercept(std::span<const double> column, bool scaled, double count, std::uint64_t eligible,
                     const Poll& poll) {
  // Tested before the eligible cells, so a column with no count and no eligible cells gives -inf.
  // Both ends return before the column is read.
  if (!(count > 0.0)) return -kInf;
  if (count >= static_cast<double>(eligible)) return kInf;
  return fit_intercept(column, scaled, count, eligible, summarize(column, scaled), poll);
}

double fit_intercept(std::span<const double> column, bool scaled, double count, std::uint64_t eligible,
                     const ColumnSummary& summary, const Poll& poll, double* slope) {
  double ignored = 0.0;
  double& derivative_out = slope != nullptr ? *slope : ignored;
  // Set ahead of the early returns, so that a caller's slope is 0 at the ends.
  derivative_out = 0.0;
  if (!(count > 0.0)) return -kInf;
  if (count >= static_cast<double>(eligible)) return kInf;
  double smin = summary.least, smax = summary.greatest;
  if (scaled) {  // the cells hold exp(-s): the least holds the greatest score
    // With scores from -1 to 2 the cells run from e^-2 to e^1, so the minus sign and the exchange
    // of ends together restore -1 and 2.
    smin = -std::log(summary.greatest);
    smax = -std::log(summary.least);
  }
  const double centre = logit(count / static_cast<double>(eligible));
  // With one common score every eligible cell needs the probability count / eligible, which b
  // solves directly. For score 0 and 25 of 100 cells, b = logit(0.25), about -1.099, and the slope
  // is 25 x 0.75 = 18.75.
  if (!(smin < smax)) {
    derivative_out = count * (1.0 - count / static_cast<double>(eligible));
    return centre - smin;
  }
  // The root lies in [centre - smax, centre - smin]; the margin covers the rounding of the ends.
  double lo = centre - smax, hi = centre - smin;
  // At centre - smax no cell's probability exceeds count / eligible, so the expected count is at
  // most the one asked; the other end mirrors this. Adding 1 to |lo| keeps the margin from
  // vanishing when the end is near 0.
  lo -= kBracketMargin * (1.0 + std::fabs(lo));
  hi += kBracketMargin * (1.0 + std::fabs(hi));
  // The sample's extremes and count differ from the column's, so its intercept may fall outside
  // the bracket and is brought back in.
  double b = std::clamp(warm_start(column, summary, scaled, count, eligible, poll, centre), lo, hi);
  const double tolerance = kFitTolerance * std::max(1.0, count);
  for (int step = 0; step < kFitSteps; ++step) {
    // Each step reads the whole column, so polling here happens once per pass.
    poll();
    const Sums sums = scaled ? scaled_sums(column, std::exp(-b)) : direct_sums(column, b);
    const double gap = sums.expected - count;
    const double derivative = sums.slope;
    // Stored before the exits below: the slope reported is that of the last b evaluated, which may
    // be one Newton step behind the b returned.
    derivative_out = derivative;
    if (std::fabs(gap) <= tolerance) break;
    (gap < 0.0 ? lo : hi) = b;
    // The expected count grows with b, so the sign of the gap has just told which end of the
    // bracket b replaces. The gap is not 0 here; should the slope underflow to 0, the move is
    // infinite and the bracket test below turns it into a bisection.
    const double move = -gap / derivative;
    double next = b + move;
    const bool newton = next > lo && next < hi;
    if (!newton) next = lo * 0.5 + hi * 0.5;
    // The move is too small to change b as a double, and another step would evaluate the same sums
    // again.
    if (next == b) break;
    b = next;
    // A Newton step leaves a gap of at most e^|move| x gap^2 / (2 x derivative) (each cell's
    // p (1 - p) changes by at most a factor e^|move| over the step): where that is below a tenth of
    // the tolerance, the step is the last, without evaluating the sums once more to see it.
    if (newton && std::exp(std::fabs(move)) * gap * gap <= 0.2 * tolerance * derivative) break;
  }
  return b;
}

std::vector<std::size_t> ranged_columns(const ColumnScope& scope) {
  std::vector<std::size_t> columns;
  // set_union needs both lists increasing and keeps a column found in both once, so each column
  // has one Range.
  std::set_union(scope.targets.begin(), scope.targets.end(), scope.drivers.begin(), scope.drivers.end(),
                 std::back_inserter(columns));
  return columns;
}

void check_call(const ColumnTable& table, const ColumnScope& scope, std::span<const double> rates,
                const Marks& marks) {
  // Strict increase is what set_union, index_in and the binary searches of the plans depend on;
  // comparing neighbours also catches duplicates.
  for (const auto* list : {&scope.targets, &scope.drivers}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i] >= table.cols() || (i > 0 && (*list)[i] <= (*list)[i - 1])) {
        fail("the scope's columns must be distinct columns of the table, in increasing order");
      }
    }
  }
  if (rates.size() != scope.targets.size()) fail("one rate per target column is needed");
  if (marks.rows != table.rows || marks.cells.size() != table.rows * scope.targets.size()) {
    fail("the marks do not have a byte per cell of the targets");
  }
}

std::expected<Plan, Errors> plan_logistic(const ColumnTable& table, const ColumnScope& scope,
                                          const LogisticParams& params, bool blank_drivers,
                                          std::span<const double> rates, std::span<const Range> ranges,
                                          SeededRng& rng) {
  if (!(params.obs_share > 0.0 && params.obs_share < 1.0)) {
    return std::unexpected(Errors::message("obs_share must lie strictly between 0 and 1, got " +
                                           format_number(params.obs_share)));
  }
  if (auto e = check_finite("strength", params.strength)) return std::unexpected(*e);
  if (auto e = check_rates(rates)) return std::unexpected(*e);
  const std::vector<std::size_t> ranged = ranged_columns(scope);
  const std::size_t in_play = scope.targets.size();
  // From here on this flag separates two cases: drivers still to be chosen among the targets, or
  // drivers given by the scope.
  const bool drawn = scope.drivers.empty();
  std::size_t driver_count = scope.drivers.size();
  std::size_t target_count_ = 0;
  if (drawn) {
    if (in_play < 2) {
      return std::unexpected(Errors::message("a logistic mechanism needs at least two columns (one to drive, one to "
                                             "receive holes), got " + std::to_string(in_play)));
    }
    driver_count = share_of(params.obs_share, in_play);
    target_count_ = in_play - driver_count;
  } else {
    for (const std::size_t t : scope.targets) {
      // Adds 1 for a target that is not a driver. Given drivers may lie outside scope.targets, so
      // subtracting the two sizes would be wrong.
      target_count_ += !std::binary_search(scope.drivers.begin(), scope.drivers.end(), t);
    }
    if (target_count_ == 0) {
      return std::unexpected(Errors::message("the drivers cover every column that may receive holes: no column is "
                                             "left to blank"));
    }
  }
  const std::string shape = "(" + std::to_string(driver_count) + ", " + std::to_string(target_count_) + ")";
  // Catches a transposed matrix that the total alone lets through: for 2 drivers and 3 targets,
  // weights given as 3 rows of 2 also number six. A weight_rows of 0 leaves just the total to
  // check, and ruling it out here also keeps the division in the message defined.
  if (params.weight_rows != 0 && !params.weights.empty() &&
      (params.weight_rows != driver_count || params.weights.size() != driver_count * target_count_)) {
    return std::unexpected(Errors::message("weights must have the shape (drivers, targets) = " + shape + ", got (" +
                                           std::to_string(params.weight_rows) + ", " +
                                           std::to_string(params.weights.size() / params.weight_rows) + ")"));
  }
  if (auto e = check_weights(params.weights, driver_count * target_count_,
                             "have the shape (drivers, targets) = " + shape)) {
    return std::unexpected(*e);
  }
  // A column that may drive must be finite where present; every column of the scope may, when
  // the drivers are drawn.
  for (const std::size_t c : drawn ? scope.targets : scope.drivers) {
    if (ranges[index_in(ranged, c)].infinite > 0) {
      return std::unexpected(Errors::message(column_text(c) + " holds infinite values: a column that drives holes "
                                             "must be finite (missing values are allowed)"));
    }
  }
  // The counts against the present cells: every column of the scope that might receive holes.
  for (std::size_t i = 0; i < in_play; ++i) {
    const std::size_t c = scope.targets[i];
    const bool driver = !drawn && std::binary_search(scope.drivers.begin(), scope.drivers.end(), c);
    // Given drivers that keep their values receive no holes, so their rates need not fit. With
    // drawn drivers `driver` is false throughout, and each target is checked because the draw has
    // yet to decide its role.
    if (driver && !blank_drivers) continue;
    const Hole probe = hole_of(c, i, HoleRole::Driven, count_at(rates[i], table.rows, params.exact),
                               ranges[index_in(ranged, c)].present);
    if (auto e = check_count(probe, "present cells")) return std::unexpected(*e);
  }

  Plan plan;
  plan.strength = params.strength;
  plan.exact = params.exact;
  // The errors are behind, so the generator is first used here. Drivers come before weights, and
  // changing that order would change the results of a given seed.
  plan.drivers = drawn ? draw_columns(scope.targets, driver_count, rng) : scope.drivers;
  const std::vector<double> weights =
      params.weights.empty() ? draw_normals(driver_count * target_count_, rng) : params.weights;
  // Index of the weight column, advanced for driven targets alone; it falls behind i as soon as a
  // driver is passed.
  std::size_t t = 0;
  std::vector<Hole> at_random;
  for (std::size_t i = 0; i < in_play; ++i) {
    const std::size_t c = scope.targets[i];
    Hole hole = hole_of(c, i, HoleRole::Driven, count_at(rates[i], table.rows, params.exact),
                        ranges[index_in(ranged, c)].present);
    if (std::binary_search(plan.drivers.begin(), plan.drivers.end(), c)) {
      // Looping over scope.targets means a given driver outside it gets no hole, even when drivers
      // are blanked.
      hole.role = HoleRole::AtRandom;
      if (blank_drivers) at_random.push_back(std::move(hole));
      continue;
    }
    hole.role = HoleRole::Driven;
    for (std::size_t d = 0; d < driver_count; ++d) {
      hole.terms.push_back(d);
      // Driver-major layout: with 2 drivers and 3 targets, the target at t = 1 takes entries 1 and
      // 4.
      hole.weights.push_back(weights[d * target_count_ + t]);
    }
    ++t;
    plan.holes.push_back(std::move(hole));
  }
  // The blanked drivers follow all driven targets. The order of plan.holes is the draw order, so
  // it must stay as it is.
  for (Hole& hole : at_random) plan.holes.push_back(std::move(hole));
  return plan;
}

std::expected<Plan, Errors> plan_self_masked(const ColumnTable& table, const ColumnScope& scope,
                                             const SelfMaskParams& params, std::span<const double> rates,
                                             std::span<const Range> ranges, SeededRng& rng) {
  if (auto e = check_finite("strength", params.strength)) return std::unexpected(*e);
  if (auto e = check_rates(rates)) return std::unexpected(*e);
  const std::size_t in_play = scope.targets.size();
  if (auto e = check_weights(params.weights, in_play, "hold one weight per column")) return std::unexpected(*e);
  const std::vector<std::size_t> ranged = ranged_columns(scope);
  Plan plan;
  plan.strength = params.strength;
  plan.exact = params.exact;
  // Drivers and targets are the same list here, so the term {i} points hole i at its own column's
  // z.
  plan.drivers = scope.targets;
  for (std::size_t i = 0; i < in_play; ++i) {
    const Range& range = ranges[index_in(ranged, scope.targets[i])];
    if (range.infinite > 0) {
      return std::unexpected(Errors::message(column_text(scope.targets[i]) + " holds infinite values: a column that "
                                             "drives holes must be finite (missing values are allowed)"));
    }
    plan.holes.push_back(hole_of(scope.targets[i], i, HoleRole::SelfMasked,
                                 count_at(rates[i], table.rows, params.exact), range.present));
    plan.holes.back().terms = {i};
    if (auto e = check_count(plan.holes.back(), "present cells")) return std::unexpected(*e);
  }
  // Drawn after the loop has checked every column, so that a failing call leaves the generator
  // untouched.
  const std::vector<double> weights = params.weights.empty() ? draw_normals(in_play, rng) : params.weights;
  for (std::size_t i = 0; i < in_play; ++i) plan.holes[i].weights = {weights[i]};
  return plan;
}

CutSizes cut_sizes(Cut cut, double q, std::uint64_t present) noexcept {
  // Rounds up, with the minimum holding the result to the cells there are. For q = 0.25 and 10
  // present cells m is 3, and Both splits it into 1 low and 2 high: the odd cell goes to the upper
  // end.
  const std::uint64_t m = std::min<std::uint64_t>(present, saturating_count(std::ceil(q * static_cast<double>(present))));
  switch (cut) {
    case Cut::Upper: return {0, m};
    case Cut::Lower: return {m, 0};
    case Cut::Both: return {m / 2, m - m / 2};
  }
  return {};
}

std::expected<Plan, Errors> plan_quantile(const ColumnTable& table, const ColumnScope& scope,
                                          const QuantileParams& params, std::span<const double> rates,
                                          std::span<const Range> ranges, SeededRng& rng) {
  if (!(params.q > 0.0 && params.q < 1.0)) {
    return std::unexpected(Errors::message("q must lie strictly between 0 and 1, got " + format_number(params.q)));
  }
  if (!(params.share > 0.0 && params.share <= 1.0)) {
    return std::unexpected(Errors::message("share must lie in (0, 1], got " + format_number(params.share)));
  }
  if (auto e = check_rates(rates)) return std::unexpected(*e);
  for (const double rate : rates) {
    // A rate above q is refused whatever the data. A rate below it can still fail the count check
    // further down, because the candidates shrink with missing cells: q = 0.25 with 60 of 100 rows
    // present leaves 15, too few for the 20 that a rate of 0.2 asks for.
    if (rate > params.q) {
      return std::unexpected(Errors::message("missing_rate " + format_number(rate) + " is above q = " +
                                             format_number(params.q) + ": at most a share q of a column lies "
                                             "beyond its cut"));
    }
  }
  const std::vector<std::size_t> ranged = ranged_columns(scope);
  std::vector<Hole> candidates;
  // Every target is checked, including those the draw may then leave out, so whether a call fails
  // does not depend on the generator.
  for (std::size_t i = 0; i < scope.targets.size(); ++i) {
    const std::size_t c = scope.targets[i];
    const CutSizes sizes = cut_sizes(params.cut, params.q, ranges[index_in(ranged, c)].present);
    candidates.push_back(hole_of(c, i, HoleRole::BeyondCut, count_at(rates[i], table.rows, params.exact),
                                 sizes.low + sizes.high));
    if (auto e = check_count(candidates.back(), "cells beyond its cut")) return std::unexpected(*e);
  }
  Plan plan;
  plan.exact = params.exact;
  plan.cut = params.cut;
  plan.q = params.q;
  // share_of needs at least one column, so an empty scope stops here with a plan without holes.
  if (scope.targets.empty()) return plan;
  const std::vector<std::size_t> chosen =
      draw_columns(scope.targets, share_of(params.share, scope.targets.size()), rng);
  for (Hole& hole : candidates) {
    // The candidates stand in the order of scope.targets, so the holes kept are in increasing
    // column order whatever order the draw gave.
    if (std::binary_search(chosen.begin(), chosen.end(), hole.column)) plan.holes.push_back(std::move(hole));
  }
  return plan;
}

std::vector<std::uint64_t> present_of(const ColumnScope& scope, std::span<const Range> ranges) {
  const std::vector<std::size_t> ranged = ranged_columns(scope);
  std::vector<std::uint64_t> present;
  // The result follows scope.targets, while the ranges also cover the drivers, hence the lookup by
  // column.
  for (const std::size_t c : scope.targets) present.push_back(ranges[index_in(ranged, c)].present);
  return present;
}

HolesInfo info_of(const Plan& plan, std::span<const double> intercepts, std::span<const double> lows,
                  std::span<const double> highs) {
  HolesInfo info;
  // A self-masking plan also fills its drivers, but there they merely repeat the targets; they are
  // reported when some hole is a logistic target.
  const bool driven = std::any_of(plan.holes.begin(), plan.holes.end(),
                                  [](const Hole& hole) { return hole.role == HoleRole::Driven; });
  if (driven) info.drivers = plan.drivers;
  // All three spans are read at each hole's index, in the order of plan.holes, so lows and highs
  // need an entry per hole even for mechanisms without a cut.
  for (std::size_t h = 0; h < plan.holes.size(); ++h) {
    const Hole& hole = plan.holes[h];
    info.columns.push_back(HoleColumnInfo{.column = hole.column, .role = hole.role, .weights = hole.weights,
                                          .intercept = intercepts[h], .low = lows[h], .high = highs[h],
                                          .eligible = hole.eligible});
  }
  return info;
}

}  // namespace gapforge::engine::logistic
