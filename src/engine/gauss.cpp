// Gaussian fits and draws. A fit copies each column once and selects the few order statistics it
// needs (O(rows), radix selection), columns spread over the pool; sampling is O(1) per value and
// allocates only the result list.
#include "engine/gauss.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/common.hpp"
#include "engine/large_buffer.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Keeps ln(u1) finite. The grid step of u1 is 2^-53 > 1e-17, so this rejects exactly u1 = 0.
constexpr double kSmallestU1 = 1e-17;

// The centre position inside a sorted column of n values: floor(mean * n), saturated.
std::size_t centre_position(double mean, std::size_t n) {
  return saturating_count(std::floor(mean * static_cast<double>(n)));
}

// An even column averages the two values around the position, an odd one takes the value at it.
// The position must lie inside the column, except that an even column accepts k = n (it then
// averages the last value with itself, so a fraction of 1.0 gives the maximum).
void check_centre_position(std::size_t k, std::size_t n) {
  const bool averaged = n % 2 == 0 && k >= 1;
  const bool inside = averaged ? k - 1 < n : k < n;
  if (!inside) {
    fail("index out of range: centre position " + std::to_string(k) + " of a column of " +
         std::to_string(n) + " rows");
  }
}

// The fit from the order statistics of a column of n values: first and last, and sorted[k - 1]
// and sorted[k] where they exist. An odd column (or k = 0) takes sorted[k]; an even one averages
// the two around the position, with sorted[k] replaced by sorted[k - 1] when k = n.
Gauss fit_order_statistics(double first, double last, double below_k, double at_k, std::size_t k,
                           std::size_t n, double variance) {
  double centre;
  if (n % 2 == 1 || k == 0) {
    centre = at_k;
  } else {
    const double upper = k == n ? below_k : at_k;
    centre = (below_k + upper) * 0.5;
  }
  return Gauss{centre, variance * (last - first)};
}

}  // namespace

double Gauss::sample(SeededRng& rng) const {
  double u1 = rng.next_f64();
  while (u1 < kSmallestU1) u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
  return mean + sigma * z;
}

void Gauss::skip(SeededRng& rng) {
  double u1 = rng.next_f64();
  while (u1 < kSmallestU1) u1 = rng.next_f64();
  (void)rng.next_u64();
}

bool Gauss::can_give_nan() const noexcept {
  return std::isnan(mean) || std::isnan(sigma) || (std::isinf(mean) && std::isinf(sigma));
}

void transform(std::span<double> values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

std::vector<Gauss> get_distribution(const Matrix& table, double mean, double variance) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<Gauss> distribution(cols, Gauss{0.0, 0.0});
  if (cols == 0) return distribution;
  // Every column has the same length, so the position is checked once, on the calling thread.
  const std::size_t k = centre_position(mean, rows);
  check_centre_position(k, rows);
  // Small tables are fitted inline: waking the pool costs more than sorting a few values.
  constexpr std::size_t kValuesPerTask = 1 << 16;
  const std::size_t grain =
      std::max<std::size_t>(1, kValuesPerTask / std::max<std::size_t>(rows, 1));
  // Only four order statistics enter a fit (first, last, and the one or two around k), so each
  // column is selected by radix (O(rows)) rather than sorted; equal keys are bit-identical values,
  // so the fit is the one of the sorted column. A task takes a few columns and reads them in
  // blocks of rows, so that one read of a row's cache lines serves all of them.
  // At least two tasks per thread, at most 8 columns (8 bytes per value each) per task.
  constexpr std::size_t kBlockRows = 1024;
  const std::size_t tasks = 2 * pool_threads();
  const std::size_t group = std::max(grain, std::clamp<std::size_t>((cols + tasks - 1) / tasks, 1, 8));
  parallel_for(cols, group, [&](std::size_t begin, std::size_t end) {
    std::vector<LargeVector<std::uint64_t>> keys(end - begin);
    for (auto& column : keys) column.reserve(rows);
    for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
      const std::size_t hi = std::min(rows, lo + kBlockRows);
      for (std::size_t c = begin; c < end; ++c) {
        for (std::size_t r = lo; r < hi; ++r) keys[c - begin].push_back(order_bits(table(r, c)));
      }
    }
    for (std::size_t c = begin; c < end; ++c) {
      LargeVector<std::uint64_t>& column = keys[c - begin];
      const auto [lowest, highest] = std::minmax_element(column.begin(), column.end());
      std::uint64_t at_k = *highest;    // sorted[k] when k < rows
      std::uint64_t below_k = *highest;  // sorted[k - 1] when 1 <= k
      if (k < rows) {
        const Selected kth = select_kth(column, k);
        at_k = kth.value;
        if (k > 0) {
          if (kth.below < k) {
            below_k = at_k;  // sorted[k - 1] holds an equal key
          } else {
            below_k = 0;
            for (const std::uint64_t key : column) {
              if (key < at_k) below_k = std::max(below_k, key);
            }
          }
        }
      }
      distribution[c] = fit_order_statistics(from_order_bits(*lowest), from_order_bits(*highest),
                                             from_order_bits(below_k), from_order_bits(at_k), k, rows,
                                             variance);
      column = {};
    }
  });
  return distribution;
}

std::vector<double> get_samples(const std::optional<std::vector<Gauss>>& distribution,
                                std::span<const std::size_t> indices, SeededRng& rng) {
  std::vector<double> samples(indices.size(), 0.0);
  if (!distribution) return samples;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= distribution->size()) {
      fail("index out of range: component " + std::to_string(indices[i]) +
           " of a distribution of " + std::to_string(distribution->size()) + " columns");
    }
    samples[i] = (*distribution)[indices[i]].sample(rng);
  }
  return samples;
}

}  // namespace gapforge::engine
