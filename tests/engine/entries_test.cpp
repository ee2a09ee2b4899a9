// gapkit's entries (mark_mcar, mark_mar, mark_mnar): each against its literal reference (marks,
// present counts, the generator's position, warnings, errors, MAR's drivers) and against the
// calls whose results it must give bit for bit: a direct call on a table of the targets alone
// (MCAR, MNAR), MAR's call on the whole table with its targets drawn from the scope, and, with a
// rate per target, the separate calls per column (MCAR, MAR) or the per-column MNAR pass. The table
// is read in place, row-major or as separate columns, and never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/fast/fast_engine.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::flavored_table;
using test_tables::Flavor;
using test_tables::same_bits;

// Everything an entry lets its caller observe.
struct Marked {
  // One byte for each row of each target, target after target: the cell of row r and target j sits
  // at j * rows + r and is 1 where the call blanked a cell that held a value.
  std::vector<std::uint8_t> cells;
  // Cells that were not NaN before the call, one count per target in the order of the scope.
  std::vector<std::uint64_t> present;
  // The generator as the call left it, so equality with another run's generator means both ended
  // at the same position.
  SeededRng rng;
  std::vector<std::string> warnings;
  std::vector<Pair> pairs;
  // "ok", the text of the returned error, or "InternalFailure: " followed by the message of the
  // exception.
  std::string result = "ok";
};

// Compares every field without stopping at the first difference, so one run shows all the fields
// that disagree; `what` names the pairing in the failure message.
void expect_same(const Marked& a, const Marked& b, const std::string& what) {
  EXPECT_EQ(a.result, b.result) << what;
  EXPECT_TRUE(a.cells == b.cells) << what;
  EXPECT_EQ(a.present, b.present) << what;
  EXPECT_TRUE(a.rng == b.rng) << what;
  EXPECT_EQ(a.warnings, b.warnings) << what;
  EXPECT_TRUE(a.pairs == b.pairs) << what;
}

using Entry = std::function<DropResult(const ColumnTable&, const ColumnScope&, const Rates&, SeededRng&,
                                       CallContext&, Marks&, std::vector<Pair>*)>;

// Folds success and error into one string, so a single comparison covers both whether a call
// failed and with which words.
std::string text_of(const DropResult& result) { return result ? "ok" : result.error().text; }

// Runs `entry` on `before` read in place, either row-major or as separate columns, and checks that
// the table was not written.
Marked mark(const Entry& entry, const Matrix& before, const ColumnScope& scope, const Rates& rates,
            SeededRng start, bool separate_columns = false) {
  // The row-major table reads from this clone, and the clone is compared with `before` once the
  // entry has run.
  const Matrix copy = before.clone();
  // Sized in full here and never resized afterwards, because the pointers collected below must
  // stay valid until the entry returns.
  std::vector<std::vector<double>> columns(before.cols(), std::vector<double>(before.rows()));
  std::vector<const double*> pointers;
  for (std::size_t c = 0; c < before.cols(); ++c) {
    for (std::size_t r = 0; r < before.rows(); ++r) columns[c][r] = before(r, c);
    pointers.push_back(columns[c].data());
  }
  const ColumnTable table = separate_columns ? ColumnTable::of(pointers, before.rows()) : ColumnTable::of(copy);
  // The marks start at 0, and the counts at 99 rather than 0, so a count the entry never wrote
  // shows up against the expected one. The generator is a copy of `start`, which leaves the
  // caller's own untouched.
  Marked out{std::vector<std::uint8_t>(before.rows() * scope.targets.size(), 0),
             std::vector<std::uint64_t>(scope.targets.size(), 99), start, {}, {}};
  // The entry writes its marks and counts straight into `out`, so neither vector may be resized
  // while `marks` is in use.
  Marks marks{out.cells, before.rows(), out.present};
  RecordingContext ctx;
  // Only InternalFailure becomes a result; another exception type would leave the helper and fail
  // the test. The generator, marks and counts keep whatever state they had at the throw.
  try {
    out.result = text_of(entry(table, scope, rates, out.rng, ctx, marks, &out.pairs));
  } catch (const InternalFailure& e) {
    out.result = std::string("InternalFailure: ") + e.what();
  }
  // Taken after the try block, so warnings given before an error or an exception are kept as well.
  out.warnings = ctx.warnings;
  // Compared by bits because NaN is unequal to itself: an ordinary comparison would report a
  // difference on an unchanged table that has missing cells.
  EXPECT_TRUE(same_bits(copy, before));
  return out;
}

