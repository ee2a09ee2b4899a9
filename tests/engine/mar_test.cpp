// MAR: the column permutation's batched draws, the Pearson drivers, the worked examples (MAX, MIN,
// GM on four rows), the rate warning, failures in their order, the iteration limit, and results
// that depend on the seed only.
#include "engine/call_setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/drivers.hpp"
#include "engine/gauss.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/test_seams.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::newly_missing;
using test_tables::table_of;

TEST(ColumnPermutation, FewerThanTwoColumnsDrawNothing) {
  SeededRng rng = SeededRng::from_seed(1);
  const SeededRng untouched = rng;
  EXPECT_TRUE(column_permutation(0, rng).empty());
  EXPECT_EQ(column_permutation(1, rng), std::vector<std::size_t>{0});
  EXPECT_EQ(rng, untouched);
}

TEST(ColumnPermutation, PacksChoicesIntoChunksBelowTwoToThe32) {
  // Positions 2..12 share one chunk (2 x 3 x ... x 12 = 479001600); 13..19 the next
  // (13 x ... x 19 = 253955520, x 20 would pass 2^32).
  const struct {
    std::size_t cols;
    std::vector<std::uint32_t> bounds;
  } cases[] = {
      {2, {479001600}}, {12, {479001600}}, {13, {479001600, 253955520}},
      {19, {479001600, 253955520}},
  };
  for (const auto& c : cases) {
    SeededRng rng = SeededRng::from_seed(c.cols);
    SeededRng expected = rng;
    const auto order = column_permutation(c.cols, rng);
    for (const auto bound : c.bounds) expected.below(bound);
    EXPECT_EQ(rng, expected) << c.cols << " columns";
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < c.cols; ++i) EXPECT_EQ(sorted[i], i);
  }
}

TEST(ColumnPermutation, TwoColumnsSwapOnAnOddChunk) {
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    SeededRng rng = SeededRng::from_seed(seed);
    SeededRng copy = rng;
    const auto order = column_permutation(2, rng);
    const bool swapped = copy.below(479001600) % 2 == 0;  // p = 0 swaps positions 1 and 0
    EXPECT_EQ(order, swapped ? (std::vector<std::size_t>{1, 0}) : (std::vector<std::size_t>{0, 1}));
  }
}

TEST(Pearson, CoefficientsAndDegenerateColumns) {
  const Matrix table = table_of({{1, 10, 5, 1}, {2, 40, 5, std::nan("")}, {3, 30, 5, 2}, {4, 20, 5, 3}});
  EXPECT_NEAR(pearson_correlation(table, 0, 1), 0.2, 1e-15);
  EXPECT_NEAR(pearson_correlation(table, 0, 0), 1.0, 1e-15);
  EXPECT_TRUE(std::isnan(pearson_correlation(table, 0, 2)));  // constant
  EXPECT_TRUE(std::isnan(pearson_correlation(table, 0, 3)));  // holds a NaN
  // Equal values whose mean rounds away from them (0.1 x 3 sums to 0.30000000000000004): the
  // tiny deviations must not make a coefficient.
  const Matrix rounded = table_of({{1, 0.1}, {2, 0.1}, {4, 0.1}});
  EXPECT_TRUE(std::isnan(pearson_correlation(rounded, 0, 1)));
}

TEST(ChooseDrivers, StrictlyLargestMagnitudeElseColumnZero) {
  // Column 1 = -column 0 (|r| = 1), column 2 = column 0 (|r| = 1, later: does not replace),
  // column 3 constant.
  const Matrix table = table_of({{1, -1, 1, 7}, {2, -2, 2, 7}, {4, -4, 4, 7}});
  const std::size_t targets[] = {0, 3};
  const std::size_t candidates[] = {1, 2};
  EXPECT_EQ(choose_drivers(table, targets, candidates), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(choose_drivers(table, targets, std::span<const std::size_t>{}), (std::vector<std::size_t>{0, 0}));
  try {
    choose_drivers(Matrix::zeros(0, 3), targets, candidates);
    ADD_FAILURE() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "Failed to calculate pearson_correlation: EmptyInput");
  }
}

