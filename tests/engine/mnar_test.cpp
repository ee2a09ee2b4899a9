// MNAR column passes (GM, MAX, MIN) and its call sequence: target counts, the reservoir draws,
// the ranking of removed cells, protected cells in every mode, the warning, failures, the stop on
// targets that can no longer be met, and results that depend on the seed only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/gauss.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::newly_missing;
using test_tables::random_table;

struct MnarRun {
  Matrix table;
  DropResult result;
  std::vector<std::size_t> protected_cols;  // what fix() gave this call
  SeededRng rng_after;
  std::vector<std::string> warnings;
};

MnarRun run_mnar(const Matrix& before, const Mode& mode, double rate, std::uint64_t seed,
             double share = 0.8) {
  Matrix table = before.clone();
  SeededRng rng = SeededRng::from_seed(seed);
  // fix() makes the first draws of a call, so a copy of the generator tells the protected cells.
  SeededRng copy = rng;
  const std::size_t shape[] = {before.rows(), before.cols()};
  auto protected_cols = fix(shape, copy, mode);
  RecordingContext ctx;
  DropResult result = reference::drop_mnar(table, mode, share, rate, rng, ctx);
  return MnarRun{std::move(table), std::move(result), std::move(protected_cols), rng, ctx.warnings};
}

const Mode kValueModes[] = {Gm{0.5, 0.3}, Max{}, Min{}};
const Mode kAllModes[] = {Gm{0.5, 0.3}, Max{}, Min{}, Block{}, Blob{}};

TEST(DropMnar, HundredByThreeAtRate0045BlanksFourteenCells) {
  // Target ceil(13.5) = 14: four passes over all three columns, then two columns by reservoir.
  const Matrix before = random_table(100, 3, 1);
  for (const Mode& mode : kValueModes) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      const MnarRun run = run_mnar(before, mode, 0.045, seed);
      ASSERT_TRUE(run.result) << mode_name(mode);
      const auto blanked = newly_missing(before, run.table);
      EXPECT_EQ(blanked.size(), 14u) << mode_name(mode);
      // The fifth pass keeps columns 0 and 1 unless the draw from 0..2 puts column 2 in a slot.
      SeededRng expected = SeededRng::from_seed(seed);
      const std::size_t shape[] = {100, 3};
      fix(shape, expected, mode);
      const auto sample_all = [&] {
        if (std::holds_alternative<Gm>(mode)) {
          for (int c = 0; c < 3; ++c) (void)Gauss{0, 0}.sample(expected);
        }
      };
      for (int pass = 0; pass < 4; ++pass) sample_all();
      const std::size_t k = expected.range_index(0, 2);
      std::vector<std::size_t> per_column(3, 5);
      per_column[k < 2 ? k : 2] = 4;
      if (std::holds_alternative<Gm>(mode)) {
        for (int c = 0; c < 2; ++c) (void)Gauss{0, 0}.sample(expected);
      }
      std::vector<std::size_t> counted(3, 0);
      for (const Cell& cell : blanked) ++counted[cell.col];
      EXPECT_EQ(counted, per_column) << mode_name(mode) << " seed " << seed;
      EXPECT_EQ(run.rng_after, expected) << mode_name(mode) << " seed " << seed;
    }
  }
}

TEST(DropMnar, MaxAndMinTakeTheExtremesEarliestRowFirst) {
  // Few distinct values, so ties are common; some cells already missing.
  Matrix before = random_table(60, 4, 2, 0.1);
  for (std::size_t i = 0; i < before.size(); ++i) before.data()[i] = std::floor(before.data()[i] * 5);
  for (const bool largest : {true, false}) {
    const Mode mode = largest ? Mode{Max{}} : Mode{Min{}};
    const MnarRun run = run_mnar(before, mode, 0.3, 11);
    ASSERT_TRUE(run.result);
    const auto blanked = newly_missing(before, run.table);
    EXPECT_EQ(blanked.size(), 72u);  // ceil(0.3 x 240)
    for (std::size_t c = 0; c < 4; ++c) {
      std::vector<std::size_t> taken, ranked;
      for (const Cell& cell : blanked) {
        if (cell.col == c) taken.push_back(cell.row);
      }
      for (std::size_t r = 0; r < 60; ++r) {
        if (!std::isnan(before(r, c)) && run.protected_cols[r] != c) ranked.push_back(r);
      }
      std::stable_sort(ranked.begin(), ranked.end(), [&](auto a, auto b) {
        return largest ? before(a, c) > before(b, c) : before(a, c) < before(b, c);
      });
      ranked.resize(taken.size());
      std::sort(ranked.begin(), ranked.end());
      EXPECT_EQ(taken, ranked) << mode_name(mode) << " column " << c;
    }
  }
}

TEST(DropMnar, ProtectedCellsSurviveInEveryMode) {
  // The mode-by-seed loop of the cell-count test above, on purpose: only the checks differ.
  const Matrix before = random_table(60, 5, 3);
  for (const Mode& mode : kAllModes) {
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      const MnarRun run = run_mnar(before, mode, 0.6, seed);
      ASSERT_TRUE(run.result) << mode_name(mode);
      for (std::size_t r = 0; r < 60; ++r) {
        EXPECT_FALSE(std::isnan(run.table(r, run.protected_cols[r]))) << mode_name(mode) << " row " << r;
      }
      const auto blanked = newly_missing(before, run.table);
      if (!std::holds_alternative<Blob>(mode)) {
        EXPECT_EQ(blanked.size(), 180u) << mode_name(mode);
      }
      EXPECT_LE(blanked.size(), 180u) << mode_name(mode);
      EXPECT_GT(blanked.size(), 0u) << mode_name(mode);
    }
  }
}