// Starts from a fresh generator. The overload above takes a generator already in use, which lets a
// test carry one through several calls.
Marked mark(const Entry& entry, const Matrix& before, const ColumnScope& scope, const Rates& rates,
            std::uint64_t seed, bool separate_columns = false) {
  return mark(entry, before, scope, rates, SeededRng::from_seed(seed), separate_columns);
}

// The listed columns of a table, as a table of their own.
Matrix columns_of(const Matrix& table, const std::vector<std::size_t>& columns) {
  Matrix part(table.rows(), columns.size());
  for (std::size_t r = 0; r < table.rows(); ++r) {
    // Columns are renumbered by their place in the list: with {0, 2, 4}, column 2 of the table
    // becomes column 1 of the part.
    for (std::size_t j = 0; j < columns.size(); ++j) part(r, j) = table(r, columns[j]);
  }
  return part;
}

// The marks of a direct call's result: column j of `after` against column `columns[j]` of `before`.
std::vector<std::uint8_t> marks_between(const Matrix& before, const Matrix& after, const std::vector<std::size_t>& columns,
                                        const std::vector<std::size_t>& in_after) {
  std::vector<std::uint8_t> cells;
  // Walks column by column, then row by row, the order in which Marked::cells is laid out, so the
  // two vectors can be compared directly.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    for (std::size_t r = 0; r < before.rows(); ++r) {
      // A cell already NaN in `before` gives 0, since it was missing before the call and is not a
      // hole the call made.
      cells.push_back(std::isnan(after(r, in_after[j])) && !std::isnan(before(r, columns[j])) ? 1 : 0);
    }
  }
  return cells;
}

// Expects the table as it was before the call: the counts describe what was there to blank, not
// what is left.
std::vector<std::uint64_t> present_of(const Matrix& table, const std::vector<std::size_t>& columns) {
  std::vector<std::uint64_t> present;
  for (const std::size_t c : columns) {
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) n += !std::isnan(table(r, c));
    present.push_back(n);
  }
  return present;
}

// The `in_after` argument for a result that holds the targets alone, where target j is column j. A
// result that keeps the whole table passes the targets themselves instead.
std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// The pairs pointer is ignored, as MCAR has no drivers, so `pairs` stays empty on both sides of a
// comparison.
const Entry kMcar = [](const ColumnTable& t, const ColumnScope& s, const Rates& r, SeededRng& rng, CallContext& ctx,
                       Marks& m, std::vector<Pair>*) { return mark_mcar(t, s, r, rng, ctx, m); };
const Entry kMcarLiteral = [](const ColumnTable& t, const ColumnScope& s, const Rates& r, SeededRng& rng,
                              CallContext& ctx, Marks& m, std::vector<Pair>*) {
  return reference::mark_mcar(t, s, r, rng, ctx, m);
};

// The lambda captures by value, so it holds its own copy of the mode and may outlive the argument,
// as it does with the temporary Max{} passed in several tests.
Entry mnar_entry(const Mode& mode, double share, bool literal) {
  return [=](const ColumnTable& t, const ColumnScope& s, const Rates& r, SeededRng& rng, CallContext& ctx, Marks& m,
             std::vector<Pair>*) {
    return literal ? reference::mark_mnar(t, s, mode, share, r, rng, ctx, m) : mark_mnar(t, s, mode, share, r, rng, ctx, m);
  };
}

// Unlike the other entries, this one passes the pairs pointer on, which is how the chosen drivers
// reach Marked::pairs.
Entry mar_entry(const Mode& mode, double share, bool literal) {
  return [=](const ColumnTable& t, const ColumnScope& s, const Rates& r, SeededRng& rng, CallContext& ctx, Marks& m,
             std::vector<Pair>* pairs) {
    return literal ? reference::mark_mar(t, s, mode, share, r, rng, ctx, m, pairs)
                   : mark_mar(t, s, mode, share, r, rng, ctx, m, pairs);
  };
}

