// MCAR's direct call: the fast pass against the literal one (cells bit for bit, the generator's
// position, the errors), the exact count, the choice between drawing the blanked and the kept
// cells, and the same holes under another pool size. gapkit's entry is entries_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <string>
#include <tuple>

#include "engine/mcar_draws.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::flavored_table;
using test_tables::Flavor;
using test_tables::newly_missing;
using test_tables::same_bits;

// State after one or more MCAR calls: the table, the generator's position, and either "ok" or the
// text of the error that ended the run.
struct McarOutcome {
  Matrix table;
  SeededRng rng;
  std::string result;
};

using McarDrop = DropResult (*)(Matrix&, double, SeededRng&, CallContext&);

// Repeats the call on the same table and generator, so a second call starts from the holes and the
// draws of the first. It stops at the first error and keeps that text.
McarOutcome run(McarDrop drop, const Matrix& before, double rate, std::uint64_t seed, int calls = 1) {
  McarOutcome out{before.clone(), SeededRng::from_seed(seed), "ok"};
  RecordingContext ctx;
  for (int call = 0; call < calls && out.result == "ok"; ++call) {
    const DropResult result = drop(out.table, rate, out.rng, ctx);
    if (!result) out.result = result.error().text;
  }
  // Checked on each run, failed ones included: MCAR is expected to raise no warnings.
  EXPECT_TRUE(ctx.warnings.empty());
  return out;
}

// Compares the tables by bits because NaN never equals NaN, so an ordinary comparison would reject
// matching holes.
void expect_same(const McarOutcome& fast, const McarOutcome& literal) {
  EXPECT_EQ(fast.result, literal.result);
  EXPECT_TRUE(same_bits(fast.table, literal.table));
  EXPECT_TRUE(fast.rng == literal.rng);
}

// (rows, cols, share of NaN already, rate)
using Shape = std::tuple<std::size_t, std::size_t, double, double>;

// Adds nothing to the fixture; it carries the Shape parameter to the test body.
class McarAgainstReference : public ::testing::TestWithParam<Shape> {};

TEST_P(McarAgainstReference, SameCellsAndDraws) {
  const auto [rows, cols, nan_share, rate] = GetParam();
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    const Matrix before = flavored_table(rows, cols, seed, Flavor{.nan_share = nan_share, .odd_nans = true});
    // Two calls also cover tables that run out of cells. Shape{1, 1, 0.0, 1.0} loses its single
    // cell in the first call, so the second asks for 1 cell with 0 present and both engines must
    // give the same error.
    const McarOutcome fast = run(&drop_mcar, before, rate, seed, 2);
    const McarOutcome literal = run(&reference::drop_mcar, before, rate, seed, 2);
    expect_same(fast, literal);
  }
}

// The edge shapes are a table with nothing left to blank and a rate of 0, one with no rows and one
// with no columns.
INSTANTIATE_TEST_SUITE_P(
    Tables, McarAgainstReference,
    ::testing::Values(Shape{1, 1, 0.0, 1.0}, Shape{7, 3, 0.0, 0.2}, Shape{7, 3, 0.3, 0.3},
                      Shape{50, 4, 0.0, 0.5}, Shape{50, 4, 0.1, 0.45},  // draws the kept cells
                      Shape{40000, 3, 0.2, 0.1},                        // blocks of rows on the pool
                      Shape{40000, 3, 0.2, 0.7}, Shape{70000, 2, 0.5, 0.5}, Shape{3, 5, 1.0, 0.0},
                      Shape{0, 4, 0.0, 0.5}, Shape{4, 0, 0.0, 0.5}));

TEST(Mcar, BlanksExactlyTheAskedCountAmongPresentCells) {
  const Matrix before = flavored_table(300, 7, 3, Flavor{.nan_share = 0.25});
  // About a quarter of the cells are already NaN, so 0.74 comes close to using up the present
  // ones.
  for (const double rate : {0.0, 0.001, 0.1, 0.3, 0.5, 0.74}) {
    const McarOutcome out = run(&drop_mcar, before, rate, 11);
    ASSERT_EQ(out.result, "ok");
    // The rate is a share of all 300 x 7 cells, not of the present ones: 0.1 gives 210 new holes
    // however many cells were missing before.
    EXPECT_EQ(newly_missing(before, out.table).size(), target_count(rate, 300, 7)) << rate;
    for (std::size_t i = 0; i < before.size(); ++i) {  // present cells either stay or become NaN
      if (!std::isnan(out.table.data()[i])) {
        EXPECT_EQ(out.table.data()[i], before.data()[i]);
      }
    }
  }
}

