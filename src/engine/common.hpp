// What MAR and MNAR share: cells, the total order of doubles and the three comparators, the
// selection rule, count conversions, fix (the protected cells) and remove (the NaN writes).
// Everything here is O(1) per value except fix (one draw per row) and remove (one store per cell).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "engine/context.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// A table position, row first.
struct Cell {
  std::size_t row;
  std::size_t col;
  bool operator==(const Cell&) const = default;
};

// The quiet NaN every blanked cell receives, bit for bit.
inline constexpr std::uint64_t kMissingBits = 0x7FF8000000000000ULL;
inline double missing_value() noexcept { return std::bit_cast<double>(kMissingBits); }

// IEEE 754 totalOrder as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Every comparison of table values goes through it, so -0 and +0 are distinct and NaNs have a
// place; never compile with -ffast-math.
inline std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

enum class Ordering { Less, Equal, Greater };

inline Ordering order_keys(std::int64_t lhs, std::int64_t rhs) noexcept {
  if (lhs < rhs) return Ordering::Less;
  if (rhs < lhs) return Ordering::Greater;
  return Ordering::Equal;
}

// A comparator answers Greater when the candidate b should replace the current best a (given
// the sample t). They are plain functions so that workers can call them freely.
using Comparator = Ordering (*)(double best, double candidate, double sample);

// MAX: Greater exactly when best < candidate.
inline Ordering larger_value(double a, double b, double /*t*/) noexcept {
  return order_keys(total_order_key(b), total_order_key(a));
}

// MIN: Greater exactly when candidate < best.
inline Ordering smaller_value(double a, double b, double /*t*/) noexcept {
  return order_keys(total_order_key(a), total_order_key(b));
}

// GM's distance of a value to the sample: the product of the rounded difference with itself (not
// std::pow), which fixes its rounding. Every GM ranking forms it here, so that every tie and
// every rounding is the comparator's.
inline double squared_distance(double value, double sample) noexcept {
  return (value - sample) * (value - sample);
}

// GM: Greater exactly when (b - t)^2 < (a - t)^2 in the total order.
inline Ordering nearest_to_sample(double a, double b, double t) noexcept {
  return order_keys(total_order_key(squared_distance(a, t)), total_order_key(squared_distance(b, t)));
}

// The comparator of a value-driven mode; BLOCK and BLOB have none (nullopt).
std::optional<Comparator> comparator_for(const Mode& mode) noexcept;

// The selection rule: visit rows 0..rows-1 in order; the first candidate is the best and a later
// candidate replaces it only when compare(best value, its value, sample) is Greater, so ties keep
// the earliest row. Returns the best row, or nullopt when no row is a candidate.
template <class IsCandidate, class ValueAt>
std::optional<std::size_t> select_row(std::size_t rows, IsCandidate is_candidate, ValueAt value_at,
                                      Comparator compare, double sample) {
  std::optional<std::size_t> best;
  double best_value = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (!is_candidate(r)) continue;
    const double value = value_at(r);
    if (!best || compare(best_value, value, sample) == Ordering::Greater) {
      best = r;
      best_value = value;
    }
  }
  return best;
}

// A double turned into a count: truncation toward zero, with negative values and NaN giving 0 and
// values beyond the 64-bit range giving the largest count. Callers round (ceil, floor) first
// where they want another rounding.
inline std::uint64_t saturating_count(double x) noexcept {
  if (!(x >= 1.0)) return 0;  // NaN, negatives and (-1, 1) all truncate to 0
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The rate warning's ceiling, W - W / cols in this order of operations (not W * (1 - 1/cols):
// the two round differently and the printed value is part of the warning).
inline double max_missing_rate(double max_missing_per_column, std::size_t cols) noexcept {
  return max_missing_per_column - max_missing_per_column / static_cast<double>(cols);
}

// The text of the warning issued when the asked rate exceeds max_missing_rate (both mechanisms
// say "MAR").
std::string rate_warning(double maximum);

// The rate a call works with: the asked rate, capped at max_missing_rate after the rate warning
// when it exceeds it (a NaN rate never does). Both mechanisms start here.
double effective_rate(double missing_rate, double max_missing_per_column, std::size_t cols,
                      CallContext& ctx);

// ceil(rate * (rows * cols)): the product is taken in integers, then converted.
std::uint64_t target_count(double rate, std::size_t rows, std::size_t cols) noexcept;

// The most cells a rate capped at max_missing_rate may ask for: ceil(W * rows * (cols - 1)), the
// cap times the cell count worked out exactly from the double W. The cap itself is rounded
// (1 - 1/3 is 0.6666666666666667), and its rounded product with the cell count can land just
// above a whole number that the exact product does not pass (6.000000000000001 for 3 x 3 at
// W = 1), which would ask for one cell more than the cap allows. 0 without columns.
std::uint64_t capped_count(double max_missing_per_column, std::size_t rows, std::size_t cols) noexcept;

// The rate a call works with and the number of cells it blanks.
struct CallTarget {
  double rate;
  std::uint64_t count;
};

// effective_rate and target_count of it; when the rate was capped, the count is at most
// capped_count, so a request above the cap gets exactly what the cap allows. Every other count is
// target_count's.
CallTarget call_target(double missing_rate, double max_missing_per_column, std::size_t rows,
                       std::size_t cols, CallContext& ctx);

// fix: draws the protected cells, one protected column per row, which no pass may blank. `shape`
// must hold at least [rows, cols]. BLOCK draws one column for every row (one draw in total); the
// other modes draw one column per row, in row order.
std::vector<std::size_t> fix(std::span<const std::size_t> shape, SeededRng& rng, const Mode& mode);

// The columns of one MNAR pass by value, into `slots`: all columns in order, drawing nothing, when
// need >= cols; else `need` distinct columns by reservoir sampling, in slot order (not sorted):
// slots start as 0..need-1, then each later column c replaces slot k when the draw k from 0..c
// lands inside. Both engines choose with this, so they draw alike.
void choose_columns(std::uint64_t need, std::size_t cols, SeededRng& rng,
                    std::vector<std::size_t>& slots);

// Writes the quiet NaN into every listed cell, in parallel, and returns the length of the list
// (repeats and cells already missing count). Repeated cells are safe: every write is a relaxed
// atomic store of the same value.
std::size_t remove(Matrix& table, std::span<const Cell> cells);

}  // namespace gapforge::engine
