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

// The fit of a column from its keys (order_bits of its values, any order), their smallest and
// largest, and the centre position k.
Gauss fit_keys(std::span<const std::uint64_t> keys, std::uint64_t lowest, std::uint64_t highest,
               std::size_t k, double variance) {
  const std::size_t n = keys.size();
  std::uint64_t at_k = highest;    // sorted[k] when k < n
  std::uint64_t below_k = highest;  // sorted[k - 1] when 1 <= k
  if (k < n) {
    const Selected kth = select_kth(keys, k, lowest, highest);
    at_k = kth.value;
    if (k > 0) {
      if (kth.below < k) {
        below_k = at_k;  // sorted[k - 1] holds an equal key
      } else {
        below_k = 0;
        for (const std::uint64_t key : keys) {
          if (key < at_k) below_k = std::max(below_k, key);
        }
      }
    }
  }
  return fit_order_statistics(from_order_bits(lowest), from_order_bits(highest), from_order_bits(below_k),
                              from_order_bits(at_k), k, n, variance);
}

}  // namespace

double Gauss::sample(SeededRng& rng) const { return from(draw(rng)); }

Gauss::Uniforms Gauss::draw(SeededRng& rng) {
  double u1 = rng.next_f64();
  while (u1 < kSmallestU1) u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  return Uniforms{u1, u2};
}

double Gauss::from(Uniforms u) const {
  const double z = std::sqrt(-2.0 * std::log(u.u1)) * std::cos(kTwoPi * u.u2);
  return mean + sigma * z;
}

bool Gauss::can_give_nan() const noexcept {
  return std::isnan(mean) || std::isnan(sigma) || (std::isinf(mean) && std::isinf(sigma));
}

void transform(std::span<double> values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

std::vector<Gauss> get_distribution(const Matrix& table, double mean, double variance,
                                    const std::function<void()>& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<Gauss> distribution(cols, Gauss{0.0, 0.0});
  if (cols == 0) return distribution;
  // Every column has the same length, so the position is checked once, on the calling thread.
  const std::size_t k = centre_position(mean, rows);
  check_centre_position(k, rows);
  // Only four order statistics enter a fit (first, last, and the one or two around k), so each
  // column is selected by radix (O(rows)) rather than sorted; equal keys are bit-identical values,
  // so the fit is the one of the sorted column. The keys come from row-major reads of the table,
  // rows split over the pool.
  if (rows < kCellsPerTask) {
    // Small tables are fitted inline: waking the pool costs more than sorting a few values.
    parallel_for(cols, grain_for(rows), [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint64_t> keys(rows);
      for (std::size_t c = begin; c < end; ++c) {
        for (std::size_t r = 0; r < rows; ++r) keys[r] = order_bits(table(r, c));
        distribution[c] = fit_keys(keys, *std::min_element(keys.begin(), keys.end()),
                                   *std::max_element(keys.begin(), keys.end()), k, variance);
      }
    });
    return distribution;
  }
  // The keys are held for a batch of columns at a time (about a third of the table's columns, so
  // at most about 0.35 x the table's size meanwhile), each batch from one read of the table.
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  const std::size_t batch = std::max<std::size_t>(1, (cols * 7 + 19) / 20);
  std::vector<LargeVector<std::uint64_t>> keys(std::min(batch, cols));
  for (auto& column : keys) column.resize(rows);
  std::vector<std::uint64_t> lowest(chunks * batch), highest(chunks * batch);
  for (std::size_t from = 0; from < cols; from += batch) {
    const std::size_t width = std::min(batch, cols - from);
    std::fill(lowest.begin(), lowest.end(), ~std::uint64_t{0});
    std::fill(highest.begin(), highest.end(), 0);
    parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t chunk = first; chunk < last; ++chunk) {
        poll();
        const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
        const double* const data = table.data();
        std::uint64_t* const low = &lowest[chunk * batch];
        std::uint64_t* const high = &highest[chunk * batch];
        // 64 rows at a time, every column through them: the rows' cache lines stay in L1 (and the
        // rows two blocks ahead are asked for meanwhile).
        for (std::size_t base = lo; base < hi; base += 64) {
          const std::size_t end = std::min(hi, base + 64);
          if (base + 3 * 64 <= hi) prefetch_rows(table, base + 2 * 64, 64);
          for (std::size_t j = 0; j < width; ++j) {
            const std::size_t c = from + j;
            std::uint64_t* const out = keys[j].data();
            std::uint64_t l = low[j], h = high[j];
            for (std::size_t r = base; r < end; ++r) {
              const std::uint64_t key = order_bits(data[r * cols + c]);
              out[r] = key;
              l = std::min(l, key);
              h = std::max(h, key);
            }
            low[j] = l;
            high[j] = h;
          }
        }
      }
    });
    parallel_for(width, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        poll();
        std::uint64_t low = ~std::uint64_t{0}, high = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
          low = std::min(low, lowest[chunk * batch + j]);
          high = std::max(high, highest[chunk * batch + j]);
        }
        distribution[from + j] = fit_keys(keys[j], low, high, k, variance);
      }
    });
  }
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
