// MAR with its targets drawn from some columns only: the fast passes against the reference, holes
// only in those columns, drivers from anywhere else, the counts taken over the listed columns, and
// a scope of every column in order giving the ordinary call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/fast/fast_engine.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::newly_missing;
using test_tables::random_table;
using test_tables::same_bits;

using ScopedDrop = DropResult (*)(Matrix&, const MarScope&, const Mode&, double, double, SeededRng&,
                                  CallContext&);

// Holds what one scoped call leaves behind, so two engines can be compared member by member: the
// table with its holes, the generator's position, the target and driver pairs, the warnings and
// the error text. The text stays "ok" unless the call returns an error.
struct ScopedOutcome {
  Matrix table;
  SeededRng rng;
  std::vector<Pair> pairs;
  std::vector<std::string> warnings;
  std::string result = "ok";
};

// Works on a clone, so the caller can still compare the result with the table it passed in. An
// InternalFailure is not caught here and would end the test that called it.
ScopedOutcome run(ScopedDrop drop, const Matrix& before, std::vector<std::size_t> pool, const Mode& mode,
                  double share, double rate, std::uint64_t seed) {
  ScopedOutcome out{before.clone(), SeededRng::from_seed(seed), {}, {}};
  RecordingContext ctx;
  // The call writes its pairs straight into the outcome through the pointer in the scope.
  const DropResult result = drop(out.table, MarScope{pool, &out.pairs}, mode, share, rate, out.rng, ctx);
  if (!result) out.result = result.error().text;
  out.warnings = ctx.warnings;
  return out;
}

struct ScopeCase {
  std::vector<std::size_t> pool;
  double rate;
};

// The pools are indices into the six-column table built below: in and out of order, a single
// column, and all six.
const ScopeCase kScopes[] = {
    {{1, 3}, 0.2}, {{4, 0, 2}, 0.3}, {{0}, 0.1}, {{5}, 0.5}, {{5}, 0.9},  // the last warns (cap 2/3)
    {{2, 5, 3, 1}, 0.45}, {{0, 1, 2, 3, 4, 5}, 0.3},
};
const Mode kModes[] = {Gm{0.5, 0.3}, Max{}, Min{}};

TEST(MarScope, FastPassesMatchTheReference) {
  for (const ScopeCase& c : kScopes) {
    for (const Mode& mode : kModes) {
      for (std::uint64_t seed = 0; seed < 4; ++seed) {
        const Matrix before = random_table(120, 6, seed);
        const ScopedOutcome fast = run(&drop_mar_in, before, c.pool, mode, 0.8, c.rate, seed);
        const ScopedOutcome literal = run(&reference::drop_mar_in, before, c.pool, mode, 0.8, c.rate, seed);
        EXPECT_EQ(fast.result, literal.result);
        EXPECT_EQ(fast.warnings, literal.warnings);
        // Equal holes are not enough: the generators must also stop at the same position, or
        // whatever is drawn next from them would differ.
        EXPECT_TRUE(fast.rng == literal.rng);
        EXPECT_TRUE(same_bits(fast.table, literal.table)) << c.pool.size() << " " << seed;
        // Stops here on a mismatch, because the loop below indexes both lists by the length of the
        // first.
        ASSERT_EQ(fast.pairs.size(), literal.pairs.size());
        for (std::size_t i = 0; i < fast.pairs.size(); ++i) {
          EXPECT_EQ(fast.pairs[i].target, literal.pairs[i].target);
          EXPECT_EQ(fast.pairs[i].driver, literal.pairs[i].driver);
        }
      }
    }
  }
}

TEST(MarScope, HolesOnlyInTheListedColumnsCountedOverThem) {
  const std::vector<std::size_t> pool = {4, 1};
  const Matrix before = random_table(200, 6, 3);
  const ScopedOutcome out = run(&drop_mar_in, before, pool, Max{}, 0.8, 0.2, 8);
  ASSERT_EQ(out.result, "ok");
  const auto cells = newly_missing(before, out.table);
  // The rate applies to the 200 x 2 listed cells: 0.2 of 400 is 80 holes, where counting all six
  // columns would give 240.
  EXPECT_EQ(cells.size(), target_count(0.2, 200, 2));
  for (const Cell& cell : cells) EXPECT_TRUE(cell.col == 4 || cell.col == 1) << cell.col;
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(out.pairs.empty());
  for (const Pair& pair : out.pairs) {
    EXPECT_TRUE(pair.target == 4 || pair.target == 1);
    // A column may not drive itself; this check leaves the other listed column free to be the
    // driver.
    EXPECT_NE(pair.driver, pair.target);
  }
}

TEST(MarScope, OneListedColumnTakesItsShareOfRowsUnderTheTablesCap) {
  const Matrix before = random_table(100, 4, 6);
  const ScopedOutcome out = run(&drop_mar_in, before, {2}, Min{}, 0.8, 0.5, 1);
  ASSERT_EQ(out.result, "ok");
  // The cap comes from the table's 4 columns, about 0.6, so 0.5 passes without a warning. Taken
  // from the single listed column it would be 0.8 - 0.8 / 1 = 0.
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(newly_missing(before, out.table).size(), 50u);
  ASSERT_EQ(out.pairs.size(), 1u);
  EXPECT_EQ(out.pairs[0].target, 2u);
  const ScopedOutcome capped = run(&drop_mar_in, before, {2}, Min{}, 0.8, 0.7, 1);
  EXPECT_EQ(capped.warnings.size(), 1u);  // 0.8 - 0.8 / 4 = 0.6000000000000001: 61 rows
  // The capped rate is still counted over the 100 cells of the one listed column.
  EXPECT_EQ(newly_missing(before, capped.table).size(), target_count(max_missing_rate(0.8, 4), 100, 1));
}

TEST(MarScope, EveryColumnInOrderIsTheOrdinaryCall) {
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4};
  for (const Mode& mode : kModes) {
    const Matrix before = random_table(90, 5, 2);
    Matrix plain = before.clone();
    SeededRng rng = SeededRng::from_seed(4);
    RecordingContext ctx;
    ASSERT_TRUE(drop_mar(plain, mode, 0.8, 0.3, rng, ctx));
    // Seed 4 must be the one given to the ordinary call above, since the generators are compared
    // as well as the tables.
    const ScopedOutcome scoped = run(&drop_mar_in, before, all, mode, 0.8, 0.3, 4);
    EXPECT_TRUE(same_bits(plain, scoped.table));
    EXPECT_TRUE(rng == scoped.rng);
  }
}

TEST(MarScope, RepeatedOrOutOfRangeColumnsAreInternalFailures) {
  const Matrix before = random_table(10, 3, 1);
  // The first pool names column 1 twice; the second names column 3, one past the last index of a
  // three-column table.
  for (const std::vector<std::size_t>& pool : {std::vector<std::size_t>{1, 1}, std::vector<std::size_t>{3}}) {
    Matrix table = before.clone();
    SeededRng rng = SeededRng::from_seed(1);
    RecordingContext ctx;
    // Called directly rather than through run, with no list for the pairs, and expected to throw
    // rather than return an error.
    EXPECT_THROW((void)drop_mar_in(table, MarScope{pool}, Max{}, 0.8, 0.2, rng, ctx), InternalFailure);
  }
}

}  // namespace
}  // namespace gapforge::engine
