// MAR's drivers: for each target column, the column whose values decide which of its rows go
// missing. The column moments take one read of the table, columns split between the pool's threads;
// the products of every target with every candidate one more, in blocks of rows (each block in
// cache while every target of a thread's group goes through it), instead of one read per pair.
// Every sum adds in row order, so a coefficient is the same number however the work is split.
#include "engine/drivers.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>

#include "engine/errors.hpp"
#include "engine/pool.hpp"
#include "engine/test_seams.hpp"

namespace gapforge::engine {
namespace {

// Rows per block of the correlation sums: the block's rows stay in cache while each column's
// running sum moves through them in row order.
constexpr std::size_t kBlockRows = 256;

// Adds, for rows [lo, hi) in row order, the products of target t's deviations with each usable
// candidate's to that candidate's running sum (pearson_correlation's expression and order). Four
// candidates at a time: a sum waits on its own previous addition only, so four keep the adder busy.
void add_products(const Matrix& table, std::size_t t, std::span<const std::size_t> usable,
                  std::span<const ColumnMoments> moments, std::size_t lo, std::size_t hi, std::vector<double>& cov) {
  const double mt = moments[t].mean;
  std::size_t j = 0;
  for (; j + 4 <= usable.size(); j += 4) {
    const std::size_t c0 = usable[j], c1 = usable[j + 1], c2 = usable[j + 2], c3 = usable[j + 3];
    const double m0 = moments[c0].mean, m1 = moments[c1].mean, m2 = moments[c2].mean, m3 = moments[c3].mean;
    double s0 = cov[j], s1 = cov[j + 1], s2 = cov[j + 2], s3 = cov[j + 3];
    for (std::size_t r = lo; r < hi; ++r) {
      const double dt = table(r, t) - mt;
      s0 += dt * (table(r, c0) - m0);
      s1 += dt * (table(r, c1) - m1);
      s2 += dt * (table(r, c2) - m2);
      s3 += dt * (table(r, c3) - m3);
    }
    cov[j] = s0;
    cov[j + 1] = s1;
    cov[j + 2] = s2;
    cov[j + 3] = s3;
  }
  for (; j < usable.size(); ++j) {
    const std::size_t c = usable[j];
    const double mc = moments[c].mean;
    double s = cov[j];
    for (std::size_t r = lo; r < hi; ++r) s += (table(r, t) - mt) * (table(r, c) - mc);
    cov[j] = s;
  }
}

}  // namespace

std::vector<ColumnMoments> column_moments(const Matrix& table, const Poll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<ColumnMoments> moments(cols);
  const std::size_t share = (cols + pool_threads() - 1) / pool_threads();
  parallel_for(cols, share, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = end - begin;
    std::vector<double> sum(width, 0.0), first(width), sum_sq(width, 0.0);
    std::vector<char> has_nan(width, 0), constant(width, 1);
    for (std::size_t j = 0; j < width; ++j) first[j] = table(0, begin + j);
    // Each column's sums add in row order; columns go two at a time, so that two sums are under
    // way at once.
    for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
      if (lo % (16 * kBlockRows) == 0) poll();
      const std::size_t hi = std::min(rows, lo + kBlockRows);
      std::size_t j = 0;
      for (; j + 2 <= width; j += 2) {
        double s0 = sum[j], s1 = sum[j + 1];
        bool nan0 = has_nan[j], nan1 = has_nan[j + 1], same0 = constant[j], same1 = constant[j + 1];
        for (std::size_t r = lo; r < hi; ++r) {
          const double v0 = table(r, begin + j), v1 = table(r, begin + j + 1);
          nan0 |= std::isnan(v0);
          nan1 |= std::isnan(v1);
          same0 &= v0 == first[j];
          same1 &= v1 == first[j + 1];
          s0 += v0;
          s1 += v1;
        }
        sum[j] = s0;
        sum[j + 1] = s1;
        has_nan[j] = nan0;
        has_nan[j + 1] = nan1;
        constant[j] = same0;
        constant[j + 1] = same1;
      }
      for (; j < width; ++j) {
        double s = sum[j];
        bool nan = has_nan[j], same = constant[j];
        for (std::size_t r = lo; r < hi; ++r) {
          const double v = table(r, begin + j);
          nan |= std::isnan(v);
          same &= v == first[j];
          s += v;
        }
        sum[j] = s;
        has_nan[j] = nan;
        constant[j] = same;
      }
    }
    std::vector<double> mean(width);
    for (std::size_t j = 0; j < width; ++j) mean[j] = sum[j] / static_cast<double>(rows);
    for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
      if (lo % (16 * kBlockRows) == 0) poll();
      const std::size_t hi = std::min(rows, lo + kBlockRows);
      std::size_t j = 0;
      for (; j + 2 <= width; j += 2) {
        double s0 = sum_sq[j], s1 = sum_sq[j + 1];
        for (std::size_t r = lo; r < hi; ++r) {
          const double d0 = table(r, begin + j) - mean[j];
          const double d1 = table(r, begin + j + 1) - mean[j + 1];
          s0 += d0 * d0;
          s1 += d1 * d1;
        }
        sum_sq[j] = s0;
        sum_sq[j + 1] = s1;
      }
      for (; j < width; ++j) {
        double s = sum_sq[j];
        for (std::size_t r = lo; r < hi; ++r) {
          const double d = table(r, begin + j) - mean[j];
          s += d * d;
        }
        sum_sq[j] = s;
      }
    }
    for (std::size_t j = 0; j < width; ++j) {
      moments[begin + j] = ColumnMoments{mean[j], sum_sq[j], has_nan[j] || constant[j]};
    }
  });
  return moments;
}