// A share of NaN cells for a table of `mode`: none for GM, whose Gaussian of a column with a NaN
// draws NaN samples (an internal failure, tested where the passes are).
double gm_share(const Mode& mode, double share) { return std::holds_alternative<Gm>(mode) ? 0.0 : share; }

// Each list is in strictly ascending order, as the entries require. They cover a single column,
// gaps between columns, and every column of a five-column table.
const std::vector<std::vector<std::size_t>> kTargets = {{0}, {2}, {1, 3}, {0, 2, 4}, {0, 1, 2, 3, 4}};

TEST(MarkMcar, OneRateGivesTheHolesOfATableOfTheTargetsAlone) {
  for (const auto& targets : kTargets) {
    // The rate counts against all cells of the targets, missing ones included: 0.7 of one 60-row
    // target asks for 42 cells while about 48 are present at a NaN share of 0.2. The last case has
    // no rows at all.
    for (const auto& [rows, share, rate] : {std::tuple{60, 0.0, 0.3}, std::tuple{60, 0.2, 0.7},
                                            std::tuple{50000, 0.0, 0.2}, std::tuple{50000, 0.1, 0.6},
                                            std::tuple{0, 0.0, 0.5}}) {
      const Matrix before = flavored_table(rows, 5, 4, Flavor{.nan_share = share, .odd_nans = true});
      const ColumnScope scope{targets, {}};
      const Marked fast = mark(kMcar, before, scope, Rates::one(rate), 2);
      expect_same(fast, mark(kMcarLiteral, before, scope, Rates::one(rate), 2), "literal");
      expect_same(fast, mark(kMcar, before, scope, Rates::one(rate), 2, true), "separate columns");
      // drop_mcar blanks this matrix in place, so the holes are found by comparing it with
      // `before`.
      Matrix alone = columns_of(before, targets);
      SeededRng rng = SeededRng::from_seed(2);
      RecordingContext ctx;
      EXPECT_EQ(fast.result, text_of(drop_mcar(alone, rate, rng, ctx)));
      // The marks are compared only after a success; on an error the result text, the generator
      // and the counts still have to agree.
      if (fast.result == "ok") {
        EXPECT_TRUE(fast.cells == marks_between(before, alone, targets, iota(targets.size())));
      }
      EXPECT_TRUE(fast.rng == rng);
      EXPECT_EQ(fast.present, present_of(before, targets));
    }
  }
}

TEST(MarkMcar, ARatePerTargetIsACallPerColumnInTurn) {
  const Matrix before = flavored_table(3000, 5, 6, Flavor{.nan_share = 0.3});
  const std::vector<std::size_t> targets = {0, 2, 3};
  // The zero rate sits in the middle, so the test also shows that such a target leaves the
  // generator where the direct call leaves it, before the third target draws.
  const std::vector<double> rates = {0.1, 0.0, 0.6};
  const Marked fast = mark(kMcar, before, {targets, {}}, Rates::each(rates), 7);
  expect_same(fast, mark(kMcarLiteral, before, {targets, {}}, Rates::each(rates), 7), "literal");
  // One generator runs through all the calls: each column continues where the one before stopped,
  // so the order of the targets is part of the result.
  SeededRng rng = SeededRng::from_seed(7);
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Matrix alone = columns_of(before, {targets[i]});
    RecordingContext ctx;
    // An assertion rather than an expectation, because a failed call would make the marks and the
    // generator of the later columns meaningless.
    ASSERT_TRUE(drop_mcar(alone, rates[i], rng, ctx));
    const auto column = marks_between(before, alone, {targets[i]}, {0});
    expected.insert(expected.end(), column.begin(), column.end());
  }
  EXPECT_TRUE(fast.cells == expected);
  EXPECT_TRUE(fast.rng == rng);
}