// A = [1, 2, 3, 4], B = [10, 40, 30, 20]; rate 0.25 gives N = 2 cells in K = 1 target column.
struct FourRowCase {
  Mode mode;
  std::vector<Cell> if_a_is_target;
  std::vector<Cell> if_b_is_target;
};

TEST(DropMar, FourRowExample) {
  const FourRowCase cases[] = {
      {Max{}, {{1, 0}, {2, 0}}, {{2, 1}, {3, 1}}},
      {Min{}, {{0, 0}, {3, 0}}, {{0, 1}, {1, 1}}},
      // variance 0: the sample is the target's median (2.5 or 25), compared with driver values
      {Gm{0.5, 0.0}, {{0, 0}, {3, 0}}, {{2, 1}, {3, 1}}},
  };
  for (const auto& c : cases) {
    bool seen[2] = {false, false};
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
      const Matrix before = table_of({{1, 10}, {2, 40}, {3, 30}, {4, 20}});
      Matrix table = before.clone();
      SeededRng rng = SeededRng::from_seed(seed);
      SeededRng expected = rng;
      RecordingContext ctx;
      ASSERT_TRUE(reference::drop_mar(table, c.mode, 0.8, 0.25, rng, ctx));
      const std::size_t target = column_permutation(2, expected)[0];
      seen[target] = true;
      EXPECT_EQ(newly_missing(before, table), target == 0 ? c.if_a_is_target : c.if_b_is_target)
          << mode_name(c.mode) << " seed " << seed;
      if (std::holds_alternative<Gm>(c.mode)) {
        for (int pass = 0; pass < 2; ++pass) (void)Gauss{0, 0}.sample(expected);
      }
      EXPECT_EQ(rng, expected) << "draws: the permutation, then one sample per pass in GM";
      EXPECT_TRUE(ctx.warnings.empty());
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "both targets occur over the seeds";
  }
}

TEST(DropMar, GmSamplesEveryTargetEveryPass) {
  // C = 3, rate 0.4: N = 5 over K = 2 targets in passes of 2, 2 and 1 cells; the last pass still
  // samples both targets, so six samples follow the permutation.
  const Matrix before = test_tables::random_table(4, 3, 3);
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    Matrix table = before.clone();
    SeededRng rng = SeededRng::from_seed(seed);
    SeededRng expected = rng;
    RecordingContext ctx;
    ASSERT_TRUE(reference::drop_mar(table, Gm{0.5, 0.5}, 0.8, 0.4, rng, ctx));
    EXPECT_EQ(newly_missing(before, table).size(), 5u);
    column_permutation(3, expected);
    for (int sample = 0; sample < 6; ++sample) (void)Gauss{0, 0}.sample(expected);
    EXPECT_EQ(rng, expected) << "seed " << seed;
  }
}

TEST(DropMar, NanDriverValueRanksAboveEveryNumber) {
  // Column 0 holds a NaN, so every coefficient with it is NaN and both drivers are column 0.
  const struct {
    Mode mode;
    std::vector<Cell> if_x_is_target, if_y_is_target;
  } cases[] = {
      {Max{}, {{2, 0}, {3, 0}}, {{1, 1}, {2, 1}}},
      {Min{}, {{0, 0}, {3, 0}}, {{0, 1}, {3, 1}}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      const Matrix before = table_of({{1, 5}, {std::nan(""), 6}, {3, 7}, {2, 8}});
      Matrix table = before.clone();
      SeededRng rng = SeededRng::from_seed(seed);
      SeededRng copy = rng;
      RecordingContext ctx;
      ASSERT_TRUE(reference::drop_mar(table, c.mode, 0.8, 0.25, rng, ctx));
      const bool x_is_target = column_permutation(2, copy)[0] == 0;
      EXPECT_EQ(newly_missing(before, table), x_is_target ? c.if_x_is_target : c.if_y_is_target)
          << mode_name(c.mode) << " seed " << seed;
    }
  }
}

