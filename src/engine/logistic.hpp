// Probabilistic holes of the imputation benchmarks: logistic MAR (fully observed columns drive the
// holes of the others), logistic MNAR (the same, then the driving columns are blanked at random),
// self-masked MNAR (each column drives its own holes) and quantile censoring (cells beyond a cut
// of their column). Every mechanism comes down to one model per column that receives holes: each
// cell that can be blanked (the "eligible" cells) has a score s, the column an intercept b, and
// the cell is blanked with probability sigmoid(s + b).
//
// What each step does, exactly (the fast pass in logistic.cpp and the literal one in
// reference/logistic.cpp follow it to the bit):
//
// Rates and counts. `rates` holds one rate per column of scope.targets. A column that receives
// holes at rate r expects r x rows new holes (cells missing before the call count for nothing and
// are never chosen); with `exact` it gets exactly ceil(r x rows). The count must not exceed the
// column's eligible cells (its present cells, or the cells beyond its cut): otherwise an error,
// returned before any draw.
//
// Standardization of a driving column: only present values count. The column is first mapped onto
// [-1, 1] by its range (y = (x - centre) / half, centre and half-range taken as min/2 + max/2 and
// max/2 - min/2, so that no magnitude overflows), then z = (y - mean) / sd with the mean and
// population standard deviation of the mapped present values; z is (x - mean(x)) / sd(x) up to
// rounding. Mean and sum of squared deviations are gathered per block of kStatRows rows (two passes
// over the block) and merged in block order (Chan et al.), so the figures never depend on the
// number of workers. A missing value counts as the column's mean (z = 0). A column with fewer than
// two distinct present values, or whose deviations vanish, is flat: its z is 0 on every row. A
// driving column must be finite: an infinite present value is an error (before any draw).
//
// Score of a row for a column with drivers d_1..d_m and weights w_1..w_m: raw = sum_i w_i' z_i in
// driver order, with w' = w / max|w| (the scaling below makes the weights' common scale
// irrelevant, and this keeps every sum finite). raw is scaled to unit population standard
// deviation over all rows (rows where the column itself is missing included), gathered like the
// driver statistics, and multiplied by `strength`: s = strength x raw / sd(raw). A score with zero
// spread (all weights 0, flat drivers, strength 0) is 0 on every row: the holes are then completely
// at random. Columns blanked at random and quantile columns have score 0 on every eligible cell.
//
// Intercept: the b whose expected count sum_{eligible} sigmoid(s + b) equals the column's count
// (rate x rows, or the exact count with `exact`), found by Newton steps kept inside a bracket that
// always holds the root: with rho = count / eligible, b lies in [logit(rho) - max s, logit(rho) -
// min s]; a step that would leave the bracket bisects it instead. The search stops when the
// expected count is within kFitTolerance x max(1, count) of the count, after a Newton step whose
// remainder is bounded below a tenth of that (|gap| before the step g, slope S, step g / S: the
// count then lies within e^|g/S| g^2 / (2 S) of the asked one, as each cell's p (1 - p) changes
// by at most the factor e^|g/S| over the step), when a step no longer moves b, or after kFitSteps
// steps, whichever comes first: it ends on every input. A count of 0 gives
// b = -inf (nothing blanked), a count equal to the eligible cells b = +inf (all blanked), scores
// with zero spread b = logit(rho) - s directly. On kSampleFrom rows or more the search starts from
// the intercept of every kSampleStep-th row (fitted the same way, to the count scaled to the
// sample), clamped into the bracket: the whole column then takes a step or two. While every |s|
// and |logit(rho)| is at most kScaledScores a step evaluates sigmoid(s + b) as
// 1 / (1 + exp(-s) exp(-b)) with exp(-s) computed once, by exp_score (a division per cell and
// step instead of an exponential).
//
// Draws, in the stream's order: first the choices of columns (drivers drawn, quantile columns
// drawn; `choose_columns` of common.hpp over the columns in play, then sorted), then the weights
// not given (standard normal, Gauss{0, 1}.sample, row by row of the drivers x targets matrix; for
// self-masking one per column), both on the calling thread, then for each column that receives
// holes, in the order of HolesInfo::columns, one 32-bit word per row, missing cells included (a
// column whose count is 0 draws nothing). The generator is counter-based: the fast pass has the
// pool make these words, each block of rows seeking to its own place in the stream, so that a
// word never depends on which thread makes it. The word w gives the uniform
// u = (w + 1/2) / 2^32, strictly inside (0, 1): probabilities are resolved to 2^-32, finer than any
// benchmark can see, at half the cost of a 64-bit draw.
//   exact = false: the cell is blanked when u < sigmoid(s + b): each eligible cell independently,
//   the expected count being the count.
//   exact = true: the cells are those with the `count` smallest keys logit(u) - s (ties to the
//   earlier row): Pareto order sampling (Rosen 1997), equivalently the largest s + e with e
//   standard logistic noise. It draws exactly `count` cells without replacement; each cell's
//   chance of being drawn is close to its probability sigmoid(s + b) (b fitted to the exact
//   count), the order of the probabilities is kept exactly (a higher probability is never a lower
//   chance) and equal probabilities give a uniform sample. b does not change the keys' order.
//
// In the keys and probabilities, s enters as exp(-s) while every |s| is at most kScaledScores
// (prepare_scores): the keys compared are then u / (1 - u) x exp(-s), in the same order as
// logit(u) - s.
//
// Exact counts in the fast pass: the count-th smallest key lies near the intercept (b, or e^b in
// the scaled form: the keys below it are the cells the expected-count rule would blank, about
// `count` of them give or take the square root of the fit's slope). The keys below a window of a
// few standard deviations around it are marked as they are drawn and those inside kept; the
// count-th key is then found among the kept ones. Where the window misses it (about once in 10^15
// columns) the column is drawn again and cut by a radix selection of all its keys. The same cells
// either way, those of the literal pass.
//
// Cost: the reads of the table (the ranges; the drivers' moments; the scores), the preparation and
// a Newton step or two per column (columns in parallel), and one parallel pass per column that
// draws and marks (a few more passes for a quantile column's cut). Working memory: 8 bytes per row
// for each column that receives holes (its scores, then its keys) plus, per worker, a block's
// words and keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// Logistic MAR and MNAR. Drivers: scope.drivers when given (any columns of the table; those among
// scope.targets receive no logistic holes), else max(1, floor(obs_share x T)) of the T columns of
// scope.targets, drawn; the other columns of scope.targets are the targets, each driven by every
// driver. `weights`: empty (drawn), or drivers x targets, row by row (driver-major).
struct LogisticParams {
  double obs_share = 0.3;
  std::vector<double> weights;
  std::size_t weight_rows = 0;  // the rows (drivers) the weights were given in; 0: not said
  double strength = 1.0;
  bool exact = false;
};

