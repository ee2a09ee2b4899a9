// Gaussian fits (centre rule, spread, saturating position, failures; the selected fits against
// the literal sorted ones) and the draws: how many outputs each sample takes, that a skipped
// sample advances the generator as a drawn one, and that no distribution means zeros without
// draws.
#include "engine/gauss.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Flavor;
using test_tables::flavored_table;

Matrix column_of(const std::vector<double>& values) {
  Matrix table(values.size(), 1);
  for (std::size_t r = 0; r < values.size(); ++r) table(r, 0) = values[r];
  return table;
}

TEST(GetDistribution, CentreAndSpreadOfOneColumn) {
  const double nan = std::nan("");
  const struct {
    std::vector<double> column;
    double mean, variance;
    double centre, sigma;
  } cases[] = {
      {{3, 1, 2}, 0.5, 0.25, 2.0, 0.5},           // odd: the middle value
      {{4, 1, 3, 2}, 0.5, 1.0, 2.5, 3.0},         // even: average around k = 2
      {{4, 1, 3, 2}, 1.0, 0.0, 4.0, 0.0},         // k = n on an even column: the maximum
      {{4, 1, 3, 2}, 0.0, 0.0, 1.0, 0.0},         // k = 0: the minimum
      {{4, 1, 3, 2}, -3.0, 0.0, 1.0, 0.0},        // negative fraction saturates to 0
      {{4, 1, 3, 2}, nan, 0.0, 1.0, 0.0},         // so does NaN
      {{4, 1, 3, 2}, 0.3, 0.0, 1.5, 0.0},         // k = 1: (1 + 2) / 2
      {{5}, 0.5, 3.0, 5.0, 0.0},                  // a single row has no spread
      {{-0.0, 0.0, -1.0}, 0.5, 1.0, -0.0, 1.0},   // -0 sorts below +0
  };
  for (const auto& c : cases) {
    const auto distribution = get_distribution(column_of(c.column), c.mean, c.variance);
    ASSERT_EQ(distribution.size(), 1u);
    EXPECT_EQ(distribution[0].mean, c.centre) << c.mean;
    EXPECT_EQ(std::signbit(distribution[0].mean), std::signbit(c.centre)) << c.mean;
    EXPECT_EQ(distribution[0].sigma, c.sigma) << c.mean;
  }
}

TEST(GetDistribution, ColumnsAreFittedIndependentlyInOrder) {
  const Matrix table = test_tables::table_of({{1, 10, 5}, {2, 30, 5}, {3, 20, std::nan("")}});
  const auto distribution = get_distribution(table, 0.5, 1.0);
  ASSERT_EQ(distribution.size(), 3u);
  EXPECT_EQ(distribution[0].mean, 2.0);
  EXPECT_EQ(distribution[0].sigma, 2.0);
  EXPECT_EQ(distribution[1].mean, 20.0);
  EXPECT_EQ(distribution[1].sigma, 20.0);
  EXPECT_EQ(distribution[2].mean, 5.0);           // the NaN sorts last
  EXPECT_TRUE(std::isnan(distribution[2].sigma));  // and makes the range NaN
  EXPECT_TRUE(std::isnan(get_distribution(table, 0.5, 0.0)[2].sigma));  // even with factor 0
}