TEST(MarkMcar, ATargetAskingMoreThanItHoldsFailsTheCallBeforeAnyDraw) {
  Matrix before = flavored_table(10, 4, 1, Flavor{});
  // Leaves 9 of the 10 cells of column 3 present, one short of what a rate of 1.0 asks for.
  before(0, 3) = std::nan("");
  for (const Entry& entry : {kMcar, kMcarLiteral}) {
    // Target 1 could give its 5 of 10 cells, yet the generator must not move, so all targets are
    // checked before the first one draws. The error names the table's column 3, not its position 1
    // among the targets.
    const Marked out = mark(entry, before, {{1, 3}, {}}, Rates::each({0.5, 1.0}), 5);
    EXPECT_EQ(out.result, "missing_rate[3] asks for 10 cells to be blanked, but only 9 cells are present");
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
    // The counts are filled in even though the call fails.
    EXPECT_EQ(out.present, (std::vector<std::uint64_t>{10, 9}));
    // With one rate the targets are pooled: 2 columns of 10 rows at 1.0 ask for 20 cells against
    // 10 + 9 = 19 present, and the error names no column.
    const Marked one = mark(entry, before, {{1, 3}, {}}, Rates::one(1.0), 5);
    EXPECT_EQ(one.result, "missing_rate asks for 20 cells to be blanked, but only 19 cells are present");
    EXPECT_TRUE(one.rng == SeededRng::from_seed(5));
  }
}

TEST(MarkMnar, OneRateGivesTheHolesOfATableOfTheTargetsAlone) {
  const Mode modes[] = {Gm{0.5, 0.3}, Max{}, Min{}, Block{0.5, 0.5}, Blob{2}};
  for (const Mode& mode : modes) {
    for (const auto& targets : kTargets) {
      for (const double rate : {0.2, 0.9}) {  // the second warns (its cap)
        const Matrix before = flavored_table(300, 5, 3, Flavor{.nan_share = gm_share(mode, 0.1), .repeated = true});
        const ColumnScope scope{targets, {}};
        const Marked fast = mark(mnar_entry(mode, 0.6, false), before, scope, Rates::one(rate), 4);
        expect_same(fast, mark(mnar_entry(mode, 0.6, true), before, scope, Rates::one(rate), 4), mode_name(mode));
        expect_same(fast, mark(mnar_entry(mode, 0.6, false), before, scope, Rates::one(rate), 4, true), "columns");
        // The direct call sees only the targets, so the values of the other columns cannot
        // influence what it blanks; equal marks show the same for the entry.
        const test_tables::Outcome alone =
            test_tables::observe(&drop_mnar, columns_of(before, targets), mode, 0.6, rate, SeededRng::from_seed(4));
        // Only success or failure is compared here, and the direct call's text is printed if they
        // differ.
        EXPECT_EQ(fast.result == "ok", alone.result == "ok") << alone.result;
        EXPECT_EQ(fast.warnings, alone.warnings);
        EXPECT_TRUE(fast.rng == alone.rng);
        if (fast.result == "ok") {
          EXPECT_TRUE(fast.cells == marks_between(before, alone.table, targets, iota(targets.size())));
        }
      }
    }
  }
}

TEST(MarkMnar, ARatePerTargetIsThePerColumnPass) {
  const std::vector<std::size_t> targets = {1, 2, 4};
  const std::vector<double> rates = {0.1, 0.4, 0.0};
  // Block and Blob are absent because they take no rate per target, as the next test shows.
  for (const Mode& mode : {Mode{Gm{0.5, 0.3}}, Mode{Max{}}, Mode{Min{}}}) {
    const Matrix before = flavored_table(400, 5, 9, Flavor{.nan_share = gm_share(mode, 0.1)});
    const Marked fast = mark(mnar_entry(mode, 0.6, false), before, {targets, {}}, Rates::each(rates), 3);
    expect_same(fast, mark(mnar_entry(mode, 0.6, true), before, {targets, {}}, Rates::each(rates), 3), "literal");
    Matrix part = columns_of(before, targets);
    SeededRng rng = SeededRng::from_seed(3);
    RecordingContext ctx;
    // Place passes the targets' column numbers in the five-column table and its width, since
    // `part` itself numbers its columns 0 to 2.
    ASSERT_TRUE(fast::drop_mnar_each(part, mode, rates, rng, ctx, Place{targets, 5}));
    EXPECT_TRUE(fast.cells == marks_between(before, part, targets, iota(targets.size())));
    EXPECT_TRUE(fast.rng == rng);
  }
}