// Self-masking: every column of scope.targets drives its own holes; `weights` empty (drawn) or one
// per column of scope.targets. For one column only the sign of its weight matters.
struct SelfMaskParams {
  std::vector<double> weights;
  double strength = 1.0;
  bool exact = false;
};

// Which end of a column is censored: its top q, its bottom q, or q/2 at each end.
enum class Cut { Upper, Lower, Both };

// Quantile censoring. max(1, floor(share x T)) of the T columns of scope.targets are chosen (drawn
// unless all are). In a chosen column with p present cells the candidates are the m = ceil(q x p)
// cells ranked highest (Upper), lowest (Lower), or floor(m / 2) lowest and the rest highest
// (Both): cells ranked by value in IEEE total order, ties by row (the later row ranks higher, so
// ties at an upper cut go to the later rows, at a lower cut to the earlier ones). Each
// candidate is blanked with probability count / m, which is rate / q when nothing is missing and
// q x rows is whole. A rate above q is an error.
struct QuantileParams {
  double q = 0.25;
  Cut cut = Cut::Upper;
  double share = 1.0;
  bool exact = false;
};

// What a column that received holes was.
enum class HoleRole {
  Driven,      // logistic target of the drivers
  AtRandom,    // a driver of logistic MNAR, blanked completely at random
  SelfMasked,  // driven by its own values
  BeyondCut,   // quantile censoring
};