TEST(GetDistribution, CentreOutsideTheColumnFails) {
  const struct {
    std::size_t rows;
    double mean;
  } cases[] = {
      {0, 0.5},   // no rows at all
      {3, 1.0},   // odd column: k = n
      {4, 1.3},   // even column: k = 5 > n
      {3, 1e300},
  };
  for (const auto& c : cases) {
    const Matrix table = Matrix::zeros(c.rows, 2);
    try {
      get_distribution(table, c.mean, 0.0);
      ADD_FAILURE() << "no failure for " << c.rows << " rows, mean " << c.mean;
    } catch (const InternalFailure& e) {
      EXPECT_NE(std::string(e.what()).find("index out of range"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(get_distribution(Matrix::zeros(0, 0), 0.5, 0.0).empty());
}

TEST(GaussSample, BoxMullerCosineFromTwoOutputs) {
  SeededRng rng = SeededRng::from_seed(3);
  SeededRng copy = rng;
  const Gauss gauss{10.0, 2.0};
  const double value = gauss.sample(rng);
  const double u1 = copy.next_f64();
  ASSERT_GT(u1, 0.0);
  const double u2 = copy.next_f64();
  EXPECT_EQ(value, 10.0 + 2.0 * (std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2)));
  EXPECT_EQ(rng, copy);

  // sigma 0 gives the mean but still consumes the outputs
  EXPECT_EQ((Gauss{7.0, 0.0}.sample(rng)), 7.0);
  copy.next_u64();
  copy.next_u64();
  EXPECT_EQ(rng, copy);
}

TEST(GetSamples, OnePerIndexInOrder) {
  const std::vector<Gauss> components = {{0.0, 1.0}, {100.0, 0.0}};
  const std::optional<std::vector<Gauss>> distribution = components;
  SeededRng rng = SeededRng::from_seed(4);
  SeededRng expected = rng;
  const std::size_t indices[] = {1, 0, 0};
  const auto samples = get_samples(distribution, indices, rng);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], components[1].sample(expected));
  EXPECT_EQ(samples[1], components[0].sample(expected));
  EXPECT_EQ(samples[2], components[0].sample(expected));  // a repeated index draws again
  EXPECT_NE(samples[1], samples[2]);
  EXPECT_EQ(rng, expected);
}

TEST(GetSamples, WithoutDistributionZerosAndNoDraws) {
  SeededRng rng = SeededRng::from_seed(5);
  const SeededRng untouched = rng;
  const std::size_t indices[] = {7, 0, 99};
  EXPECT_EQ(get_samples(std::nullopt, indices, rng), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(rng, untouched);
}

TEST(GetSamples, IndexBeyondTheDistributionFails) {
  const std::optional<std::vector<Gauss>> distribution = std::vector<Gauss>{{0.0, 1.0}};
  SeededRng rng = SeededRng::from_seed(6);
  const std::size_t indices[] = {0, 1};
  EXPECT_THROW(get_samples(distribution, indices, rng), InternalFailure);
}

// Bit for bit, except that any NaN equals any NaN: a sum of two NaNs keeps one of their payloads,
// and which one depends on how the compiler orders the (commutative) operands. A NaN centre or
// spread only ever gives NaN samples, which fail the call whatever the payload.
bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The literal fit: sort the column, take the centre at floor(mean x n) and the range.
Gauss literal_fit(const Matrix& table, std::size_t c, double mean, double variance) {
  std::vector<double> column(table.rows());
  for (std::size_t r = 0; r < table.rows(); ++r) column[r] = table(r, c);
  transform(column);
  const std::size_t n = column.size();
  const std::size_t k = saturating_count(std::floor(mean * static_cast<double>(n)));
  double centre;
  if (n % 2 == 1 || k == 0) {
    centre = column[k];
  } else {
    centre = (column[k - 1] + (k == n ? column[k - 1] : column[k])) * 0.5;
  }
  return Gauss{centre, variance * (column[n - 1] - column[0])};
}

TEST(GetDistribution, SelectedGaussianFitsEqualTheSortedOnes) {
  const auto literal = literal_fit;
  const double means[] = {0.0, 0.5, 0.37, 0.999, 1.0, -1.0};
  std::uint64_t seed = 0;
  for (const Flavor& flavor : {Flavor{}, Flavor{.nan_share = 0.1, .odd_nans = true},
                               Flavor{.infinity_share = 0.2, .repeated = true}}) {
    for (const std::size_t rows : {1, 2, 3, 8, 9, 100, 101, 70000, 70001}) {
      const Matrix table = flavored_table(rows, 3, ++seed, flavor);
      for (const double mean : means) {
        const std::size_t k = saturating_count(std::floor(mean * static_cast<double>(rows)));
        if (rows % 2 == 1 ? k >= rows : k > rows) continue;  // an index failure, tested elsewhere
        const auto fitted = get_distribution(table, mean, 0.7);
        for (std::size_t c = 0; c < 3; ++c) {
          const Gauss expected = literal(table, c, mean, 0.7);
          EXPECT_TRUE(same_value(fitted[c].mean, expected.mean)) << rows << " rows, mean " << mean;
          EXPECT_TRUE(same_value(fitted[c].sigma, expected.sigma)) << rows << " rows, mean " << mean;
        }
      }
    }
  }
}

TEST(GetDistribution, TallColumnsWhoseOrderOrTiesMisleadASampleOfRows) {
  // Tall columns are fitted from the values near where a sample of rows puts the centre; these
  // columns put it elsewhere, or crowd it with ties, and must still fit as if sorted.
  for (const std::size_t rows : {70000, 200001}) {
    Matrix table(rows, 6);
    SeededRng rng = SeededRng::from_seed(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const double x = static_cast<double>(r);
      table(r, 0) = x;                                        // ascending
      table(r, 1) = -x;                                       // descending
      table(r, 2) = r % 12 == 0 || r % 13 == 0 ? -1e9 + x : x;  // every 12th and 13th row far below
      table(r, 3) = rng.below(10) < 6 ? 5.0 : rng.next_f64() * 10.0;  // ties fill the middle
      table(r, 4) = r % 2 == 0 ? x : -x;
      table(r, 5) = rng.below(3) == 0 ? std::nan("") : rng.next_f64();
    }
    for (const double mean : {0.0, 0.5, 0.3, 0.999, 1.0}) {
      const std::size_t k = saturating_count(std::floor(mean * static_cast<double>(rows)));
      if (rows % 2 == 1 ? k >= rows : k > rows) continue;  // an index failure, tested elsewhere
      const auto fitted = get_distribution(table, mean, 0.7);
      for (std::size_t c = 0; c < table.cols(); ++c) {
        const Gauss expected = literal_fit(table, c, mean, 0.7);
        EXPECT_TRUE(same_value(fitted[c].mean, expected.mean)) << rows << " rows, column " << c << ", mean " << mean;
        EXPECT_TRUE(same_value(fitted[c].sigma, expected.sigma)) << rows << " rows, column " << c << ", mean " << mean;
      }
    }
  }
}

TEST(GaussSample, SkippedSamplesAdvanceTheGeneratorAsDrawnOnes) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    SeededRng drawn = SeededRng::from_seed(seed);
    SeededRng skipped = drawn;
    for (int i = 0; i < 100; ++i) {
      (void)Gauss{1.0, 2.0}.sample(drawn);
      Gauss::skip(skipped);
    }
    EXPECT_TRUE(drawn == skipped) << "seed " << seed;
  }
}

}  // namespace
}  // namespace gapforge::engine
