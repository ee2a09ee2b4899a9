// The shared pieces of the mechanisms: the total order and the three comparators under the
// selection rule, count conversions, fix (draw counts and failures) and remove (repeats, NaN bits).
#include "engine/common.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::table_of;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TotalOrderKey, OrdersEveryKindOfDouble) {
  // Negation flips the sign bit, which the total order uses to place this NaN below -infinity
  // while the positive one goes above +infinity.
  const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
  const double ascending[] = {negative_nan, -kInf, -1e300, -1.0, -5e-324, -0.0,
                              0.0,          5e-324, 1.0,   1e300, kInf,    std::nan("")};
  // Strict steps between neighbours prove the whole order by transitivity. They also separate -0.0
  // from 0.0, which the built-in comparison treats as equal.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << "at " << i;
  }
}

// One call of a comparator, with the arguments in the order it takes them: the best value so far,
// the challenger, and the GM sample. Greater means that the challenger takes over as best.
struct ComparatorCase {
  const char* name;
  Comparator compare;
  double best, candidate, sample;
  Ordering expected;
};

TEST(Comparators, AnswerGreaterOnlyWhenTheCandidateRanksFirst) {
  // The GM cases compare distances to the sample: against 5, a best of 3 is 2 away and a candidate
  // of 4.5 only 0.5 away, so the answer is Greater, while 3 and 7 are both 2 away and give Equal.
  // A positive NaN ranks first under max but last under min and GM.
  const ComparatorCase cases[] = {
      {"max larger", &larger_value, 1.0, 2.0, 0.0, Ordering::Greater},
      {"max smaller", &larger_value, 2.0, 1.0, 0.0, Ordering::Less},
      {"max equal", &larger_value, 2.0, 2.0, 0.0, Ordering::Equal},
      {"max +0 over -0", &larger_value, -0.0, 0.0, 0.0, Ordering::Greater},
      {"max nan over inf", &larger_value, kInf, std::nan(""), 0.0, Ordering::Greater},
      {"max ignores sample", &larger_value, 1.0, 2.0, std::nan(""), Ordering::Greater},
      {"min smaller", &smaller_value, 2.0, 1.0, 0.0, Ordering::Greater},
      {"min larger", &smaller_value, 1.0, 2.0, 0.0, Ordering::Less},
      {"min -0 under +0", &smaller_value, 0.0, -0.0, 0.0, Ordering::Greater},
      {"min nan last", &smaller_value, 1.0, std::nan(""), 0.0, Ordering::Less},
      {"gm nearer", &nearest_to_sample, 3.0, 4.5, 5.0, Ordering::Greater},
      {"gm farther", &nearest_to_sample, 4.5, 3.0, 5.0, Ordering::Less},
      {"gm equal distance", &nearest_to_sample, 3.0, 7.0, 5.0, Ordering::Equal},
      {"gm nan distance last", &nearest_to_sample, 100.0, std::nan(""), 5.0, Ordering::Less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.compare(c.best, c.candidate, c.sample), c.expected) << c.name;
  }
}

TEST(Comparators, FollowTheMode) {
  EXPECT_EQ(comparator_for(Gm{}), &nearest_to_sample);
  EXPECT_EQ(comparator_for(Max{}), &larger_value);
  EXPECT_EQ(comparator_for(Min{}), &smaller_value);
  // The two pattern modes do not rank values, so they have no comparator; MAR refuses them for
  // that reason.
  EXPECT_FALSE(comparator_for(Block{}));
  EXPECT_FALSE(comparator_for(Blob{}));
}

// Here a NaN in values marks a row that is not a candidate, and expected is the index of the
// chosen row, or nullopt when no row qualifies.
struct SelectCase {
  const char* name;
  std::vector<double> values;
  Comparator compare;
  double sample;
  std::optional<std::size_t> expected;
};