struct HoleColumnInfo {
  std::size_t column = 0;  // table position
  HoleRole role = HoleRole::Driven;
  std::vector<double> weights;  // Driven: one per driver (HolesInfo::drivers order); SelfMasked: one
  double intercept = 0.0;       // b; AtRandom and BeyondCut: logit of the cells' probability
  double low = 0.0, high = 0.0;  // BeyondCut: candidates lie at or below `low` / at or above `high` (NaN: no such end)
  std::uint64_t eligible = 0;    // cells that could be blanked
};

// What a call decided, for the caller's report.
struct HolesInfo {
  std::vector<std::size_t> drivers;      // table positions, increasing (logistic only)
  std::vector<HoleColumnInfo> columns;   // in draw order
  std::vector<std::uint64_t> present;    // per column of scope.targets: its cells present before the call
};

DropResult mark_logistic_mar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                             std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                             HolesInfo* info = nullptr);
DropResult mark_logistic_mnar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                              std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                              HolesInfo* info = nullptr);
DropResult mark_self_masked(const ColumnTable& table, const ColumnScope& scope, const SelfMaskParams& params,
                            std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                            HolesInfo* info = nullptr);
DropResult mark_quantile(const ColumnTable& table, const ColumnScope& scope, const QuantileParams& params,
                         std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                         HolesInfo* info = nullptr);

namespace reference {
DropResult mark_logistic_mar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                             std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                             HolesInfo* info = nullptr);
DropResult mark_logistic_mnar(const ColumnTable& table, const ColumnScope& scope, const LogisticParams& params,
                              std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                              HolesInfo* info = nullptr);
DropResult mark_self_masked(const ColumnTable& table, const ColumnScope& scope, const SelfMaskParams& params,
                            std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                            HolesInfo* info = nullptr);
DropResult mark_quantile(const ColumnTable& table, const ColumnScope& scope, const QuantileParams& params,
                         std::span<const double> rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                         HolesInfo* info = nullptr);
}  // namespace reference