TEST(Mcar, RatesThatBlankNothingDrawNothing) {
  const Matrix before = flavored_table(20, 3, 1, Flavor{});
  for (const double rate : {0.0, -0.5, std::nan(""), -test_tables::kInf}) {
    const McarOutcome out = run(&drop_mcar, before, rate, 5);
    EXPECT_TRUE(same_bits(out.table, before));
    // Equality with a freshly seeded generator shows that nothing was drawn.
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
  }
}

TEST(Mcar, MoreCellsThanPresentIsAnErrorBeforeAnyDraw) {
  Matrix before = flavored_table(10, 2, 1, Flavor{});
  // Leaves 19 of the 20 cells present, so a rate of 1.0 asks for one too many.
  before(0, 0) = std::nan("");
  for (const McarDrop drop : {&drop_mcar, &reference::drop_mcar}) {
    const McarOutcome out = run(drop, before, 1.0, 5);
    EXPECT_EQ(out.result, "missing_rate asks for 20 cells to be blanked, but only 19 cells are present");
    EXPECT_TRUE(same_bits(out.table, before));
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
  }
  const McarOutcome all = run(&drop_mcar, before, 0.95, 5);  // 19 of 19: every present cell
  ASSERT_EQ(all.result, "ok");
  // 20 holes: the 19 just blanked and the one that was there before.
  EXPECT_EQ(test_tables::missing_cells(all.table).size(), 20u);
}

TEST(McarPlan, DrawsTheSmallerSide) {
  // The last argument is the number of present cells. Half of 20 is 10 either way, and the tie
  // goes to drawing the blanked cells.
  EXPECT_EQ(mcar::plan(0.5, 10, 2, 20)->picks, 10u);
  EXPECT_FALSE(mcar::plan(0.5, 10, 2, 20)->keep);
  // 0.55 of 20 blanks 11 and keeps 9, so the 9 kept cells are drawn and the keep flag is set.
  EXPECT_EQ(mcar::plan(0.55, 10, 2, 20)->picks, 9u);
  EXPECT_TRUE(mcar::plan(0.55, 10, 2, 20)->keep);
  // 1.5 asks for 30 of 20 cells, for which there is no plan.
  EXPECT_FALSE(mcar::plan(1.5, 10, 2, 20).has_value());
}

TEST(McarDrawPosition, WideRangesUseOneSixtyFourBitDraw) {
  SeededRng a = SeededRng::from_seed(3);
  SeededRng b = SeededRng::from_seed(3);
  // Just above 2^40, so the range does not fit in 32 bits.
  const std::uint64_t n = (std::uint64_t{1} << 40) + 7;
  const std::uint64_t u = mcar::draw_position(a, n);
  EXPECT_LT(u, n);
  // One step of the second generator has to bring it level with the first, which proves that a
  // single 64-bit draw was made.
  b.next_u64();
  EXPECT_TRUE(a == b);
  SeededRng c = SeededRng::from_seed(3);
  SeededRng d = SeededRng::from_seed(3);
  // A small range must give the same value as the generator's own bounded draw.
  EXPECT_EQ(mcar::draw_position(c, 1000), d.below_index(1000));
}

TEST(Mcar, SameHolesUnderOneAndFourThreads) {
  const Matrix before = flavored_table(100000, 3, 9, Flavor{.nan_share = 0.1});
  const McarOutcome here = run(&drop_mcar, before, 0.3, 21);
  for (const char* threads : {"1", "4"}) {
    // The thread count is set inside the child before its call, so each child runs with its own
    // pool size while the parent's result stays the yardstick. A status of 0 means the comparison
    // held.
    const int status = test_tables::in_child([&] {
      ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
      const McarOutcome there = run(&drop_mcar, before, 0.3, 21);
      return same_bits(there.table, here.table) && there.rng == here.rng;
    });
    EXPECT_EQ(status, 0) << threads;
  }
}

}  // namespace
}  // namespace gapforge::engine