TEST(SelectRow, KeepsTheEarliestOfEqualRanks) {
  const double nan = std::nan("");
  const SelectCase cases[] = {
      {"max of 3 7 7 is row 1", {3, 7, 7}, &larger_value, 0, 1},
      {"min of 7 3 3 is row 1", {7, 3, 3}, &smaller_value, 0, 1},
      {"gm tie keeps row 0", {3, 7}, &nearest_to_sample, 5, 0},
      {"gm nearest", {3, 7, 5.5}, &nearest_to_sample, 5, 2},
      {"max picks +0", {-0.0, 0.0}, &larger_value, 0, 1},
      {"min picks -0", {0.0, -0.0}, &smaller_value, 0, 1},
      {"max skips non-candidates", {9, nan, 4}, &larger_value, 0, 0},
      {"nothing to choose", {nan, nan}, &larger_value, 0, std::nullopt},
      {"empty", {}, &larger_value, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The candidate test has to keep NaNs out, because larger_value would rank one above every
    // number: in 9, NaN, 4 the answer is row 0 only because row 1 is never offered. Ties keep the
    // earlier row since Equal does not replace the best: in 3, 7, 7 row 1 beats row 0 and row 2
    // merely equals it.
    const auto row = select_row(
        c.values.size(), [&](std::size_t r) { return !std::isnan(c.values[r]); },
        [&](std::size_t r) { return c.values[r]; }, c.compare, c.sample);
    EXPECT_EQ(row, c.expected) << c.name;
  }
}

// A plain cast to an unsigned integer is undefined for NaN and for values out of range, so the
// conversion must settle these itself: NaN and negatives become 0, and values too large become the
// maximum.
TEST(Counts, SaturateAndTruncate) {
  const struct {
    double value;
    std::uint64_t expected;
  } cases[] = {
      {std::nan(""), 0}, {-1.0, 0},         {-0.5, 0}, {0.0, 0}, {0.99, 0}, {1.0, 1}, {13.7, 13},
      {1e30, std::numeric_limits<std::uint64_t>::max()}, {kInf, std::numeric_limits<std::uint64_t>::max()},
      {-kInf, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_count(c.value), c.expected) << c.value;
  // Unlike saturating_count, which cuts 13.7 down to 13, a target rounds up, so a fractional
  // product asks for one more cell.
  EXPECT_EQ(target_count(0.045, 100, 3), 14u);  // ceil(13.5)
  EXPECT_EQ(target_count(std::nan(""), 100, 3), 0u);
  EXPECT_EQ(target_count(-0.2, 100, 3), 0u);
}

TEST(MaxMissingRate, SubtractsTheShareInThisOrder) {
  // Compared exactly, not within a tolerance, because the rate is printed in full in the warning:
  // a result differing in its last bit could change the text.
  EXPECT_EQ(max_missing_rate(0.8, 4), 0.8 - 0.8 / 4.0);
  EXPECT_EQ(rate_warning(max_missing_rate(0.8, 4)),
            "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "
            "0.6000000000000001");
  // With one column the share subtracted is the whole share, so the maximum is exactly zero and
  // prints as 0 without decimals.
  EXPECT_EQ(rate_warning(max_missing_rate(0.8, 1)),
            "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: 0");
}

// Expected values worked out with exact fractions of the double share.
TEST(CappedCount, IsTheCapTimesTheCellsRoundedUpExactly) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // The cap times the cells reduces to share * rows * (cols - 1), rounded up: 0.7 on 7 x 3 is 0.7
  // * 14 = 9.8, so 10. For 0.8 on 10 x 4 the product is just above 24, because the double lies
  // above 4/5, so 25. One column gives 0, and so must zero columns, where an unsigned cols - 1
  // would wrap. Results beyond 64 bits stay at kMost.
  const struct {
    double share;
    std::size_t rows, cols;
    std::uint64_t expected;
  } cases[] = {
      {1.0, 3, 3, 6},   {1.0, 5, 7, 30},  {0.5, 3, 3, 3},      {0.8, 10, 4, 25},  // 0.8 is above 4/5
      {0.7, 7, 3, 10},  {0.8, 40, 5, 129}, {1.0, 1, 2, 1},     {1e-300, 10, 10, 1},
      {0.3, 1, 1, 0},   {0.8, 0, 4, 0},   {0.8, 4, 0, 0},      {-0.5, 4, 4, 0},
      {std::nan(""), 4, 4, 0}, {1e308, 1000000, 1000000, kMost}, {kInf, 3, 3, kMost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_count(c.share, c.rows, c.cols), c.expected) << c.share << " " << c.rows << "x" << c.cols;
  }
}

// Only a capped rate is held to the cap's exact count; every other count is ceil(rate * cells).
TEST(CallTarget, ACappedRateNeverAsksMoreThanTheCapAllows) {
  // The rate is what the caller asks for and the share sets the cap through max_missing_rate. A
  // warning is expected only when the rate is strictly above the cap; a NaN rate never compares
  // above it, so it passes without a warning and yields a count of 0.
  const struct {
    double rate, share;
    std::size_t rows, cols;
    std::uint64_t expected;
    bool warned;
  } cases[] = {
      {0.7, 1.0, 3, 3, 6, true},    // 0.6666666666666667 * 9 = 6.000000000000001 would ask for 7
      {1.0, 1.0, 5, 7, 30, true},   // 31 without the cap's count
      {0.9, 0.5, 3, 3, 3, true},    // 4 without it
      {0.7, 0.8, 10, 4, 25, true},  // the rounded product and the exact one agree: unchanged
      {0.9, 0.7, 7, 3, 10, true},   // ceil(9.8): unchanged
      {0.6666666666666667, 1.0, 3, 3, 7, false},  // the cap itself is not above the cap
      {0.5, 1.0, 3, 3, 5, false},
      {std::nan(""), 1.0, 3, 3, 0, false},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, so that the warnings counted below come from this call alone.
    RecordingContext ctx;
    const CallTarget got = call_target(c.rate, c.share, c.rows, c.cols, ctx);
    EXPECT_EQ(got.count, c.expected) << c.rate << " " << c.share << " " << c.rows << "x" << c.cols;
    EXPECT_EQ(ctx.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // A capped call reports the cap itself as its rate, not the rate that was asked for.
      EXPECT_EQ(got.rate, max_missing_rate(c.share, c.cols));
    }
  }
}

TEST(Fix, BlockDrawsOneColumnForAllRows) {
  SeededRng rng = SeededRng::from_seed(11);
  // A copy of the generator replays the draws that fix should make. Comparing the two afterwards
  // also catches a surplus or missing draw that the returned columns would not show.
  SeededRng expected = rng;
  const std::size_t shape[] = {3, 4};
  const auto protected_cols = fix(shape, rng, Block{});
  const std::size_t col = expected.below_index(4);
  EXPECT_EQ(protected_cols, (std::vector<std::size_t>{col, col, col}));
  EXPECT_EQ(rng, expected);  // exactly one draw
}

TEST(Fix, OtherModesDrawOneColumnPerRow) {
  for (const Mode& mode : {Mode{Gm{}}, Mode{Max{}}, Mode{Min{}}, Mode{Blob{}}}) {
    SeededRng rng = SeededRng::from_seed(12);
    SeededRng expected = rng;
    const std::size_t shape[] = {3, 4};
    const auto protected_cols = fix(shape, rng, mode);
    std::vector<std::size_t> drawn;
    // Drawn in row order, one per row; drawing in another order would assign the columns to
    // different rows.
    for (int r = 0; r < 3; ++r) drawn.push_back(expected.below_index(4));
    EXPECT_EQ(protected_cols, drawn) << mode_name(mode);
    EXPECT_EQ(rng, expected) << mode_name(mode);
  }
}

TEST(Fix, EmptyShapes) {
  SeededRng rng = SeededRng::from_seed(13);
  const SeededRng untouched = rng;
  const std::size_t no_rows[] = {0, 5};
  // Without rows there is nothing to draw for, so the generator must stay untouched even though
  // there are 5 columns to choose from.
  EXPECT_TRUE(fix(no_rows, rng, Gm{}).empty());
  EXPECT_EQ(rng, untouched);

  // The first two cases fail in the draw itself, as there are zero columns to pick from; the last
  // two fail because the shape has fewer than two dimensions.
  const struct {
    std::vector<std::size_t> shape;
    Mode mode;
    const char* message;
  } failures[] = {
      {{0, 0}, Block{}, "cannot sample empty range"},  // BLOCK draws even without rows
      {{2, 0}, Max{}, "cannot sample empty range"},
      {{3}, Max{}, "fix() needs at least [rows, cols]"},
      {{}, Block{}, "fix() needs at least [rows, cols]"},
  };
  for (const auto& f : failures) {
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared as well;
    // returning normally is reported as a failure.
    try {
      fix(f.shape, rng, f.mode);
      ADD_FAILURE() << "no failure for " << f.message;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
  const std::size_t none[] = {0, 0};
  EXPECT_TRUE(fix(none, rng, Min{}).empty());  // nothing to draw outside BLOCK
}

TEST(Remove, WritesTheQuietNanAndCountsRepeats) {
  // Cell (1, 1) is missing before the call. It still counts, as does the repeat of (0, 1), so the
  // result is 3 for two distinct cells, of which only one held a value.
  Matrix table = table_of({{1, 2}, {3, std::nan("")}});
  const Cell cells[] = {{0, 1}, {0, 1}, {1, 1}};
  EXPECT_EQ(remove(table, cells), 3u);
  // The bits are compared because isnan would accept any NaN, whatever its sign or payload.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(table(0, 1)), kMissingBits);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(table(1, 1)), kMissingBits);
  EXPECT_EQ(table(0, 0), 1.0);
  EXPECT_EQ(table(1, 0), 3.0);
  EXPECT_EQ(remove(table, std::span<const Cell>{}), 0u);
}

TEST(Remove, ManyRepeatedCellsAcrossWorkers) {
  Matrix table = test_tables::random_table(300, 7, 1);
  std::vector<Cell> cells;
  for (int round = 0; round < 100; ++round) {
    // For a fixed row the column moves on by one each round, so any 7 rounds in a row cover all 7
    // columns. Over 100 rounds each cell of an even row is therefore listed 14 or 15 times, and
    // odd rows are never listed.
    for (std::size_t r = 0; r < 300; r += 2) cells.push_back(Cell{r, (r + round) % 7});
  }
  // The count is the length of the list, 150 rows * 100 rounds = 15000, although only 1050
  // distinct cells are blanked. It must not depend on which worker reaches a repeated cell first.
  EXPECT_EQ(remove(table, cells), cells.size());
  std::size_t missing = 0;
  for (std::size_t r = 0; r < 300; ++r) {
    for (std::size_t c = 0; c < 7; ++c) {
      const bool listed = r % 2 == 0;  // every column of an even row appears over the rounds
      // Checked in both directions: listed cells are missing, and the odd rows keep their values.
      // This relies on the table starting without NaNs.
      EXPECT_EQ(std::isnan(table(r, c)), listed) << r << "," << c;
      missing += std::isnan(table(r, c));
    }
  }
  EXPECT_EQ(missing, 150u * 7);
}

}  // namespace
}  // namespace gapforge::engine