// The pieces both passes share: the statistics' definitions, the fit, the draws' arithmetic and
// the plan (checks and the draws of columns and weights).
namespace logistic {

inline constexpr std::size_t kStatRows = std::size_t{1} << 14;  // rows per statistics block
inline constexpr int kFitSteps = 100;
inline constexpr double kFitTolerance = 1e-9;
inline constexpr double kScaledScores = 300.0;  // see prepare_scores
inline constexpr double kBracketMargin = 1e-12;  // relative widening of the fit's bracket
inline constexpr std::size_t kSampleFrom = std::size_t{1} << 15;  // the fit starts from a sample's fit
inline constexpr std::size_t kSampleStep = 16;                    // from this many rows

// A column's present values: how many, how many infinite, and the least and greatest finite ones.
struct Range {
  std::uint64_t present = 0;
  std::uint64_t infinite = 0;
  double min = 0.0, max = 0.0;  // meaningful when present > infinite
  void add(double x) noexcept;
  void merge(const Range& other) noexcept;
};

// Count, mean and sum of squared deviations of a block, and their merge in block order.
struct Moments {
  std::uint64_t n = 0;
  double mean = 0.0, m2 = 0.0;
  // Two passes over values[0..count) skipping NaN.
  static Moments of(const double* values, std::size_t count) noexcept;
  void merge(const Moments& other) noexcept;
  double sd() const noexcept;  // population; 0 without values
};

// z of a driving column (the header comment).
struct Standardizer {
  double centre = 0.0, half = 0.0, mean = 0.0, sd = 0.0;
  bool flat = true;
  double mapped(double x) const noexcept { return (x - centre) * (1.0 / half); }  // y, for the moments
  // Multiplications by the reciprocals: no division per cell, and no overflow (y lies in [-1, 1]).
  double z(double x) const noexcept { return flat || x != x ? 0.0 : (mapped(x) - mean) * (1.0 / sd); }
  static Standardizer of(const Range& range) noexcept;  // centre and half; flat when they say so
  void finish(const Moments& moments) noexcept;         // mean and sd of the mapped values
};

double sigmoid(double x) noexcept;
double logit(double p) noexcept;

// exp(x) of a scaled score, |x| <= kScaledScores: our own, so that a score's exponential has the
// same bits on every machine whatever its C library, and so that two of them are computed side
// by side. x = k ln 2 + r with k = round(x / ln 2) (ln 2 in two parts, k ln 2 exact), exp(r) by
// its Taylor polynomial to r^13 (|r| < 0.35: the rest is below 2^-56), then scaled by 2^k through
// the exponent's bits. Within 2 units in the last place of exp(x); only additions, products and
// integer steps on the bits, so every form (one number, or lanes of a vector) gives the same bits.
template <class T, class Bits>
[[gnu::always_inline]] inline T exp_of_score(T x) noexcept {
  constexpr double kLog2e = 0x1.71547652b82fep0;
  constexpr double kLn2High = 0x1.62e42fee00000p-1;  // 32 significant bits: k x kLn2High is exact
  constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
  const T shifted = x * kLog2e + kShift;
  const T k = shifted - kShift;
  const T r = (x - k * kLn2High) - k * kLn2Low;
  T p = T{} + 1.0 / 6227020800.0;  // 1/13! (in every lane)
  constexpr double kInverse[] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
                                 1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,      1.0 / 120.0,
                                 1.0 / 24.0,        1.0 / 6.0,        0.5,              1.0,
                                 1.0};
  for (const double c : kInverse) p = p * r + c;
  Bits bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  bits = (bits - std::int64_t{0x4338000000000000} + 1023) << 52;  // 2^k (0x4338... are kShift's bits)
  T scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}
inline double exp_score(double x) noexcept { return exp_of_score<double, std::int64_t>(x); }
// The uniform in (0, 1) of a 32-bit word: exact in a double, and so is 1 - u.
inline double uniform(std::uint32_t word) noexcept {
  return (static_cast<double>(word) + 0.5) * 0x1.0p-32;
}
// A column's scores as the fit and the draws use them. prepare_scores turns raw scores (NaN: the
// cell cannot be blanked) into s = factor x raw, or, when every |s| and |logit(count / eligible)| is
// at most kScaledScores (the "scaled" form, returned true), into e = exp(-s), with +inf for a cell
// that cannot be blanked. In the scaled form sigmoid(s + b) = 1 / (1 + e exp(-b)): a fit step costs
// a division per cell instead of an exponential, and no factor overflows before the product (whose
// overflow or underflow gives the limits 0 and 1).
bool prepare_scores(std::span<double> column, double factor, double count, std::uint64_t eligible);
inline bool eligible_cell(double cell, bool scaled) noexcept {
  return scaled ? cell != std::numeric_limits<double>::infinity() : cell == cell;
}
// The probability of a prepared cell; c = exp(-b).
inline double probability(double cell, bool scaled, double b, double c) noexcept {
  return scaled ? 1.0 / (1.0 + cell * c) : sigmoid(cell + b);
}
// The exact draw's key of a prepared cell with uniform u: logit(u) - s, or in the scaled form
// u / (1 - u) x e, its exponential (the same order, without a logarithm).
inline double pareto_key(double u, double cell, bool scaled) noexcept {
  return scaled ? u / (1.0 - u) * cell : std::log(u / (1.0 - u)) - cell;
}

// What the fit reads of a prepared column before its steps: the least and greatest eligible cells
// (met in row order, as std::min and std::max keep them) and, from kSampleFrom rows on, every
// kSampleStep-th cell for the warm start. A pass that prepares the column can gather it on the way.
struct ColumnSummary {
  double least = std::numeric_limits<double>::infinity();
  double greatest = -std::numeric_limits<double>::infinity();
  std::vector<double> sample;
};
ColumnSummary summarize(std::span<const double> column, bool scaled);

