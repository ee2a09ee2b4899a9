// Gaussian fits and draws. A fit copies and sorts each column once (n log n), columns spread over
// the pool; sampling is O(1) per value and allocates only the result list.
#include "engine/gauss.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/common.hpp"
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

Gauss fit_sorted(std::span<const double> sorted, std::size_t k, double variance) {
  const std::size_t n = sorted.size();
  double centre;
  if (n % 2 == 1 || k == 0) {
    centre = sorted[k];
  } else {
    const double upper = k == n ? sorted[k - 1] : sorted[k];
    centre = (sorted[k - 1] + upper) * 0.5;
  }
  return Gauss{centre, variance * (sorted[n - 1] - sorted[0])};
}

}  // namespace

double Gauss::sample(SeededRng& rng) const {
  double u1 = rng.next_f64();
  while (u1 < kSmallestU1) u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
  return mean + sigma * z;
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
  parallel_for(cols, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> column(rows);
    for (std::size_t c = begin; c < end; ++c) {
      for (std::size_t r = 0; r < rows; ++r) column[r] = table(r, c);
      transform(column);
      distribution[c] = fit_sorted(column, k, variance);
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