// The refusal depends on the mode and the kind of rates alone: both rates are small enough to be
// met, and the unmoved generator shows that nothing was drawn.
TEST(MarkMnar, APatternWithARatePerTargetIsRefusedBeforeAnyDraw) {
  const Matrix before = flavored_table(30, 4, 1, Flavor{});
  for (const Mode& mode : {Mode{Block{}}, Mode{Blob{2}}}) {
    const Marked out = mark(mnar_entry(mode, 0.6, false), before, {{0, 1}, {}}, Rates::each({0.1, 0.1}), 5);
    EXPECT_EQ(out.result, std::string("missing_rate: a rate per column has no meaning for mode ") + mode_name(mode) +
                              ", which places its pattern over all chosen columns at once; pass one rate");
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
  }
}

// What a direct MAR call leaves behind. `table` is the whole table with its new holes, so columns
// keep their original numbers.
struct MarRun {
  Matrix table;
  SeededRng rng;
  std::vector<Pair> pairs;
  std::vector<std::string> warnings;
  std::string result = "ok";
};

// The generator comes in by value and goes out in the result, so a caller that chains calls must
// take `rng` from each run before starting the next.
MarRun mar_in(const Matrix& before, const std::vector<std::size_t>& targets, const Mode& mode, double share,
              double rate, SeededRng rng) {
  // The call writes its holes into a clone, so `before` stays as given for the next call and for
  // marks_between.
  MarRun out{before.clone(), rng, {}, {}};
  RecordingContext ctx;
  out.result = text_of(drop_mar_in(out.table, MarScope{targets, &out.pairs}, mode, share, rate, out.rng, ctx));
  out.warnings = ctx.warnings;
  return out;
}

TEST(MarkMar, OneRateIsTheCallOnTheWholeTableWithItsTargetsFromTheScope) {
  const Mode modes[] = {Gm{0.5, 0.3}, Max{}, Min{}};
  for (const Mode& mode : modes) {
    for (const auto& targets : kTargets) {
      for (const double rate : {0.1, 0.3, 0.9}) {
        // Six columns, while the target lists reach only column 4, so column 5 is a non-target for
        // every list.
        const Matrix before = flavored_table(500, 6, 5, Flavor{.nan_share = gm_share(mode, 0.05)});
        const ColumnScope scope{targets, {}};
        const Marked fast = mark(mar_entry(mode, 0.4, false), before, scope, Rates::one(rate), 8);
        expect_same(fast, mark(mar_entry(mode, 0.4, true), before, scope, Rates::one(rate), 8), mode_name(mode));
        expect_same(fast, mark(mar_entry(mode, 0.4, false), before, scope, Rates::one(rate), 8, true), "columns");
        const MarRun whole = mar_in(before, targets, mode, 0.4, rate, SeededRng::from_seed(8));
        EXPECT_EQ(fast.result, whole.result);
        EXPECT_EQ(fast.warnings, whole.warnings);
        EXPECT_TRUE(fast.rng == whole.rng);
        EXPECT_TRUE(fast.pairs == whole.pairs);
        if (fast.result == "ok") {
          // `targets` is passed twice because the result is the whole table, where each target
          // keeps its column number.
          EXPECT_TRUE(fast.cells == marks_between(before, whole.table, targets, targets));
        }
      }
    }
  }
}

// A table whose column 1 is constant and column 4 holds a NaN: their coefficients are NaN, so a
// target among them takes the fallback driver.
Matrix with_degenerate_columns(Matrix table) {
  // The writes below need at least 5 columns and 4 rows. The matrix is the function's own
  // parameter, so the caller gets the changed table only through the return value.
  for (std::size_t r = 0; r < table.rows(); ++r) table(r, 1) = 2.0;
  table(3, 4) = std::nan("");
  return table;
}

