// What the fast and the literal amputation passes share: the checks of the parameters, the rows a
// rate asks for, the group sizes and targets (largest remainders), the default patterns and
// weights, the shift search and the messages. All of it is O(patterns x width) or O(patterns).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "engine/ampute.hpp"
#include "engine/common.hpp"
#include "engine/number_format.hpp"

namespace gapforge::engine::ampute {

namespace {

std::string text(double x) { return format_number(x); }

// Runs before the other checks because they rely on patterns() and width being meaningful. It goes
// through each row once for its values, then sorts the row numbers to find duplicates.
std::optional<Errors> check_patterns(const AmputeParams& params) {
  const std::size_t width = params.width;
  const std::size_t count = params.patterns();
  // patterns() rounds down, so the product exposes a partial last row: 7 entries at width 3 give
  // count 2, and 6 != 7. Width 0 gives count 0 and is refused here too.
  if (width == 0 || count == 0 || params.observed.size() != count * width) {
    return Errors::message("patterns must hold at least one pattern over at least one column");
  }
  for (std::size_t j = 0; j < count; ++j) {
    bool keeps = false;
    bool blanks = false;
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint8_t v = params.observed[j * width + c];
      if (v > 1) return Errors::message("patterns must hold only 0 (missing) and 1 (observed)");
      (v == 1 ? keeps : blanks) = true;
    }
    // Because every accepted pattern blanks at least one column, the mean number of blanked cells
    // that incomplete_rows divides by cannot be 0.
    if (!blanks) return Errors::message("pattern " + std::to_string(j) + " has no 0: every pattern must blank a column");
    if (!keeps) return Errors::message("pattern " + std::to_string(j) + " has no 1: every pattern must keep a column");
  }
  // Duplicates: the patterns in lexicographic order, neighbours compared.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto row = [&](std::size_t j) { return params.observed.begin() + static_cast<std::ptrdiff_t>(j * width); };
  // Sorting row numbers puts equal rows next to each other without moving the matrix, so comparing
  // neighbours finds any duplicate. With rows 01, 10, 01 the order is 0, 2, 1 and the pair 0 and 2
  // is reported.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(row(a), row(a) + static_cast<std::ptrdiff_t>(width), row(b),
                                        row(b) + static_cast<std::ptrdiff_t>(width));
  });
  for (std::size_t i = 1; i < count; ++i) {
    if (std::equal(row(order[i - 1]), row(order[i - 1]) + static_cast<std::ptrdiff_t>(width), row(order[i]))) {
      const std::size_t a = std::min(order[i - 1], order[i]);
      const std::size_t b = std::max(order[i - 1], order[i]);
      return Errors::message("patterns " + std::to_string(a) + " and " + std::to_string(b) +
                             " are the same: each pattern must appear once");
    }
  }
  return std::nullopt;
}

std::optional<Errors> check_freqs(const AmputeParams& params) {
  const std::size_t count = params.patterns();
  if (params.freqs.size() != count) {
    return Errors::message("freqs has " + std::to_string(params.freqs.size()) + " entries but there are " +
                           std::to_string(count) + " patterns");
  }
  double sum = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    const double f = params.freqs[j];
    // A frequency of 0 is accepted, and such a pattern has an exact share of 0 rows.
    if (!std::isfinite(f) || f < 0.0) {
      return Errors::message("freqs must be finite and at least 0; freqs[" + std::to_string(j) + "] is " + text(f));
    }
    sum += f;
  }
  // Written as a negated <= so that a sum that overflowed to infinity is refused too. Three freqs
  // of 0.3333333 miss 1 by 1e-7 and pass; the functions that use them divide by the sum again.
  if (!(std::fabs(sum - 1.0) <= kFreqTolerance)) {
    return Errors::message("freqs must sum to 1 (within " + text(kFreqTolerance) + "); they sum to " + text(sum));
  }
  return std::nullopt;
}

