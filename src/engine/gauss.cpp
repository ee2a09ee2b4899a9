// Gaussian fits and draws. A fit needs only a few order statistics of each column: a short column
// is copied and selected by radix, a tall one selected among the few values near its centre
// (one read of the table, rows spread over the pool); O(rows) either way. Sampling is O(1) per
// value and allocates only the result list.
#include "engine/gauss.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "engine/common.hpp"
#include "engine/large_buffer.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

constexpr double kTwoPi = 6.283185307179586;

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

// The fit from the order statistics of a column of n values, given as keys (order_bits): first and
// last, and sorted[k - 1] and sorted[k] where they exist. An odd column (or k = 0) takes
// sorted[k]; an even one averages the two around the position, with sorted[k] replaced by
// sorted[k - 1] when k = n.
Gauss fit_order_statistics(std::uint64_t first_key, std::uint64_t last_key, std::uint64_t below_k_key,
                           std::uint64_t at_k_key, std::size_t k, std::size_t n, double variance) {
  const double first = from_order_bits(first_key), last = from_order_bits(last_key);
  const double below_k = from_order_bits(below_k_key), at_k = from_order_bits(at_k_key);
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
  return fit_order_statistics(lowest, highest, below_k, at_k, k, n, variance);
}

// Tall tables: a column's centre lies, all but surely, in a narrow window of its values that an
// even spread of sample rows locates. One read of the table (rows split over the pool) then finds
// each column's extremes, counts its values below the window and keeps those inside it (a few
// percent); the centre is selected among the kept ones. Only where the window turns out to miss
// the centre (data whose order mimics the spread, or runs of ties wider than the window) is the
// column read again and selected whole.
constexpr std::size_t kSampleRows = std::size_t{1} << 14;
// Sample ranks on each side of the centre's expected rank: six standard deviations of a sample
// rank (at most sqrt(kSampleRows) / 2).
constexpr std::size_t kWindowMargin = 6 * 64 + 2;

struct Window {
  std::uint64_t lo = 0;                 // keys lo..hi are kept
  std::uint64_t hi = ~std::uint64_t{0};
  std::size_t cap = 0;                  // kept keys beyond this: the column is selected whole
};

std::vector<Window> place_windows(const Matrix& table, std::size_t k) {
  const std::size_t rows = table.rows(), cols = table.cols();
  const std::size_t samples = std::min(rows, kSampleRows);
  std::vector<Window> windows(cols);
  // The centre's rank among the samples, as a fraction of the column: k / rows.
  const auto rank = static_cast<std::size_t>(static_cast<double>(k) * static_cast<double>(samples) /
                                             static_cast<double>(rows));
  parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> sample(samples);
    for (std::size_t c = begin; c < end; ++c) {
      for (std::size_t i = 0; i < samples; ++i) sample[i] = order_bits(table(i * rows / samples, c));
      std::sort(sample.begin(), sample.end());
      Window& w = windows[c];
      if (rank > kWindowMargin) w.lo = sample[rank - kWindowMargin];
      if (rank + kWindowMargin + 1 < samples) w.hi = sample[rank + kWindowMargin + 1];
      w.cap = std::max<std::size_t>(std::size_t{1} << 16, rows / 8);
    }
  });
  return windows;
}

// The fit of column c from its keys, read again whole (the window missed its centre).
Gauss fit_whole_column(const Matrix& table, std::size_t c, std::uint64_t lowest, std::uint64_t highest,
                       std::size_t k, double variance, const Poll& poll) {
  LargeVector<std::uint64_t> keys(table.rows());
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (r % kChunkRows == 0) poll();
    keys[r] = order_bits(table(r, c));
  }
  return fit_keys(keys, lowest, highest, k, variance);
}

// What one read of the table tells about each column's window: per chunk of rows and column the
// extremes and the keys below the window; per column the keys inside it, in storage of the
// window's `cap` keys reserved up front (touched only as far as it fills), and how many there are
// (beyond `cap`, only counted).
struct WindowReads {
  std::size_t chunks = 0;
  std::vector<std::uint64_t> lowest, highest;
  std::vector<std::size_t> below;
  std::vector<LargeVector<std::uint64_t>> kept;
  std::vector<std::atomic<std::size_t>> kept_total;
};

