// MNAR with a count per column: the fast form against the literal one on plain, tie-heavy and
// holed tables in every value mode, the exact counts, the refusal of a count beyond the cells that
// may be blanked, and the same holes under another pool size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/gauss.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::flavored_table;
using test_tables::Flavor;
using test_tables::same_bits;

// Result of one per-column call. The text is "ok", a returned error, or a caught InternalFailure
// marked with its own prefix. Warnings are not kept.
struct EachOutcome {
  Matrix table;
  SeededRng rng;
  std::string result = "ok";
};

using EachDrop = DropResult (*)(Matrix&, const Mode&, std::span<const double>, SeededRng&, CallContext&,
                                const Place&);

// Turns both kinds of failure into text, so a case where both engines fail alike counts as
// agreement instead of ending the test. The prefix keeps a thrown failure distinct from a returned
// error.
EachOutcome run(EachDrop drop, const Matrix& before, const Mode& mode, const std::vector<double>& rates,
                std::uint64_t seed) {
  EachOutcome out{before.clone(), SeededRng::from_seed(seed)};
  RecordingContext ctx;
  try {
    // The empty last argument is a default Place; the test that needs a real one calls the engines
    // directly.
    const DropResult result = drop(out.table, mode, rates, out.rng, ctx, {});
    if (!result) out.result = result.error().text;
  } catch (const InternalFailure& e) {
    out.result = std::string("InternalFailure: ") + e.what();
  }
  return out;
}

// Gm{0.5, 0.0} has no variance, so its samples do not spread, while Max and Min have no Gaussian
// at all.
const Mode kModes[] = {Gm{0.5, 0.0}, Gm{0.5, 0.3}, Gm{0.1, 2.0}, Max{}, Min{}};
// Repeated values bring ties, where the engines must also agree on which of several equal cells
// goes first.
const Flavor kFlavors[] = {Flavor{}, Flavor{.repeated = true}, Flavor{.nan_share = 0.2},
                           Flavor{.infinity_share = 0.1, .repeated = true}};

TEST(MnarEach, FastMatchesTheLiteralPicks) {
  // One rate per column. In the last set 0.9 of 80 rows asks for 72 cells from a single column,
  // which may be refused; the engines must then refuse with the same text.
  const std::vector<std::vector<double>> rate_sets = {{0.1, 0.4, 0.0}, {0.5, 0.5, 0.5}, {0.0, 0.0, 0.9}};
  for (const Mode& mode : kModes) {
    for (const Flavor& flavor : kFlavors) {
      for (const auto& rates : rate_sets) {
        for (std::uint64_t seed = 0; seed < 3; ++seed) {
          const Matrix before = flavored_table(80, 3, seed, flavor);
          const EachOutcome fast = run(&fast::drop_mnar_each, before, mode, rates, seed);
          const EachOutcome literal = run(&reference::drop_mnar_each, before, mode, rates, seed);
          ASSERT_EQ(fast.result, literal.result) << mode_name(mode) << " " << seed;
          // Checked after failures too, so the fast form must have drawn exactly as much as the
          // literal one when it gives up.
          EXPECT_TRUE(fast.rng == literal.rng);
          // Tables are compared for successful calls only; what a failed call leaves in its table
          // is not held to match.
          if (literal.result == "ok") {
            EXPECT_TRUE(same_bits(fast.table, literal.table)) << mode_name(mode);
          }
        }
      }
    }
  }
}

TEST(MnarEach, EachColumnLosesItsOwnCount) {
  const Matrix before = flavored_table(200, 4, 2, Flavor{});
  const std::vector<double> rates = {0.0, 0.05, 0.3, 0.6};
  for (const Mode& mode : kModes) {
    const EachOutcome out = run(&fast::drop_mnar_each, before, mode, rates, 1);
    ASSERT_EQ(out.result, "ok");
    for (std::size_t c = 0; c < 4; ++c) {
      std::size_t missing = 0;
      for (std::size_t r = 0; r < 200; ++r) missing += std::isnan(out.table(r, c));
      // Each rate is counted over its own 200 rows, hence the column count of 1: the four columns
      // lose 0, 10, 60 and 120 cells.
      EXPECT_EQ(missing, target_count(rates[c], 200, 1)) << c;
    }
    for (std::size_t r = 0; r < 200; ++r) {  // every row keeps a cell
      bool kept = false;
      for (std::size_t c = 0; c < 4; ++c) kept |= !std::isnan(out.table(r, c));
      EXPECT_TRUE(kept);
    }
  }
}

