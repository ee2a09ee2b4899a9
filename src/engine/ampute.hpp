// Multivariate amputation: a table's rows are split at random into one candidate group per
// missingness pattern, and in each group a share of the rows, chosen with probabilities that are a
// logistic function of a weighted score of the row, lose the cells their pattern blanks.
//
// The procedure, with every choice it leaves open (the Python docstring says the same to users):
//   Scope. The patterns span the scope's targets (pattern column c is target c); scores read only
//     the targets. Drivers are not used.
//   Rows asked. by rows: K = ceil(rate x rows). by cells: the row share is
//     rate x T / sum_j f_j m_j (T targets, f_j the normalised freqs, m_j the cells pattern j
//     blanks), then K = ceil(share x rows); a share above 1 cannot be met (an error). A rate that is
//     NaN, negative or 0 asks for nothing and draws nothing; K above the rows is an error.
//   Groups. Sizes n_j = rows x f_j by largest remainders (ties: the lower pattern first). Labels
//     0..0 1..1 ... are shuffled (Fisher-Yates from the last row down, one draw_position(i + 1)
//     per row i >= 1), unless a single group holds every row (no draws).
//   Targets. K is split over the groups in proportion to their sizes, k_j = K x n_j / rows by
//     largest remainders (exact integers; ties: the lower pattern first), so k_j <= n_j.
//   Eligible rows. A candidate of group j is eligible when at least one cell that pattern j blanks
//     is present. Only eligible rows can receive the pattern; cells already missing are never
//     marked. When a group has fewer eligible rows than k_j, all of them get the pattern and the
//     call warns.
//   Standardisation. Each target that some MAR or MNAR pattern weighs (weight != 0) is centred on
//     the mean of its present cells and divided by their sample standard deviation (n - 1), both
//     taken by blocks of rows (Moments); z = (x - mean) x (1 / sd). A missing cell, and every cell
//     of a column with fewer than two present cells or a standard deviation of 0 (or one whose
//     reciprocal overflows), counts as 0 (the mean). An infinite value in
//     such a column is an error, as is a column whose mean or variance overflows.
//   Scores. s = sum_c w_jc z_rc over the targets with w_jc != 0, in target order; a pattern's
//     weights are first divided by their largest magnitude (the scores are standardised again
//     below, so this changes nothing but keeps the sums finite). Default weights: MAR 1 on the
//     columns the pattern keeps, MNAR 1 on the columns it blanks; given weights are used as given
//     whatever the mechanism; MCAR uses no score.
//   Shapes. The group's scores (eligible rows) are standardised again, t = (s - mean) x (1 / sd)
//     (sample sd; t = 0 when the group has fewer than two eligible rows or sd is 0). Then g = t
//     (right), -t (left), -|t| (mid), |t| (tail): a row's probability p = logistic(g + b) grows with
//     g, so every shape is monotone in g and one shift b serves all four. p is computed as
//     1 / (1 + e^-g e^-b) with g and b clipped to [-700, 700] (probability, decay).
//   Shift. b solves sum_eligible logistic(g + b) = k_j, inside the bracket
//     [logit(q) - max g, logit(q) - min g] (q = k_j / e_j), where the sum is below and above k_j.
//     Safeguarded Newton: a Newton step when it stays in the bracket and shrinks the step at least
//     by half, else the bracket's midpoint; stops when |sum - k_j| <= 1e-7 x k_j, the bracket no
//     longer shrinks, or after kMaxFitIterations evaluations. A constant g gives b = logit(q) - g
//     without iterating. Sums run in blocks of kSumBlock positions, the block sums added in order,
//     so that they do not depend on the number of workers.
//   Drawing. Groups with 0 < k_j < e_j draw one next_f64 u per eligible row (group after group,
//     rows in increasing order), after the shuffle. exact=False: the row gets the pattern when
//     u < p. exact=True: weighted sampling without replacement by exponential keys (Efraimidis and
//     Spirakis): E = -log1p(-u) is an exponential variable and the k_j rows with the smallest
//     E / p get the pattern, which equals drawing the rows one after another with probability
//     proportional to p among those left. Keys are compared as log E - log p, that is
//     log E + log1p(e^-g e^-b) (+inf where p is 0), ties by row. Groups with k_j = 0 or k_j = e_j draw nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/pool.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

enum class AmputeMechanism : std::uint8_t { Mcar, Mar, Mnar };
enum class AmputeShape : std::uint8_t { Right, Left, Mid, Tail };