std::optional<Errors> check_weights(const AmputeParams& params) {
  const std::size_t count = params.patterns();
  // Empty weights ask for the defaults, which score_weights fills in from the same test.
  if (params.weights.empty()) return std::nullopt;
  if (params.weights.size() != count * params.width) {
    return Errors::message("weights must have one row per pattern and one column per pattern column (" +
                           std::to_string(count) + " x " + std::to_string(params.width) + ")");
  }
  for (std::size_t i = 0; i < params.weights.size(); ++i) {
    // An infinite weight would become inf / inf, a NaN, when score_weights divides by the largest
    // magnitude.
    if (!std::isfinite(params.weights[i])) {
      // Turns the flat index back into pattern and column: at width 3, index 5 is [1, 2].
      return Errors::message("weights must be finite; weights[" + std::to_string(i / params.width) + ", " +
                             std::to_string(i % params.width) + "] is " + text(params.weights[i]));
    }
  }
  return std::nullopt;
}

}  // namespace

// Starts from all ones and clears the diagonal: width 3 gives 011, 101, 110. At width 1 the single
// pattern keeps no column, so check refuses it.
std::vector<std::uint8_t> default_patterns(std::size_t width) {
  std::vector<std::uint8_t> observed(width * width, 1);
  for (std::size_t c = 0; c < width; ++c) observed[c * width + c] = 0;
  return observed;
}

// Returns the first failure only. The patterns come first, since the later checks measure their
// lengths against the count and width established there.
std::optional<Errors> check(const AmputeParams& params) {
  if (auto e = check_patterns(params)) return e;
  if (auto e = check_freqs(params)) return e;
  if (auto e = check_weights(params)) return e;
  const std::size_t count = params.patterns();
  // score_weights indexes the mechanisms by pattern without a bounds test, so the length has to be
  // settled here.
  if (params.mechanisms.size() != count) {
    return Errors::message("mechanism has " + std::to_string(params.mechanisms.size()) +
                           " entries but there are " + std::to_string(count) + " patterns");
  }
  if (params.shapes.size() != count) {
    return Errors::message("shape has " + std::to_string(params.shapes.size()) + " entries but there are " +
                           std::to_string(count) + " patterns");
  }
  return std::nullopt;
}

// Expects params that passed check. Rows are built and scaled independently, so one pattern's
// large weights do not affect another's.
std::vector<double> score_weights(const AmputeParams& params) {
  const std::size_t width = params.width;
  std::vector<double> weights(params.patterns() * width, 0.0);
  for (std::size_t j = 0; j < params.patterns(); ++j) {
    const AmputeMechanism mechanism = params.mechanisms[j];
    if (mechanism == AmputeMechanism::Mcar) continue;
    double* w = weights.data() + j * width;
    for (std::size_t c = 0; c < width; ++c) {
      if (!params.weights.empty()) {
        w[c] = params.weights[j * width + c];
      } else {
        const bool blanked = params.blanks(j, c);
        // Comparing the two booleans covers both mechanisms: for the pattern 1 0 1, MAR gives
        // weights 1 0 1 and MNAR gives 0 1 0.
        w[c] = (mechanism == AmputeMechanism::Mnar) == blanked ? 1.0 : 0.0;
      }
    }
    double largest = 0.0;
    for (std::size_t c = 0; c < width; ++c) largest = std::max(largest, std::fabs(w[c]));
    // Signs and ratios survive the division: 2, -4, 0 becomes 0.5, -1, 0. A row of zeros is left
    // alone, as 0 / 0 would fill it with NaN.
    if (largest > 0.0) {
      for (std::size_t c = 0; c < width; ++c) w[c] /= largest;
    }
  }
  return weights;
}