TEST(MnarEach, ProtectedCellsAreDrawnOverTheCallersTable) {
  // One chosen column, column 2 of a 4-column table: about a quarter of its rows keep their cell.
  const Matrix part = flavored_table(400, 1, 6, Flavor{});
  // The one-column part stands for column 2 of the caller's table, so its cells sit at column 0
  // here but are known as column 2 when protected cells are drawn.
  const std::vector<std::size_t> columns = {2};
  for (const Mode& mode : kModes) {
    EachOutcome fast{part.clone(), SeededRng::from_seed(3)};
    EachOutcome literal{part.clone(), SeededRng::from_seed(3)};
    RecordingContext ctx;
    // Place carries the caller's column numbers and its full width of 4, so a row may protect a
    // column that is not in the part at all.
    ASSERT_TRUE(fast::drop_mnar_each(fast.table, mode, std::vector<double>{0.6}, fast.rng, ctx, Place{columns, 4}));
    ASSERT_TRUE(reference::drop_mnar_each(literal.table, mode, std::vector<double>{0.6}, literal.rng, ctx,
                                          Place{columns, 4}));
    EXPECT_TRUE(same_bits(fast.table, literal.table));
    EXPECT_TRUE(fast.rng == literal.rng);
    // 0.6 of 400 rows is 240, which fits because only about 100 rows protect this column.
    EXPECT_EQ(test_tables::missing_cells(fast.table).size(), 240u);
    // The rows that kept their cell are those fix() protected on column 2.
    SeededRng replay = SeededRng::from_seed(3);
    if (const auto* gm = std::get_if<Gm>(&mode)) (void)get_distribution(part, gm->mean, gm->var);
    // The shape is the caller's, 400 x 4, not that of the part; with another width the replayed
    // choices would not be those of the call.
    const std::size_t shape[] = {400, 4};
    // Replaying from seed 3 works only while the protected columns are the first thing a call
    // draws. A draw placed before them would break this check.
    const std::vector<std::size_t> protected_cols = fix(shape, replay, mode);
    for (std::size_t r = 0; r < 400; ++r) {
      // The protected column is compared by the caller's number, 2, while the cell is read at the
      // part's own column 0.
      if (protected_cols[r] == 2) {
        EXPECT_FALSE(std::isnan(fast.table(r, 0))) << r;
      }
    }
  }
  // With no Place the part is the whole table, so its single column is protected in each row and
  // no cell may be blanked.
  const EachOutcome too_many = run(&fast::drop_mnar_each, part, Max{}, {0.9}, 3);  // every row protects it
  // Finding the text at position 0 is a prefix test; it also shows that the error was returned,
  // since run puts its own prefix before a thrown one.
  EXPECT_EQ(too_many.result.rfind("The missing rate of column 0 cannot be reached", 0), 0u);
}

TEST(MnarEach, CountBeyondTheBlankableCellsIsRefusedBeforeTheSamples) {
  const Matrix before = flavored_table(10, 2, 1, Flavor{});
  for (const EachDrop drop : {&fast::drop_mnar_each, &reference::drop_mnar_each}) {
    // A rate of 1.0 asks for all 10 cells of column 0, so a single row protecting that column is
    // enough for a refusal.
    const EachOutcome out = run(drop, before, Gm{0.5, 0.3}, {1.0, 0.0}, 4);
    EXPECT_EQ(out.result.rfind("The missing rate of column 0 cannot be reached: it asks for 10 cells", 0), 0u)
        << out.result;
  }
  const EachOutcome fast = run(&fast::drop_mnar_each, before, Gm{0.5, 0.3}, {1.0, 0.0}, 4);
  const EachOutcome literal = run(&reference::drop_mnar_each, before, Gm{0.5, 0.3}, {1.0, 0.0}, 4);
  // Both forms must refuse at the same point in the order of draws, or their generators would
  // differ here.
  EXPECT_TRUE(fast.rng == literal.rng);
}

TEST(MnarEach, SameHolesUnderOneAndFourThreads) {
  const std::vector<double> rates = {0.2, 0.1, 0.3};
  for (const Mode& mode : {Mode{Gm{0.5, 0.3}}, Mode{Max{}}}) {
    // GM fits need whole columns (a NaN centre gives NaN samples); MAX takes holes in its stride.
    const Matrix before = flavored_table(60000, 3, 5, Flavor{.nan_share = std::holds_alternative<Max>(mode) ? 0.05 : 0.0});
    const EachOutcome here = run(&fast::drop_mnar_each, before, mode, rates, 8);
    // Without this, a run that failed the same way under each thread count would pass as
    // agreement.
    ASSERT_EQ(here.result, "ok");
    for (const char* threads : {"1", "4"}) {
      const int status = test_tables::in_child([&] {
        ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
        const EachOutcome there = run(&fast::drop_mnar_each, before, mode, rates, 8);
        // The parent's outcome is the common yardstick, so agreement with it under 1 and 4 threads
        // means those two agree as well.
        return same_bits(there.table, here.table) && there.rng == here.rng;
      });
      EXPECT_EQ(status, 0) << threads;
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
