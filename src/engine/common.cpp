// fix, remove and the small helpers both mechanisms share. fix costs one draw per row (one in
// total for BLOCK); remove one relaxed atomic store per listed cell, spread over the pool.
#include "engine/common.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "engine/number_format.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {

std::optional<Comparator> comparator_for(const Mode& mode) noexcept {
  switch (mode.index()) {
    case 0: return &nearest_to_sample;  // GM
    case 1: return &larger_value;       // MAX
    case 2: return &smaller_value;      // MIN
    default: return std::nullopt;       // BLOCK, BLOB: patterns, not values
  }
}

std::string rate_warning(double maximum) {
  return "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: " +
         format_number(maximum);
}

double effective_rate(double missing_rate, double max_missing_per_column, std::size_t cols,
                      CallContext& ctx) {
  const double maximum = max_missing_rate(max_missing_per_column, cols);
  if (missing_rate > maximum) {
    ctx.warn(rate_warning(maximum));
    return maximum;
  }
  return missing_rate;
}

std::uint64_t target_count(double rate, std::size_t rows, std::size_t cols) noexcept {
  return saturating_count(std::ceil(rate * static_cast<double>(rows * cols)));
}

std::uint64_t capped_count(double max_missing_per_column, std::size_t rows, std::size_t cols) noexcept {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const double w = max_missing_per_column;
  if (cols == 0 || rows == 0 || !(w > 0.0)) return 0;  // NaN and negative shares allow nothing
  if (std::isinf(w)) return kMost;
  // w = significand * 2^exponent with an integer significand below 2^53; the product with
  // rows * (cols - 1) (below 2^64) fits 117 bits.
  int exponent = 0;
  const double fraction = std::frexp(w, &exponent);
  const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const unsigned __int128 cells = static_cast<unsigned __int128>(rows) * (cols - 1);
  const unsigned __int128 product = static_cast<unsigned __int128>(significand) * cells;
  if (product == 0) return 0;  // one column: the cap is 0
  if (exponent >= 0) {
    if (exponent >= 64 || product > (static_cast<unsigned __int128>(kMost) >> exponent)) return kMost;
    return static_cast<std::uint64_t>(product << exponent);
  }
  const int shift = -exponent;
  if (shift >= 128) return 1;  // a positive product below one cell
  const unsigned __int128 whole = product >> shift;
  const bool fraction_left = (whole << shift) != product;
  const unsigned __int128 rounded_up = whole + (fraction_left ? 1 : 0);
  return rounded_up > kMost ? kMost : static_cast<std::uint64_t>(rounded_up);
}

CallTarget call_target(double missing_rate, double max_missing_per_column, std::size_t rows,
                       std::size_t cols, CallContext& ctx) {
  const double rate = effective_rate(missing_rate, max_missing_per_column, cols, ctx);
  const std::uint64_t count = target_count(rate, rows, cols);
  const bool capped = missing_rate > max_missing_rate(max_missing_per_column, cols);
  if (!capped) return {rate, count};
  return {rate, std::min(count, capped_count(max_missing_per_column, rows, cols))};
}

std::vector<std::size_t> fix(std::span<const std::size_t> shape, SeededRng& rng, const Mode& mode) {
  if (shape.size() < 2) fail("fix() needs at least [rows, cols]");
  const std::size_t rows = shape[0];
  const std::size_t cols = shape[1];
  if (std::holds_alternative<Block>(mode)) {
    // One column stays whole; drawn even for a table without rows.
    const std::size_t col = rng.below_index(cols);
    return std::vector<std::size_t>(rows, col);
  }
  std::vector<std::size_t> protected_cols(rows);
  for (std::size_t r = 0; r < rows; ++r) protected_cols[r] = rng.below_index(cols);
  return protected_cols;
}

void choose_columns(std::uint64_t need, std::size_t cols, SeededRng& rng,
                    std::vector<std::size_t>& slots) {
  const std::size_t taken = need >= cols ? cols : static_cast<std::size_t>(need);
  slots.resize(taken);
  for (std::size_t i = 0; i < taken; ++i) slots[i] = i;
  for (std::size_t c = taken; c < cols; ++c) {
    const std::size_t k = rng.range_index(0, c);
    if (k < taken) slots[k] = c;
  }
}

std::size_t remove(Matrix& table, std::span<const Cell> cells) {
  if (cells.empty()) return 0;
  double* const data = table.data();
  const std::size_t cols = table.cols();
  const double nan = missing_value();
  // Small lists are written inline: waking the pool costs more than a few thousand stores.
  constexpr std::size_t kGrain = 4096;
  parallel_for(cells.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::atomic_ref<double>(data[cells[i].row * cols + cells[i].col])
          .store(nan, std::memory_order_relaxed);
    }
  });
  return cells.size();
}

}  // namespace gapforge::engine