// What a call is asked to do. `observed` is patterns x width, row-major, 1 where the pattern keeps
// the column and 0 where it blanks it; `weights` is empty (the defaults) or patterns x width.
// `mechanisms` and `shapes` hold one entry per pattern.
struct AmputeParams {
  std::size_t width = 0;
  std::vector<std::uint8_t> observed;
  std::vector<double> freqs;
  std::vector<double> weights;
  std::vector<AmputeMechanism> mechanisms;
  std::vector<AmputeShape> shapes;
  bool by_cells = false;
  bool exact = false;

  std::size_t patterns() const noexcept { return width == 0 ? 0 : observed.size() / width; }
  bool blanks(std::size_t pattern, std::size_t column) const noexcept {
    return observed[pattern * width + column] == 0;
  }
};

// What a call did, per pattern and per target.
struct AmputePatternInfo {
  std::uint64_t candidates = 0;  // rows in the pattern's group
  std::uint64_t eligible = 0;    // of those, rows with a present cell the pattern blanks
  std::uint64_t asked = 0;       // k: rows the pattern should get (exactly, or in expectation)
  std::uint64_t rows = 0;        // rows that got the pattern
  double shift = 0.0;            // b; -inf when no row was asked, +inf when every eligible row got it
};
struct AmputeInfo {
  std::uint64_t incomplete_rows_asked = 0;  // K
  std::vector<AmputePatternInfo> patterns;
  std::vector<std::uint64_t> cells;  // cells blanked per target
};

// The engine's entry: the fast pass. Parameters are checked first (ampute::check), then the rate
// and the table's values, all before any draw.
DropResult mark_ampute(const ColumnTable& table, const ColumnScope& scope, const AmputeParams& params,
                       double missing_rate, SeededRng& rng, CallContext& ctx, Marks& marks,
                       AmputeInfo* info = nullptr);

namespace reference {
// The literal pass: per-row loops, a sort per group.
DropResult mark_ampute(const ColumnTable& table, const ColumnScope& scope, const AmputeParams& params,
                       double missing_rate, SeededRng& rng, CallContext& ctx, Marks& marks,
                       AmputeInfo* info = nullptr);
}  // namespace reference

namespace ampute {

// |sum of freqs - 1| beyond this is an error; within it the freqs are divided by their sum.
inline constexpr double kFreqTolerance = 1e-6;
// A bound on the shift's evaluations per group.
inline constexpr int kMaxFitIterations = 100;
// Positions per block of every sum.
inline constexpr std::size_t kSumBlock = kRowsPerTask;

// The pattern matrix for `width` columns when none is given: pattern c blanks column c only.
std::vector<std::uint8_t> default_patterns(std::size_t width);

// The checks that need no table: patterns (0/1, none without a 0 or without a 1, no duplicate),
// freqs (length, finite, >= 0, summing to 1 within kFreqTolerance), weights (shape, finite),
// mechanisms and shapes (one per pattern). nullopt when all hold.
std::optional<Errors> check(const AmputeParams& params);

// The weights a pattern's scores use, divided by their largest magnitude (zeros when none is
// non-zero or the pattern is MCAR): patterns x width.
std::vector<double> score_weights(const AmputeParams& params);

// K, or the error for a rate that cannot be met.
std::expected<std::uint64_t, Errors> incomplete_rows(const AmputeParams& params, double missing_rate,
                                                     std::size_t rows);

// Largest remainders of rows x freqs / sum(freqs), ties to the lower pattern.
std::vector<std::uint64_t> group_sizes(std::span<const double> freqs, std::uint64_t rows);
// Largest remainders of K x sizes / rows in exact integers, ties to the lower pattern.
std::vector<std::uint64_t> row_targets(std::uint64_t incomplete, std::span<const std::uint64_t> sizes);

// Count, mean and sum of squared deviations about the mean of some values. A column's moments
// are taken by blocks of kRowBlock rows: a block sums its present values in row order, divides
// by their count, then sums the squares about that mean in row order; the blocks are merged in
// order by the pairwise update of Chan, Golub and LeVeque (merge), so that a block's second loop
// reads rows still in cache and the table is read once.
struct Moments {
  std::uint64_t count = 0;
  double mean = 0.0;
  double squares = 0.0;
  void merge(const Moments& block) noexcept {
    if (block.count == 0) return;
    if (count == 0) {
      *this = block;
      return;
    }
    const double total = static_cast<double>(count + block.count);
    const double delta = block.mean - mean;
    mean += delta * (static_cast<double>(block.count) / total);
    squares += block.squares + delta * delta * (static_cast<double>(count) * static_cast<double>(block.count) / total);
    count += block.count;
  }
};
// Rows per block of the passes that read the table column after column (4096 rows of 20 doubles
// stay in a core's cache).
inline constexpr std::size_t kRowBlock = 4096;
// Whether a column with these moments and largest magnitude can be standardised with finite
// arithmetic: finite mean and squares, and |x - mean| <= largest + |mean| finite for every x.
inline bool standardizable(const Moments& m, double largest) noexcept {
  return std::isfinite(m.mean) && std::isfinite(m.squares) && std::isfinite(largest + std::fabs(m.mean));
}

// A standardisation: z = (x - mean) x scale for a present x, scale = 1 / sd; scale 0 when it
// cannot be taken (fewer than two values, no spread, or a spread so small that 1 / sd overflows),
// and then z = 0.
struct Standardized {
  double mean = 0.0;
  double scale = 0.0;
  double z(double x) const noexcept { return x == x ? (x - mean) * scale : 0.0; }
};
// From the count, the mean and the sum of squared deviations about it (sample sd, n - 1).
inline Standardized standardized(std::uint64_t count, double mean, double squares) noexcept {
  if (count < 2 || !(squares > 0.0)) return {mean, 0.0};
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(count - 1));
  return {mean, std::isfinite(scale) ? scale : 0.0};
}