std::expected<std::uint64_t, Errors> incomplete_rows(const AmputeParams& params, double missing_rate,
                                                     std::size_t rows) {
  if (!(missing_rate > 0.0)) return 0;  // NaN, negative, 0
  double row_rate = missing_rate;
  if (params.by_cells) {
    double sum = 0.0;
    for (const double f : params.freqs) sum += f;
    double cells_per_row = 0.0;  // sum_j f_j m_j, freqs normalised
    // Example: patterns blanking 1 and 3 of 4 columns with freqs 0.5 each lose 2 cells per row on
    // average. A cell rate of 0.2 then needs a row share of 0.2 x 4 / 2 = 0.4, while 0.6 would
    // need 1.2 and is refused, the most possible being 0.5.
    for (std::size_t j = 0; j < params.patterns(); ++j) {
      std::size_t blanked = 0;
      for (std::size_t c = 0; c < params.width; ++c) blanked += params.blanks(j, c);
      cells_per_row += params.freqs[j] / sum * static_cast<double>(blanked);
    }
    row_rate = missing_rate * static_cast<double>(params.width) / cells_per_row;
    if (!(row_rate <= 1.0)) {
      const double most = cells_per_row / static_cast<double>(params.width);
      return std::unexpected(Errors::message(
          "missing_rate " + text(missing_rate) + " of the cells cannot be met with by=\"cells\": with these "
          "patterns and freqs an incomplete row loses " + text(cells_per_row) + " of " +
          std::to_string(params.width) + " cells on average, so at most " + text(most) +
          " of the cells can be blanked"));
    }
  }
  const std::uint64_t k = target_count(row_rate, rows, 1);
  // A rate by rows is not compared with 1 above, so one that asks for too many rows is caught
  // here. row_targets needs K <= rows to keep each target within its group.
  if (k > rows) {
    return std::unexpected(Errors::message("missing_rate asks for " + std::to_string(k) +
                                           " incomplete rows, but the table has only " + std::to_string(rows) +
                                           " rows"));
  }
  return k;
}

// Each group gets the floor of its share, then the rows left over go one each to the largest
// remainders. For 10 rows and freqs 0.25, 0.25, 0.5 the floors are 2, 2, 5; the one row left goes
// to the first of the tied patterns, giving 3, 2, 5.
std::vector<std::uint64_t> group_sizes(std::span<const double> freqs, std::uint64_t rows) {
  double sum = 0.0;
  for (const double f : freqs) sum += f;
  std::vector<std::uint64_t> sizes(freqs.size(), 0);
  std::vector<double> remainders(freqs.size(), 0.0);
  std::uint64_t given = 0;
  for (std::size_t j = 0; j < freqs.size(); ++j) {
    const double share = static_cast<double>(rows) * (freqs[j] / sum);
    const double whole = std::floor(share);
    sizes[j] = static_cast<std::uint64_t>(whole);
    remainders[j] = share - whole;
    given += sizes[j];
  }
  // The first test keeps the unsigned subtraction from wrapping; the second keeps order[i] below
  // in range. Rounding in the floating-point shares is why the total is verified at all.
  if (given > rows || rows - given > freqs.size()) fail("Ampute: the group sizes do not add up to the rows");
  std::vector<std::size_t> order(freqs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability is what settles ties: equal remainders stay in pattern order, so the lower pattern
  // is served first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  for (std::uint64_t i = 0; i < rows - given; ++i) ++sizes[order[i]];
  return sizes;
}

// Same method as group_sizes but in integers. K = 5 over sizes 3, 3, 4 gives floors 1, 1, 2 and
// remainders 5, 5, 0, so the one row left makes 2, 1, 2. With K <= rows no target exceeds its
// group: a target is raised only when its remainder is non-zero, which means its exact share was
// below the group size.
std::vector<std::uint64_t> row_targets(std::uint64_t incomplete, std::span<const std::uint64_t> sizes) {
  std::uint64_t rows = 0;
  for (const std::uint64_t n : sizes) rows += n;
  std::vector<std::uint64_t> targets(sizes.size(), 0);
  if (rows == 0) return targets;
  std::vector<std::uint64_t> remainders(sizes.size(), 0);
  std::uint64_t given = 0;
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    // The product of two 64-bit counts may need up to 128 bits; the quotient fits in 64 again
    // because a size is at most rows.
    const unsigned __int128 product = static_cast<unsigned __int128>(incomplete) * sizes[j];
    targets[j] = static_cast<std::uint64_t>(product / rows);
    remainders[j] = static_cast<std::uint64_t>(product % rows);
    given += targets[j];
  }
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  if (incomplete - given > sizes.size()) fail("Ampute: the row targets do not add up");
  for (std::uint64_t i = 0; i < incomplete - given; ++i) ++targets[order[i]];
  return targets;
}