// Asks for the cache line kReadAhead bytes past `p`, ahead of a pass over a long column that
// reaches it later: on some machines the processor's own prefetching leaves such a pass waiting on
// memory. A hint only (past the column's end it does nothing), called once per line.
inline constexpr std::size_t kReadAhead = 2048;
inline void read_ahead(const void* p) noexcept {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kReadAhead));
}

// The intercept of a prepared column (the header comment); the second form takes the column's
// summary, made by whoever prepared it.
double fit_intercept(std::span<const double> column, bool scaled, double count, std::uint64_t eligible,
                     const Poll& poll);
// `slope`, when given, receives the derivative of the expected count in b near the intercept
// (its last evaluation; count x (1 - count / eligible) for scores without spread; 0 at the ends).
double fit_intercept(std::span<const double> column, bool scaled, double count, std::uint64_t eligible,
                     const ColumnSummary& summary, const Poll& poll, double* slope = nullptr);

// One column that receives holes.
struct Hole {
  std::size_t column = 0;  // table position
  std::size_t slot = 0;    // its index in scope.targets (its marks)
  HoleRole role = HoleRole::Driven;
  std::vector<double> weights;  // as given or drawn, one per term
  std::vector<std::size_t> terms;  // indices into Plan::drivers (Driven: all; SelfMasked: its own)
  double count = 0.0;            // the expected count, or the exact one
  std::uint64_t eligible = 0;
};

// What a call does once its checks passed and its columns and weights are drawn.
struct Plan {
  std::vector<std::size_t> drivers;  // table positions whose z the scores use
  std::vector<Hole> holes;           // in draw order
  double strength = 1.0;
  bool exact = false;
  Cut cut = Cut::Upper;  // quantile
  double q = 0.0;        // quantile: 0 for the logistic mechanisms
};

// The columns whose Range a plan needs: scope.targets and scope.drivers, merged, increasing.
std::vector<std::size_t> ranged_columns(const ColumnScope& scope);

// The plans: the checks (errors before any draw), then the draws of columns and weights.
// `ranges` holds the Range of each column of ranged_columns(scope), in that order.
std::expected<Plan, Errors> plan_logistic(const ColumnTable& table, const ColumnScope& scope,
                                          const LogisticParams& params, bool blank_drivers,
                                          std::span<const double> rates, std::span<const Range> ranges,
                                          SeededRng& rng);
std::expected<Plan, Errors> plan_self_masked(const ColumnTable& table, const ColumnScope& scope,
                                             const SelfMaskParams& params, std::span<const double> rates,
                                             std::span<const Range> ranges, SeededRng& rng);
std::expected<Plan, Errors> plan_quantile(const ColumnTable& table, const ColumnScope& scope,
                                          const QuantileParams& params, std::span<const double> rates,
                                          std::span<const Range> ranges, SeededRng& rng);

// The candidates of a quantile column with `present` present cells: how many at each end.
struct CutSizes {
  std::uint64_t low = 0, high = 0;
};
CutSizes cut_sizes(Cut cut, double q, std::uint64_t present) noexcept;

// Errors and checks shared by the entries (the scope and marks are the caller's contract:
// internal failures).
void check_call(const ColumnTable& table, const ColumnScope& scope, std::span<const double> rates,
                const Marks& marks);

// The info of a plan once the intercepts (and, for quantile, the cut values) are known.
HolesInfo info_of(const Plan& plan, std::span<const double> intercepts, std::span<const double> lows,
                  std::span<const double> highs);

// The present cells of each column of scope.targets, from the ranges of ranged_columns(scope).
std::vector<std::uint64_t> present_of(const ColumnScope& scope, std::span<const Range> ranges);

}  // namespace logistic
}  // namespace gapforge::engine