TEST(DropMar, RateAboveTheMaximumWarnsAndIsCapped) {
  // 0.8 - 0.8 / 4 prints as 0.6000000000000001; K = ceil(3.0000000000000004) = 4 = C, so every
  // column is a target and every driver is column 0.
  const Matrix before = test_tables::random_table(10, 4, 21);
  Matrix table = before.clone();
  SeededRng rng = SeededRng::from_seed(2);
  RecordingContext ctx;
  ASSERT_TRUE(reference::drop_mar(table, Max{}, 0.8, 0.7, rng, ctx));
  EXPECT_EQ(ctx.warnings, std::vector<std::string>{
                              "Warning: Missing rate too high to ensure MAR properties! Maximum "
                              "missing rate: 0.6000000000000001"});
  const auto blanked = newly_missing(before, table);
  EXPECT_EQ(blanked.size(), 25u);  // ceil(0.6000000000000001 x 40)
  // Each column loses the rows with the largest values of column 0, largest first.
  std::vector<std::size_t> by_driver(10);
  for (std::size_t r = 0; r < 10; ++r) by_driver[r] = r;
  std::sort(by_driver.begin(), by_driver.end(), [&](auto a, auto b) { return before(a, 0) > before(b, 0); });
  for (std::size_t c = 0; c < 4; ++c) {
    std::vector<std::size_t> rows;
    for (const Cell& cell : blanked) {
      if (cell.col == c) rows.push_back(cell.row);
    }
    std::vector<std::size_t> expected(by_driver.begin(), by_driver.begin() + rows.size());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << "column " << c;
    EXPECT_GE(rows.size(), 6u);
  }
}

TEST(DropMar, RatesThatBlankNothing) {
  const struct {
    const char* name;
    std::size_t cols;
    double rate;
    std::vector<std::string> warnings;
  } cases[] = {
      {"zero", 3, 0.0, {}},
      {"negative", 3, -0.5, {}},
      {"NaN", 3, std::nan(""), {}},
      {"exactly the maximum", 4, 0.8 - 0.8 / 4.0, {}},
      {"one column", 1, 0.3, {"Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: 0"}},
  };
  for (const auto& c : cases) {
    const Matrix before = test_tables::random_table(6, c.cols, 5);
    Matrix table = before.clone();
    SeededRng rng = SeededRng::from_seed(9);
    SeededRng expected = rng;
    RecordingContext ctx;
    ASSERT_TRUE(reference::drop_mar(table, Max{}, 0.8, c.rate, rng, ctx)) << c.name;
    EXPECT_EQ(ctx.warnings, c.warnings) << c.name;
    if (c.rate == 0.8 - 0.8 / 4.0) {
      EXPECT_EQ(newly_missing(before, table).size(), 15u) << c.name;  // ceil(0.6 x 24)
      continue;
    }
    EXPECT_TRUE(test_tables::same_bits(before, table)) << c.name;
    column_permutation(c.cols, expected);
    EXPECT_EQ(rng, expected) << c.name << ": the permutation is drawn anyway";
  }
}

TEST(DropMar, EmptyTableFailsAfterThePermutation) {
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{0, 3}, {4, 0}}) {
    Matrix table = Matrix::zeros(rows, cols);
    SeededRng rng = SeededRng::from_seed(3);
    SeededRng expected = rng;
    RecordingContext ctx;
    try {
      (void)reference::drop_mar(table, Max{}, 0.8, 0.1, rng, ctx);
      ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "Failed to calculate pearson_correlation: EmptyInput");
    }
    column_permutation(cols, expected);
    EXPECT_EQ(rng, expected);
    // with no columns the maximum is 0.8 - inf and the warning comes first
    EXPECT_EQ(ctx.warnings.size(), cols == 0 ? 1u : 0u);
  }
}