// check sees no table, so a mismatch with the table's width needs its own message.
Errors width_error(std::size_t width, std::size_t targets) {
  return Errors::message("patterns have " + std::to_string(width) + " columns but the table has " +
                         std::to_string(targets));
}

Errors infinite_value(std::size_t target) {
  return Errors::message("column " + std::to_string(target) +
                         " holds an infinite value: the scores of a MAR or MNAR pattern that weighs it "
                         "need finite values (give it weight 0, or replace the value)");
}

Errors too_large(std::size_t target) {
  return Errors::message("the values of column " + std::to_string(target) +
                         " are too large to standardise: their mean or spread overflows");
}

// Needs 0 < k < e, otherwise a logarithm below has no finite value. With k = 2, e = 8 the logit is
// ln 2 - ln 6 = -1.0986; for g from -1 to 2 the bracket is [-3.0986, -0.0986]. At the low end
// every p is at most k / e, at the high end at least k / e, so the root lies between.
ShiftSearch::ShiftSearch(std::uint64_t k, std::uint64_t e, double g_min, double g_max, double g_mean)
    : target_(static_cast<double>(k)) {
  const double logit = std::log(static_cast<double>(k)) - std::log(static_cast<double>(e - k));
  low_ = logit - g_max;
  high_ = logit - g_min;
  if (!(low_ < high_)) {  // a constant g: the shift is exact
    shift_ = logit - g_max;
    searching_ = false;
    last_width_ = 0.0;
    return;
  }
  // The start would be exact if every row had the mean g. The clamp covers a mean that rounding
  // pushed outside the range of g.
  shift_ = std::clamp(logit - g_mean, low_, high_);
  last_width_ = high_ - low_;
}

// The sum of p rises with the shift, so the sign of the miss tells which end of the bracket the
// current shift replaces. When the search stops, shift() remains the last value evaluated.
void ShiftSearch::step(double sum, double slope) {
  if (!searching_) return;
  ++evaluations_;
  const double miss = sum - target_;
  // The tolerance is relative: for k = 1000 the expected number of rows may be off by 1e-4.
  if (std::fabs(miss) <= 1e-7 * target_ || evaluations_ >= kMaxFitIterations) {
    searching_ = false;
    return;
  }
  (miss < 0.0 ? low_ : high_) = shift_;
  // The sum of p (1 - p) is the derivative of the sum of p in b. It can reach 0 when every p has
  // rounded to 0 or 1; the NaN then fails the comparisons below and forces bisection.
  const double newton = slope > 0.0 ? shift_ - miss / slope : std::numeric_limits<double>::quiet_NaN();
  double next;
  // Continuing the example from a shift of -1.5986 with sum 2.3 and slope 1.2: the miss of 0.3
  // gives a step of -0.25 to -1.8486, inside the bracket and below half the initial width of 3, so
  // it is taken. Otherwise the next shift would be the midpoint, -2.3486.
  if (newton > low_ && newton < high_ && std::fabs(newton - shift_) <= 0.5 * last_width_) {
    next = newton;
  } else {
    next = low_ + (high_ - low_) / 2.0;
  }
  // Records the step actually taken, by Newton or by bisection, as the measure for the next Newton
  // step.
  last_width_ = std::fabs(next - shift_);
  // Once the shift can no longer move in double precision, further evaluations would repeat the
  // same sum until the iteration limit.
  if (next == shift_ || !(low_ < high_)) {
    searching_ = false;
    return;
  }
  shift_ = next;
}

// The closing words are true only if the caller has given the pattern to every eligible row of the
// group.
std::string shortfall_warning(std::size_t pattern, std::uint64_t asked, std::uint64_t eligible) {
  return "Ampute: pattern " + std::to_string(pattern) + " was asked for " + std::to_string(asked) +
         " rows but only " + std::to_string(eligible) +
         " rows of its group have a present cell that it blanks; all of those got it";
}

}  // namespace gapforge::engine::ampute