void read_windows(const Matrix& table, std::span<const Window> windows, const Poll& poll,
                  WindowReads& reads) {
  const std::size_t rows = table.rows(), cols = table.cols();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  reads.chunks = chunks;
  reads.lowest.assign(chunks * cols, ~std::uint64_t{0});
  reads.highest.assign(chunks * cols, 0);
  reads.below.assign(chunks * cols, 0);
  reads.kept.resize(cols);
  for (std::size_t c = 0; c < cols; ++c) reads.kept[c].resize(windows[c].cap);
  reads.kept_total = std::vector<std::atomic<std::size_t>>(cols);
  parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::vector<std::uint64_t>> staged(cols);  // a chunk's kept keys
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      poll();
      const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
      const double* const data = table.data();
      // 64 rows at a time, every column through them (the rows two blocks ahead are asked for
      // meanwhile).
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t end = std::min(hi, base + 64);
        if (base + 3 * 64 <= hi) prefetch_rows(table, base + 2 * 64, 64);
        const std::size_t count = end - base;
        for (std::size_t c = 0; c < cols; ++c) {
          const std::size_t at = chunk * cols + c;
          const Window w = windows[c];
          std::uint64_t keys[64], hits[64];
          for (std::size_t i = 0; i < count; ++i) keys[i] = order_bits(data[(base + i) * cols + c]);
          std::uint64_t l = reads.lowest[at], h = reads.highest[at];
          std::size_t under = 0, found = 0;
          for (std::size_t i = 0; i < count; ++i) {
            l = std::min(l, keys[i]);
            h = std::max(h, keys[i]);
            under += keys[i] < w.lo;
          }
          for (std::size_t i = 0; i < count; ++i) {  // without a branch: few keys are kept
            hits[found] = keys[i];
            found += keys[i] - w.lo <= w.hi - w.lo;
          }
          reads.lowest[at] = l;
          reads.highest[at] = h;
          reads.below[at] += under;
          if (found > 0) staged[c].insert(staged[c].end(), hits, hits + found);
        }
      }
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t from = reads.kept_total[c].fetch_add(staged[c].size());
        if (from + staged[c].size() <= windows[c].cap) {
          std::copy(staged[c].begin(), staged[c].end(), reads.kept[c].begin() + static_cast<std::ptrdiff_t>(from));
        }
        staged[c].clear();
      }
    }
  });
}

void fit_tall_columns(const Matrix& table, std::size_t k, double variance, const Poll& poll,
                      std::vector<Gauss>& distribution) {
  const std::size_t rows = table.rows(), cols = table.cols();
  const std::vector<Window> windows = place_windows(table, k);
  WindowReads reads;
  read_windows(table, windows, poll, reads);
  const std::size_t chunks = reads.chunks;
  parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      poll();
      std::uint64_t low = ~std::uint64_t{0}, high = 0;
      std::size_t under = 0;
      for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        low = std::min(low, reads.lowest[chunk * cols + c]);
        high = std::max(high, reads.highest[chunk * cols + c]);
        under += reads.below[chunk * cols + c];
      }
      const std::size_t inside = reads.kept_total[c];
      LargeVector<std::uint64_t> window = std::move(reads.kept[c]);
      if (k >= rows) {  // no selection: the last value stands for both
        distribution[c] = fit_order_statistics(low, high, high, high, k, rows, variance);
        continue;
      }
      // Ranks k - 1 (when k > 0) and k must both fall among the kept keys, else the window missed.
      const std::size_t first_needed = k > 0 ? k - 1 : k;
      if (inside > windows[c].cap || under > first_needed || k >= under + inside) {
        window = {};
        distribution[c] = fit_whole_column(table, c, low, high, k, variance, poll);
        continue;
      }
      window.resize(inside);
      const auto nth = window.begin() + static_cast<std::ptrdiff_t>(k - under);
      std::nth_element(window.begin(), nth, window.end());
      const std::uint64_t at_k = *nth;
      const std::uint64_t below_k = k > 0 ? *std::max_element(window.begin(), nth) : at_k;
      distribution[c] = fit_order_statistics(low, high, below_k, at_k, k, rows, variance);
    }
  });
}

}  // namespace

double Gauss::sample(SeededRng& rng) const { return from(draw(rng)); }

Gauss::Uniforms Gauss::draw(SeededRng& rng) {
  double u1 = rng.next_f64();
  while (!keeps_u1(u1)) u1 = rng.next_f64();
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
                                    const Poll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<Gauss> distribution(cols, Gauss{0.0, 0.0});
  if (cols == 0) return distribution;
  // Every column has the same length, so the position is checked once, on the calling thread.
  const std::size_t k = centre_position(mean, rows);
  check_centre_position(k, rows);
  // Only four order statistics enter a fit (first, last, and the one or two around k), so each
  // column is selected rather than sorted; equal keys are bit-identical values, so the fit is the
  // one of the sorted column.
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
  fit_tall_columns(table, k, variance, poll, distribution);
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