double pearson_correlation(const Matrix& table, std::size_t a, std::size_t b) {
  const std::vector<ColumnMoments> moments = column_moments(table);
  const ColumnMoments& ma = moments[a];
  const ColumnMoments& mb = moments[b];
  if (ma.degenerate || mb.degenerate) return std::numeric_limits<double>::quiet_NaN();
  double cov = 0.0;
  for (std::size_t r = 0; r < table.rows(); ++r) cov += (table(r, a) - ma.mean) * (table(r, b) - mb.mean);
  return cov / (std::sqrt(ma.sum_sq) * std::sqrt(mb.sum_sq));
}

namespace {

// The drivers of `targets` among `candidates`: with `alone`, each target's as if it were the only
// target (it is not its own candidate); `fallback(i)` is target i's driver when no candidate has a
// non-zero, non-NaN coefficient with it. One read of the table for all targets: each pair's sum
// runs over the rows in order whatever the other pairs are, so the coefficients, and the choices,
// are those of separate calls.
std::vector<std::size_t> pick_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                      std::span<const std::size_t> candidates, const Poll& poll,
                                      const std::vector<ColumnMoments>* known, bool alone,
                                      const std::function<std::size_t(std::size_t)>& fallback) {
  if (table.rows() == 0 || table.cols() == 0) {
    fail("Failed to calculate pearson_correlation: EmptyInput");
  }
  const std::size_t rows = table.rows();
  const std::vector<ColumnMoments> read = known == nullptr ? column_moments(table, poll) : std::vector<ColumnMoments>{};
  const std::vector<ColumnMoments>& moments = known == nullptr ? read : *known;
  std::vector<std::size_t> usable;  // candidates whose coefficient can be a number, in order
  for (const std::size_t c : candidates) {
    if (!moments[c].degenerate) usable.push_back(c);
  }
  std::vector<std::size_t> drivers(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) drivers[i] = fallback(i);
  // Targets split into one group per thread; a group goes through the table once, block by block,
  // every target of the group through each block while its rows are in cache.
  const std::size_t groups = std::min(targets.size(), pool_threads());
  parallel_for(groups, 1, [&](std::size_t first_group, std::size_t end_group) {
    for (std::size_t g = first_group; g < end_group; ++g) {
      std::vector<std::size_t> mine;  // positions in `targets`
      for (std::size_t i = g * targets.size() / groups; i < (g + 1) * targets.size() / groups; ++i) {
        if (!moments[targets[i]].degenerate) mine.push_back(i);  // else every coefficient NaN: the fallback
      }
      std::vector<std::vector<double>> cov(mine.size(), std::vector<double>(usable.size(), 0.0));
      for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
        if (lo % (16 * kBlockRows) == 0) poll();
        const std::size_t hi = std::min(rows, lo + kBlockRows);
        for (std::size_t m = 0; m < mine.size(); ++m) add_products(table, targets[mine[m]], usable, moments, lo, hi, cov[m]);
      }
      for (std::size_t m = 0; m < mine.size(); ++m) {
        const std::size_t target = targets[mine[m]];
        const ColumnMoments& mt = moments[target];
        double best = 0.0;
        std::size_t driver = drivers[mine[m]];
        for (std::size_t j = 0; j < usable.size(); ++j) {
          if (alone && usable[j] == target) continue;
          const double coefficient = cov[m][j] / (std::sqrt(mt.sum_sq) * std::sqrt(moments[usable[j]].sum_sq));
          const double magnitude = std::abs(coefficient);
          if (magnitude > best) {  // strictly; a NaN never wins
            best = magnitude;
            driver = usable[j];
          }
        }
        drivers[mine[m]] = driver;
      }
    }
  });
  return drivers;
}

}  // namespace

std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates, const Poll& poll,
                                        const std::vector<ColumnMoments>* known, std::size_t fallback) {
  return pick_drivers(table, targets, candidates, poll, known, false, [&](std::size_t) { return fallback; });
}

std::vector<std::size_t> choose_drivers_alone(const Matrix& table, std::span<const std::size_t> targets,
                                              std::span<const std::size_t> candidates, const Poll& poll,
                                              const std::vector<ColumnMoments>* known, bool first_as_fallback) {
  const std::vector<ColumnMoments> read =
      known == nullptr && table.rows() > 0 ? column_moments(table, poll) : std::vector<ColumnMoments>{};
  if (known == nullptr && table.rows() > 0) known = &read;
  // Targets a read of the table at most: the sums of a read take targets x candidates doubles.
  constexpr std::size_t kTargetsPerRead = 256;
  std::vector<std::size_t> drivers;
  drivers.reserve(targets.size());
  for (std::size_t first = 0; first < targets.size(); first += kTargetsPerRead) {
    const std::span<const std::size_t> some = targets.subspan(first, std::min(kTargetsPerRead, targets.size() - first));
    const std::vector<std::size_t> picked =
        pick_drivers(table, some, candidates, poll, known, true, [&](std::size_t i) -> std::size_t {
          if (!first_as_fallback) return 0;
          for (const std::size_t c : candidates) {
            if (c != some[i]) return c;
          }
          fail("MAR: no driver lies outside the targets");
        });
    drivers.insert(drivers.end(), picked.begin(), picked.end());
  }
  return drivers;
}

}  // namespace gapforge::engine
