// fix, remove and the small helpers both mechanisms share. fix costs one draw per row (one in
// total for BLOCK); remove one relaxed atomic store per listed cell, spread over the pool.
#include "engine/common.hpp"

#include <atomic>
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