// A row's score for a pattern: the sum of w x z over the targets in order whose score weight w is
// not 0 (z of a missing cell, or of a column without sd, is 0).

// The error for patterns whose width is not the scope's, for an infinite value in a column that
// scores use, and for a mean or variance that overflows.
Errors width_error(std::size_t width, std::size_t targets);
Errors infinite_value(std::size_t target);
Errors too_large(std::size_t target);

// A row's probability logistic(g + b) = 1 / (1 + e^-g e^-b), taken as probability(decay(g),
// decay(b)): each row's e^-g is computed once, and each evaluation of a shift costs one product and
// one division per row. decay clips its argument to [-700, 700], so that e^-x is finite and above
// 0; the product may still overflow (p = 0) or underflow (p = 1), never giving NaN.
inline double decay(double x) noexcept { return std::exp(-std::clamp(x, -700.0, 700.0)); }
inline double probability(double row_decay, double shift_decay) noexcept {
  return 1.0 / (1.0 + row_decay * shift_decay);
}
// g of a standardised score for a shape.
inline double shaped(AmputeShape shape, double t) noexcept {
  switch (shape) {
    case AmputeShape::Right: return t;
    case AmputeShape::Left: return -t;
    case AmputeShape::Mid: return -std::fabs(t);
    case AmputeShape::Tail: return std::fabs(t);
  }
  return t;
}
// The exact-mode key of a row: log E - log p with E = -log1p(-u) and -log p = log1p(e^-g e^-b);
// smaller keys are taken first.
// A row whose p is 0 gets +inf, whatever its u (whose E may be 0).
inline double sampling_key(double u, double row_decay, double shift_decay) noexcept {
  const double minus_log_p = std::log1p(row_decay * shift_decay);
  if (std::isinf(minus_log_p)) return minus_log_p;
  return std::log(-std::log1p(-u)) + minus_log_p;
}

// The safeguarded Newton search of one group's shift (see the file comment). The caller evaluates
// sum and slope at `shift` while `searching`, and hands them to `step`.
class ShiftSearch {
 public:
  // A group with e eligible rows of which k (0 < k < e) are asked, g between g_min and g_max,
  // mean g `g_mean`.
  ShiftSearch(std::uint64_t k, std::uint64_t e, double g_min, double g_max, double g_mean);
  double shift() const noexcept { return shift_; }
  bool searching() const noexcept { return searching_; }
  // The sum of p and of p (1 - p) over the group at shift().
  void step(double sum, double slope);

 private:
  double target_;
  double low_, high_;
  double shift_;
  double last_width_;
  int evaluations_ = 0;
  bool searching_ = true;
};

// Sums over [0, n) in blocks of kSumBlock, each block in order, the block sums added in order.
template <class Term>
double blocked_sum(std::size_t n, Term term) {
  double total = 0.0;
  for (std::size_t first = 0; first < n; first += kSumBlock) {
    const std::size_t last = std::min(n, first + kSumBlock);
    double block = 0.0;
    for (std::size_t i = first; i < last; ++i) block += term(i);
    total += block;
  }
  return total;
}

// The text of the warning for a group with fewer eligible rows than asked (pattern numbered from 0).
std::string shortfall_warning(std::size_t pattern, std::uint64_t asked, std::uint64_t eligible);

}  // namespace ampute

}  // namespace gapforge::engine