TEST(DropMar, NanSampleFailsInGm) {
  // Every column holds a NaN, so every Gaussian has a NaN sigma.
  Matrix table = table_of({{1, 2, std::nan("")}, {std::nan(""), 3, 4}, {5, std::nan(""), 6}, {7, 8, 9}});
  SeededRng rng = SeededRng::from_seed(4);
  RecordingContext ctx;
  try {
    (void)reference::drop_mar(table, Gm{0.5, 0.0}, 0.8, 0.3, rng, ctx);
    ADD_FAILURE() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "Sample is nan");
  }
}

TEST(DropMar, TooManyTargetsFails) {
  // A negative share with a rate below the maximum asks for more targets than columns.
  Matrix table = test_tables::random_table(5, 3, 1);
  SeededRng rng = SeededRng::from_seed(4);
  RecordingContext ctx;
  EXPECT_THROW((void)reference::drop_mar(table, Max{}, -0.1, -1.0, rng, ctx), InternalFailure);
}

TEST(DropMar, UnreachableCountEndsAtTheIterationLimit) {
  // W = 2 allows rate 1 (maximum 1.5): N = 16 cells, but K = 2 targets hold only 8.
  const Matrix before = test_tables::random_table(4, 4, 8);
  Matrix table = before.clone();
  SeededRng rng = SeededRng::from_seed(5);
  RecordingContext ctx;
  const DropResult result = reference::drop_mar(table, Min{}, 2.0, 1.0, rng, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::IterationLimit);
  EXPECT_EQ(result.error().text,
            "After 500000 iterations the desired amount of missing_rate has not been reached stopping now!");
  EXPECT_EQ(newly_missing(before, table).size(), 8u);
}

Matrix run_mar(const Matrix& before, const Mode& mode, std::uint64_t seed, double share, double rate,
               SeededRng* rng_out = nullptr) {
  Matrix table = before.clone();
  SeededRng rng = SeededRng::from_seed(seed);
  RecordingContext ctx;
  EXPECT_TRUE(reference::drop_mar(table, mode, share, rate, rng, ctx));
  if (rng_out) *rng_out = rng;
  return table;
}

TEST(DropMar, TargetsShareTheCountInPermutationOrder) {
  // N = ceil(0.3 x 240) = 72 over K = ceil(2.25) = 3 targets: 24 each.
  const Matrix before = test_tables::random_table(40, 6, 17, 0.05);
  for (const Mode& mode : {Mode{Max{}}, Mode{Min{}}}) {
    SeededRng expected = SeededRng::from_seed(6);
    const auto order = column_permutation(6, expected);
    const Matrix table = run_mar(before, mode, 6, 0.8, 0.3);
    std::vector<std::size_t> per_column(6, 0);
    for (const Cell& cell : newly_missing(before, table)) ++per_column[cell.col];
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(per_column[order[i]], i < 3 ? 24u : 0u) << mode_name(mode);
  }
}

TEST(DropMar, SameSeedSameResult) {
  // A pass takes one cell per target, so passes ~ rows x W: a small share keeps them few while
  // K = 32 targets of 5000 rows spread each pass over the pool.
  const Matrix before = test_tables::random_table(5000, 40, 31);
  const Mode mode = Gm{0.4, 0.2};
  SeededRng first_rng = SeededRng::from_seed(0);
  const Matrix first = run_mar(before, mode, 7, 0.05, 0.04, &first_rng);
  EXPECT_EQ(test_tables::newly_missing(before, first).size(), 8000u);
  SeededRng again_rng = SeededRng::from_seed(0);
  EXPECT_TRUE(test_tables::same_bits(first, run_mar(before, mode, 7, 0.05, 0.04, &again_rng)));
  EXPECT_EQ(first_rng, again_rng);
  EXPECT_FALSE(test_tables::same_bits(first, run_mar(before, mode, 8, 0.05, 0.04)));
  // The same under other pool sizes: mechanisms_test.cpp.
}

}  // namespace
}  // namespace gapforge::engine