TEST(DropMnar, RateWarningAndRatesThatBlankNothing) {
  const Matrix before = random_table(20, 4, 4);
  const struct {
    double rate;
    std::size_t blanked;
    std::vector<std::string> warnings;
  } cases[] = {
      {0.0, 0, {}},
      {-1.0, 0, {}},
      {std::nan(""), 0, {}},
      {0.6000000000000001, 49, {}},  // exactly the maximum: ceil(48.000000000000004)
      {0.9, 49, {"Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: 0.6000000000000001"}},
  };
  for (const auto& c : cases) {
    for (const Mode& mode : kAllModes) {
      const MnarRun run = run_mnar(before, mode, c.rate, 5);
      ASSERT_TRUE(run.result) << mode_name(mode) << " " << c.rate;
      EXPECT_EQ(run.warnings, c.warnings) << mode_name(mode) << " " << c.rate;
      if (!std::holds_alternative<Blob>(mode)) {
        EXPECT_EQ(newly_missing(before, run.table).size(), c.blanked) << mode_name(mode) << " " << c.rate;
      }
    }
  }
}

TEST(DropMnar, Failures) {
  const double nan = std::nan("");
  const Matrix with_nan = test_tables::table_of({{1, 2}, {nan, 3}, {4, 5}, {6, 7}});
  const struct {
    const char* name;
    Matrix table;
    Mode mode;
    double rate;
    const char* message;
  } cases[] = {
      {"GM over a column holding NaN", with_nan.clone(), Gm{0.5, 0.0}, 0.4, "Sample is nan"},
      {"GM with NaN variance", random_table(4, 2, 1), Gm{0.5, nan}, 0.4, "Sample is nan"},
      {"rows without columns", Matrix::zeros(3, 0), Max{}, 0.4, "cannot sample empty range"},
      {"BLOCK without columns or rows", Matrix::zeros(0, 0), Block{}, 0.4, "cannot sample empty range"},
  };
  for (const auto& c : cases) {
    Matrix table = c.table.clone();
    SeededRng rng = SeededRng::from_seed(1);
    RecordingContext ctx;
    try {
      (void)reference::drop_mnar(table, c.mode, 0.8, c.rate, rng, ctx);
      ADD_FAILURE() << "no failure: " << c.name;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(DropMnar, BlobCountZeroIsRefusedBeforeAnyDraw) {
  Matrix table = random_table(10, 3, 6);
  SeededRng rng = SeededRng::from_seed(2);
  const SeededRng untouched = rng;
  RecordingContext ctx;
  const DropResult result = reference::drop_mnar(table, Blob{0}, 0.8, 0.2, rng, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::Message);
  EXPECT_NE(result.error().text.find("n_blobs must be at least 1"), std::string::npos);
  EXPECT_EQ(rng, untouched);
  EXPECT_TRUE(reference::drop_mnar(table, Blob{0}, 0.8, 0.0, rng, ctx));  // nothing asked: fine
}

TEST(DropMnar, TargetBeyondTheCellsLeftStopsAsUnreachable) {
  // W = 2 allows rate 1 (maximum 1.5): 40 cells asked, 30 unprotected.
  const Matrix before = random_table(10, 4, 7);
  // One blob holds the whole target; several could share it out and count repeats.
  for (const Mode& mode : {Mode{Gm{0.5, 0.3}}, Mode{Max{}}, Mode{Min{}}, Mode{Block{}}, Mode{Blob{1}}}) {
    const MnarRun run = run_mnar(before, mode, 1.0, 3, 2.0);
    ASSERT_FALSE(run.result) << mode_name(mode);
    EXPECT_EQ(run.result.error().kind, Errors::Kind::Unreachable) << mode_name(mode);
    if (!std::holds_alternative<Blob>(mode)) {
      EXPECT_EQ(run.result.error().text,
                "The missing rate cannot be reached: no cell that may be blanked is left (30 of 40 "
                "cells removed).")
          << mode_name(mode);
      EXPECT_EQ(newly_missing(before, run.table).size(), 30u) << mode_name(mode);
    }
  }
}

TEST(DropMnar, ExhaustedChosenColumnsDoNotStopTheCall) {
  // Only column 0 has values: most passes choose empty columns, yet the target is met there.
  Matrix before = random_table(50, 5, 8);
  for (std::size_t r = 0; r < 50; ++r) {
    for (std::size_t c = 1; c < 5; ++c) before(r, c) = std::nan("");
  }
  for (const Mode& mode : {Mode{Max{}}, Mode{Min{}}}) {
    const MnarRun run = run_mnar(before, mode, 0.1, 9);  // 25 cells of about 40 candidates
    ASSERT_TRUE(run.result) << mode_name(mode);
    const auto blanked = newly_missing(before, run.table);
    EXPECT_EQ(blanked.size(), 25u);
    for (const Cell& cell : blanked) EXPECT_EQ(cell.col, 0u);
  }
}

TEST(DropMnar, SameSeedSameResult) {
  const Matrix before = random_table(40000, 12, 9, 0.01);
  for (const Mode& mode : {Mode{Max{}}, Mode{Blob{4}}}) {
    const MnarRun first = run_mnar(before, mode, 0.0004, 10);  // 192 cells
    ASSERT_TRUE(first.result);
    const MnarRun again = run_mnar(before, mode, 0.0004, 10);
    EXPECT_TRUE(test_tables::same_bits(first.table, again.table)) << mode_name(mode);
    EXPECT_EQ(first.rng_after, again.rng_after) << mode_name(mode);
    EXPECT_FALSE(test_tables::same_bits(first.table, run_mnar(before, mode, 0.0004, 11).table));
  }
  // The same under other pool sizes: mechanisms_test.cpp.
}

}  // namespace
}  // namespace gapforge::engine