// Later targets must not see the holes of earlier ones: every expected call starts from the same
// `before`, and only the generator is carried over.
TEST(MarkMar, ARatePerTargetIsOneCallPerTargetOnTheTableAsGiven) {
  struct Case {
    Mode mode;
    bool degenerate;
  };
  for (const auto& [mode, degenerate] : {Case{Gm{0.5, 0.3}, false}, Case{Max{}, false}, Case{Min{}, false},
                                         Case{Max{}, true}}) {
    Matrix before = flavored_table(700, 6, 2, Flavor{.nan_share = gm_share(mode, 0.05), .repeated = true});
    if (degenerate) before = with_degenerate_columns(std::move(before));
    // Includes columns 1 and 4, the two that with_degenerate_columns alters, so the last case
    // sends targets through the fallback driver.
    const std::vector<std::size_t> targets = {0, 1, 3, 4};
    const std::vector<double> rates = {0.2, 0.0, 0.7, 0.3};  // 0.7 warns: the table's cap
    const Marked fast = mark(mar_entry(mode, 0.4, false), before, {targets, {}}, Rates::each(rates), 6);
    expect_same(fast, mark(mar_entry(mode, 0.4, true), before, {targets, {}}, Rates::each(rates), 6), "literal");
    SeededRng rng = SeededRng::from_seed(6);
    std::vector<std::uint8_t> cells;
    std::vector<Pair> pairs;
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Each call has one target and its own rate, so any cap and its warning apply to that target
      // alone.
      const MarRun one = mar_in(before, {targets[i]}, mode, 0.4, rates[i], rng);
      ASSERT_EQ(one.result, "ok");
      // Without this hand-over each target would start again from seed 6 and the draws would no
      // longer match those of the single call.
      rng = one.rng;
      const auto column = marks_between(before, one.table, {targets[i]}, {targets[i]});
      cells.insert(cells.end(), column.begin(), column.end());
      pairs.insert(pairs.end(), one.pairs.begin(), one.pairs.end());
      warnings.insert(warnings.end(), one.warnings.begin(), one.warnings.end());
    }
    EXPECT_EQ(fast.result, "ok");
    EXPECT_TRUE(fast.cells == cells);
    EXPECT_TRUE(fast.rng == rng);
    EXPECT_TRUE(fast.pairs == pairs);
    EXPECT_EQ(fast.warnings, warnings);
    // Pins the count as well as the equality above, which two empty lists would also satisfy. Only
    // the 0.7 target warns; the zero rate and the fallback driver add nothing.
    EXPECT_EQ(warnings.size(), 1u);
  }
}

TEST(MarkMar, ListedDriversAreTheOnlyOnesThatDrive) {
  const Matrix before = flavored_table(400, 6, 12, Flavor{});
  // Column 4 is both a target and a listed driver, while column 2 only drives. As no column may
  // drive itself, target 4 is left with column 2.
  const ColumnScope scope{{0, 1, 4}, {2, 4}};
  for (const bool literal : {false, true}) {
    const Marked out = mark(mar_entry(Max{}, 0.4, literal), before, scope, Rates::one(0.3), 1);
    ASSERT_EQ(out.result, "ok");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(out.pairs.empty());
    for (const Pair& pair : out.pairs) {
      EXPECT_TRUE(pair.driver == 2 || pair.driver == 4) << pair.driver;
      EXPECT_NE(pair.driver, pair.target);
    }
    const Marked each = mark(mar_entry(Max{}, 0.4, literal), before, scope, Rates::each({0.1, 0.1, 0.1}), 1);
    ASSERT_EQ(each.result, "ok");
    for (const Pair& pair : each.pairs) EXPECT_TRUE(pair.driver == 2 || pair.driver == 4) << pair.driver;
    // The calls one target at a time, with the same drivers listed.
    SeededRng rng = SeededRng::from_seed(1);
    std::vector<std::uint8_t> cells;
    std::vector<Pair> pairs;
    for (const std::size_t target : scope.targets) {
      // The driver list stays whole even for target 4, where it names the target itself; column 2
      // is then the driver that is not a target.
      const Marked one = mark(mar_entry(Max{}, 0.4, literal), before, {{target}, scope.drivers}, Rates::one(0.1), rng);
      rng = one.rng;
      cells.insert(cells.end(), one.cells.begin(), one.cells.end());
      pairs.insert(pairs.end(), one.pairs.begin(), one.pairs.end());
    }
    EXPECT_TRUE(each.cells == cells);
    EXPECT_TRUE(each.pairs == pairs);
    EXPECT_TRUE(each.rng == rng);
  }
  // Both listed drivers, 1 and 4, are among the targets, so with one rate none is left that is not
  // a target. The call is refused before it draws.
  const Marked refused = mark(mar_entry(Max{}, 0.4, false), before, {{0, 1, 4}, {1, 4}}, Rates::one(0.3), 1);
  EXPECT_EQ(refused.result, "drivers: at least one column that may drive must not be a target");
  EXPECT_TRUE(refused.rng == SeededRng::from_seed(1));
}

// Tables taller than a block of rows of the pool: the gathering, the marks and the restored
// columns of a rate per target, block by block, from both table layouts.
TEST(Entries, TallTablesGiveTheDirectCallsHoles) {
  const Matrix before = flavored_table(40000, 4, 3, Flavor{.nan_share = 0.1});
  const std::vector<std::size_t> targets = {0, 2, 3};
  // The expected results come from the same direct calls in both rounds, so the two layouts are
  // held to the same holes.
  for (const bool separate : {false, true}) {
    const Marked mnar = mark(mnar_entry(Max{}, 0.6, false), before, {targets, {}}, Rates::one(0.2), 4, separate);
    const test_tables::Outcome alone =
        test_tables::observe(&drop_mnar, columns_of(before, targets), Max{}, 0.6, 0.2, SeededRng::from_seed(4));
    EXPECT_TRUE(mnar.cells == marks_between(before, alone.table, targets, iota(3)));
    EXPECT_EQ(mnar.present, present_of(before, targets));
    const Marked mar = mark(mar_entry(Min{}, 0.4, false), before, {targets, {}}, Rates::each({0.1, 0.05, 0.2}), 4,
                            separate);
    SeededRng rng = SeededRng::from_seed(4);
    std::vector<std::uint8_t> cells;
    for (std::size_t i = 0; i < 3; ++i) {
      // One target and one rate at a time on the untouched table, with the generator handed on, as
      // the entry has to behave for a rate per target.
      const MarRun one = mar_in(before, {targets[i]}, Min{}, 0.4, std::vector<double>{0.1, 0.05, 0.2}[i], rng);
      rng = one.rng;
      const auto column = marks_between(before, one.table, {targets[i]}, {targets[i]});
      cells.insert(cells.end(), column.begin(), column.end());
    }
    EXPECT_TRUE(mar.cells == cells);
    EXPECT_TRUE(mar.rng == rng);
  }
}

TEST(Entries, NoTargetsBlankNothingAndDrawNothing) {
  const Matrix before = flavored_table(20, 3, 1, Flavor{});
  for (const Entry& entry : {kMcar, mnar_entry(Max{}, 0.6, false), mar_entry(Gm{0.5, 0.3}, 0.4, false)}) {
    // Covers both kinds of rates; the empty list is the one that fits a scope of zero targets, one
    // rate for each.
    for (const Rates& rates : {Rates::one(0.5), Rates::each({})}) {
      const Marked out = mark(entry, before, {{}, {}}, rates, 1);
      EXPECT_EQ(out.result, "ok");
      EXPECT_TRUE(out.rng == SeededRng::from_seed(1));
    }
  }
}

// These are broken preconditions of the caller, reported by an exception, whereas a rate that
// cannot be met comes back as an ordinary error.
TEST(Entries, ScopesRatesAndMarksThatDoNotFitAreInternalFailures) {
  const Matrix before = flavored_table(5, 3, 1, Flavor{});
  const Rates one = Rates::one(0.2);
  for (const Entry& entry : {kMcar, mnar_entry(Max{}, 0.6, false), mar_entry(Max{}, 0.4, false)}) {
    // In turn: targets in descending order, a target listed twice, a target past the last column
    // (the table has columns 0 to 2), and drivers in descending order.
    for (const ColumnScope& scope : {ColumnScope{{1, 0}, {}}, ColumnScope{{1, 1}, {}}, ColumnScope{{3}, {}},
                                     ColumnScope{{0}, {2, 1}}}) {
      // rfind with position 0 matches only at the start of the text, so this checks the prefix and
      // leaves the message free.
      EXPECT_EQ(mark(entry, before, scope, one, 1).result.rfind("InternalFailure", 0), 0u);
    }
    // Two targets with a single rate in the list: the number of rates must equal the number of
    // targets.
    EXPECT_EQ(mark(entry, before, {{0, 1}, {}}, Rates::each({0.1}), 1).result.rfind("InternalFailure", 0), 0u);
  }
}

}  // namespace
}  // namespace gapforge::engine
