// Logistic MAR and MNAR, self-masking and quantile censoring: the fast passes against the literal
// ones on tables of random cases (marks, generator, report bit for bit), the same holes under other
// pool sizes, the intercept's fit, the errors returned before any draw, and what the holes must
// depend on (fixed seeds: the figures cannot flake).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/logistic.hpp"
#include "engine/test_seams.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Flavor;
using test_tables::flavored_table;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One call of a mechanism, as the entries take it.
using Entry = std::function<DropResult(const ColumnTable&, const ColumnScope&, std::span<const double>, SeededRng&,
                                       CallContext&, Marks&, HolesInfo*)>;

// Holds what one call leaves behind: the marks, the generator as it stands afterwards, the report
// and the outcome as text. Two runs can then be compared field by field once both have finished.
struct Called {
  // One byte per cell, target after target: the cell of row r in target slot s is at s * rows + r.
  // The slot is the position in scope.targets, not the column's number in the table.
  std::vector<std::uint8_t> marks;
  SeededRng rng;
  HolesInfo info;
  // Stays "ok" unless the entry returns an error, whose text then replaces it.
  std::string result;
};

// Runs one entry from fresh marks and a generator made from the seed, so two calls with the same
// seed and table start alike, and differences between the results come from the entries. The marks
// and the generator are returned after an error too, which lets the error tests check that neither
// was touched.
Called call(const Entry& entry, const Matrix& table, const ColumnScope& scope, std::vector<double> rates,
            std::uint64_t seed) {
  // A single rate stands for every target: {0.3} with four targets becomes {0.3, 0.3, 0.3, 0.3}. A
  // list with one rate per target passes through as it is.
  if (rates.size() == 1 && scope.targets.size() != 1) rates.assign(scope.targets.size(), rates[0]);
  Called out{std::vector<std::uint8_t>(table.rows() * scope.targets.size(), 0), SeededRng::from_seed(seed), {}, "ok"};
  // The entry writes through this into out.marks, so the buffer must already have its full size of
  // rows times targets.
  Marks marks{out.marks, table.rows()};
  RecordingContext ctx;
  const DropResult result = entry(ColumnTable::of(table), scope, rates, out.rng, ctx, marks, &out.info);
  if (!result) out.result = result.error().text;
  return out;
}

// Equality of bits rather than of values: NaN matches a NaN with the same payload, which == would
// deny, and -0 differs from +0, which == would miss. The report needs the first, as a cut edge
// that does not apply is NaN.
bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Checks the outcome, the generator, the marks and the report of two runs. The generator matters
// even when the marks agree: a pass that drew one output more or less would shift whatever the
// caller draws next.
void expect_same(const Called& fast, const Called& literal, const std::string& what) {
  EXPECT_EQ(fast.result, literal.result) << what;
  EXPECT_TRUE(fast.rng == literal.rng) << what;
  EXPECT_TRUE(fast.marks == literal.marks) << what;
  EXPECT_EQ(fast.info.drivers, literal.info.drivers) << what;
  EXPECT_EQ(fast.info.present, literal.info.present) << what;
  // Stops here when the lengths differ, because the loop below indexes both lists by the length of
  // the first. The assertion leaves this helper but not the test that called it.
  ASSERT_EQ(fast.info.columns.size(), literal.info.columns.size()) << what;
  for (std::size_t i = 0; i < fast.info.columns.size(); ++i) {
    const HoleColumnInfo &a = fast.info.columns[i], &b = literal.info.columns[i];
    EXPECT_EQ(a.column, b.column) << what;
    EXPECT_EQ(a.role, b.role) << what;
    EXPECT_EQ(a.weights, b.weights) << what;
    EXPECT_TRUE(same_double(a.intercept, b.intercept)) << what << ": " << a.intercept << " vs " << b.intercept;
    EXPECT_TRUE(same_double(a.low, b.low) && same_double(a.high, b.high)) << what;
    EXPECT_EQ(a.eligible, b.eligible) << what;
  }
}

// The four mechanisms with given parameters, fast and literal.
struct Mechanism {
  std::string name;
  Entry fast, literal;
};

// Builds six pairs, since quantile censoring comes once for each cut. Both sides of a pair get the
// same parameters, so the reference answers exactly the question put to the fast pass.
std::vector<Mechanism> mechanisms(bool exact) {
  const LogisticParams logistic{.obs_share = 0.4, .weights = {}, .strength = 2.0, .exact = exact};
  const SelfMaskParams self{.weights = {}, .strength = 1.5, .exact = exact};
  // With q = 0.5 a rate above 0.5 would be refused, so tests that use these pairs must stay below
  // it.
  auto quantile = [exact](Cut cut, double share) {
    return QuantileParams{.q = 0.5, .cut = cut, .share = share, .exact = exact};
  };
  // Fits an entry and its parameters into the common Entry signature. Both are captured by value,
  // as the returned list outlives the locals of this function.
  auto bind = [](auto entry, auto params) {
    return Entry([entry, params](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g,
                                 CallContext& c, Marks& m, HolesInfo* i) { return entry(t, s, params, r, g, c, m, i); });
  };
  std::vector<Mechanism> out;
  out.push_back({"logistic MAR", bind(&mark_logistic_mar, logistic), bind(&reference::mark_logistic_mar, logistic)});
  out.push_back({"logistic MNAR", bind(&mark_logistic_mnar, logistic), bind(&reference::mark_logistic_mnar, logistic)});
  out.push_back({"self-masked", bind(&mark_self_masked, self), bind(&reference::mark_self_masked, self)});
  for (const auto& [cut, name] : {std::pair{Cut::Upper, "upper"}, {Cut::Lower, "lower"}, {Cut::Both, "both"}}) {
    out.push_back({std::string("quantile ") + name, bind(&mark_quantile, quantile(cut, 0.6)),
                   bind(&reference::mark_quantile, quantile(cut, 0.6))});
  }
  return out;
}

struct Case {
  std::size_t rows, cols;
  Flavor flavor;
  double rate;
};

TEST(LogisticAgainstReference, SameMarksDrawsAndReportOnRandomTables) {
  const Case cases[] = {
      {1, 2, {}, 0.2},
      {2, 3, {}, 0.5},
      {7, 3, {.nan_share = 0.1}, 0.2},
      {30, 5, {.repeated = true}, 0.3},        // ties at the cuts, flat columns
      {64, 4, {.nan_share = 0.2, .odd_nans = true}, 0.25},
      {200, 6, {}, 0.0},                       // asks for nothing
      {200, 3, {.huge = true}, 0.4},           // magnitudes whose squares overflow
      {40000, 3, {.nan_share = 0.05}, 0.2},    // several blocks of rows
      {40000, 3, {.nan_share = 0.05, .repeated = true}, 0.2},  // ties in a radix window, sampled fits
      {0, 3, {}, 0.3},
  };
  // Raised before each use and never reset, so the 2 x 6 x 10 combinations use the seeds 1 to 120,
  // each for its table and its generator. The seed in a failure message is therefore enough to
  // rebuild that case, but adding a case or a mechanism renumbers those after it.
  std::uint64_t seed = 0;
  for (const bool exact : {false, true}) {
    for (const Mechanism& m : mechanisms(exact)) {
      for (const Case& c : cases) {
        ++seed;
        const Matrix table = flavored_table(c.rows, c.cols, seed, c.flavor);
        const ColumnScope scope = ColumnScope::all(c.cols);
        // The quantile rate may not pass q = 0.5; logistic rates are kept below the present share.
        const double rate = std::min(c.rate, 0.45);
        const std::string what = m.name + (exact ? " exact" : "") + " rows " + std::to_string(c.rows) +
                                 " cols " + std::to_string(c.cols) + " seed " + std::to_string(seed);
        const Called fast = call(m.fast, table, scope, {rate}, seed);
        const Called literal = call(m.literal, table, scope, {rate}, seed);
        expect_same(fast, literal, what);
        // Without this, two passes that fail with the same text would count as agreeing and the
        // case would test nothing.
        EXPECT_EQ(fast.result, "ok") << what;
      }
    }
  }
}

// Covers what the random tables leave out: a target list with gaps, drivers named by the caller,
// one of them also a target, and fixed weights.
TEST(LogisticAgainstReference, ChosenColumnsGivenDriversAndPerColumnRates) {
  const Matrix table = flavored_table(3000, 6, 77, Flavor{.nan_share = 0.1});
  // Column 2 is both target and driver, which leaves columns 1, 4 and 5 for the logistic holes.
  // The rates go by target position: 0.1 for column 1, 0.3 for column 2, 0.2 for column 4 and 0.05
  // for column 5.
  ColumnScope scope{.targets = {1, 2, 4, 5}, .drivers = {0, 2}};
  const std::vector<double> rates = {0.1, 0.3, 0.2, 0.05};
  for (const bool exact : {false, true}) {
    // Two drivers by three receiving columns make six weights, stored driver by driver: 1.0, -2.0,
    // 0.5 belong to driver 0 and 0.0, 0.0, 3.0 to driver 2. Column 1 thus takes the first of each
    // row, (1.0, 0.0), column 4 takes (-2.0, 0.0) and column 5 takes (0.5, 3.0).
    const LogisticParams given{.obs_share = 0.3, .weights = {1.0, -2.0, 0.5, 0.0, 0.0, 3.0}, .strength = 3.0,
                               .exact = exact};
    for (const auto& [fast, literal] :
         {std::pair{&mark_logistic_mar, &reference::mark_logistic_mar},
          std::pair{&mark_logistic_mnar, &reference::mark_logistic_mnar}}) {
      auto bound = [&](auto entry) {
        return Entry([entry, given](const ColumnTable& t, const ColumnScope& s, std::span<const double> r,
                                    SeededRng& g, CallContext& c, Marks& m, HolesInfo* i) {
          return entry(t, s, given, r, g, c, m, i);
        });
      };
      const Called a = call(bound(fast), table, scope, rates, 5);
      const Called b = call(bound(literal), table, scope, rates, 5);
      expect_same(a, b, exact ? "exact" : "expected");
      // Must hold before the report is read: front() on an empty list is undefined.
      ASSERT_EQ(a.result, "ok");
      EXPECT_EQ(a.info.drivers, (std::vector<std::size_t>{0, 2}));
      // Column 2 drives: no logistic holes there (MNAR blanks it at random, after the targets).
      const auto& columns = a.info.columns;
      EXPECT_EQ(columns.front().column, 1u);
      // Column 1's weights, one per driver in driver order. Reading the matrix the other way round
      // would give (1.0, -2.0), so this pins the layout.
      EXPECT_EQ(columns.front().weights, (std::vector<double>{1.0, 0.0}));
    }
  }
}

// The thread count may change the speed but not the result: the marks and the generator must not
// depend on how the rows are divided among workers.
TEST(LogisticAgainstReference, SameHolesUnderOneTwoAndFourThreads) {
  const Matrix table = flavored_table(50000, 5, 3, Flavor{.nan_share = 0.05});
  for (const bool exact : {false, true}) {
    for (const Mechanism& m : mechanisms(exact)) {
      // Computed in the parent under whatever thread setting it has, and then used as the
      // yardstick for the three fixed counts.
      const Called here = call(m.fast, table, ColumnScope::all(5), {0.3}, 8);
      for (const char* threads : {"1", "2", "4"}) {
        // The variable is set inside a child process, so the parent and the later rounds keep
        // their own environment. The comparison has to happen in the child as well, and its
        // verdict comes back as the status, 0 for equal.
        const int status = test_tables::in_child([&] {
          ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
          const Called there = call(m.fast, table, ColumnScope::all(5), {0.3}, 8);
          return there.marks == here.marks && there.rng == here.rng;
        });
        EXPECT_EQ(status, 0) << m.name << " with " << threads << " threads";
      }
    }
  }
}

// The fast exact draws look for each column's last chosen key in a window around its intercept,
// and draw a column again by the literal selection where the window misses it: both ways agree
// with the literal pass (a window of width 0 misses nearly always; a wide one never).
TEST(LogisticAgainstReference, ExactDrawsAgreeWhetherTheWindowHoldsTheLastKeyOrNot) {
  // One table with repeated values, where many cells share a score, and one without, so the window
  // is tried on crowded and on spread scores.
  const Matrix table = flavored_table(40000, 4, 21, Flavor{.nan_share = 0.05, .repeated = true});
  const Matrix smooth = flavored_table(40000, 4, 22, Flavor{.nan_share = 0.05});
  for (const double sigmas : {0.0, 1.0, 8.0, 1e6}) {
    // The setting outlasts the call, so the previous width is kept here and put back at the end of
    // the round. Leaving the loop early would pass this width on to later tests.
    const double before = set_exact_window_sigmas(sigmas);
    for (const Mechanism& m : mechanisms(true)) {
      for (const Matrix* t : {&table, &smooth}) {
        const Called fast = call(m.fast, *t, ColumnScope::all(4), {0.3}, 5);
        const Called literal = call(m.literal, *t, ColumnScope::all(4), {0.3}, 5);
        expect_same(fast, literal, m.name + " window of " + std::to_string(sigmas) + " sd");
      }
    }
    set_exact_window_sigmas(before);
  }
}

// ---- the intercept --------------------------------------------------------------------------------

TEST(LogisticScores, OwnExponentialIsWithinTwoUnitsAndTheSameInLanes) {
  // Two doubles side by side, with integers of the same width for work on their bits.
  typedef double Lanes __attribute__((vector_size(16)));
  typedef std::int64_t BitLanes __attribute__((vector_size(16)));
  std::uint64_t worst = 0;
  // Runs x from about -300 to 300 in steps of a thousandth. The small extra term, up to 6e-7
  // either way, keeps the points from all being round multiples of the step.
  for (int i = -300000; i <= 300000; ++i) {
    const double x = i / 1000.0 + (i % 7) * 1e-7;  // the whole range, off the grid too
    const double mine = logistic::exp_score(x), libm = std::exp(x);
    // Both results are positive, finite doubles, and for those the bit patterns read as integers
    // rise by one from each value to the next. Their difference is therefore the distance in units
    // of the last place.
    const auto a = std::bit_cast<std::int64_t>(mine), b = std::bit_cast<std::int64_t>(libm);
    worst = std::max<std::uint64_t>(worst, static_cast<std::uint64_t>(a > b ? a - b : b - a));
    // The lanes get x and -x, so a result that leaked from one lane into the other would show.
    // Equality is of bits, because code that uses lanes and code that does not must give the same
    // holes.
    const Lanes lanes = logistic::exp_of_score<Lanes, BitLanes>(Lanes{x, -x});
    ASSERT_TRUE(same_double(lanes[0], mine) && same_double(lanes[1], logistic::exp_score(-x))) << x;
  }
  EXPECT_LE(worst, 2u);
  EXPECT_EQ(logistic::exp_score(0.0), 1.0);
}

// Fits an intercept and then adds up the chances it implies, cell by cell: the sum must come back
// to the count asked for, over flat, ordinary and very steep scores.
TEST(LogisticFit, ExpectedCountMeetsTheAskedOne) {
  SeededRng rng = SeededRng::from_seed(4);
  std::vector<double> raw(5000);
  for (double& r : raw) r = logistic::uniform(rng.next_u32()) * 6.0 - 4.0;
  // Leaves 4999 eligible cells out of 5000, the number passed to both calls below. The largest
  // count, 4998.5, stays just under it, since a count equal to it has no finite intercept.
  raw[17] = std::nan("");  // not eligible
  for (const double factor : {0.0, 0.3, 1.0, 25.0, 1e6}) {
    for (const double count : {0.5, 1.0, 250.0, 2500.0, 4998.5}) {
      // A fresh copy for every pair of factor and count, so that raw still holds the unprepared
      // scores for the sum below.
      std::vector<double> column = raw;
      const bool scaled = logistic::prepare_scores(column, factor, count, 4999);
      // The factors up to 25 must take the scaled form and 1e6 the direct one, so both forms of
      // the fit are exercised. The flag has to travel to fit_intercept, which needs to know what
      // the column now holds.
      EXPECT_EQ(scaled, factor < 50.0);
      const double b = logistic::fit_intercept(column, scaled, count, 4999, {});
      ASSERT_TRUE(std::isfinite(b)) << factor << " " << count;
      double expected = 0.0;
      for (const double r : raw) {
        // r == r is false for NaN alone, so the missing score adds nothing to the sum.
        if (r == r) expected += logistic::sigmoid(factor * r + b);
      }
      // Steep scores make the expected count a step function of b: only within a cell there.
      const double tolerance = factor >= 25.0 ? 1.0 : 1e-6 * count;
      // With factor 1 and count 250 the sum may be off by 0.00025; from factor 25 upwards it may
      // be off by one whole cell.
      EXPECT_NEAR(expected, count, tolerance) << "factor " << factor << " count " << count;
    }
  }
}

// The intercept of a column of raw scores.
double fitted(std::vector<double> raw, double factor, double count, std::uint64_t eligible) {
  const bool scaled = logistic::prepare_scores(raw, factor, count, eligible);
  return logistic::fit_intercept(raw, scaled, count, eligible, {});
}

// Goes through the counts and scores where a search for the intercept could run forever or divide
// by nothing: none asked, all asked, equal scores, an empty column and a wide gap.
TEST(LogisticFit, EndsOnEveryEdge) {
  const std::vector<double> flat(100, 0.25);
  // No finite intercept brings every chance down to 0 or up to 1, so the two extreme counts are
  // answered with the infinities.
  EXPECT_EQ(fitted(flat, 1.0, 0.0, 100), -kInf);
  EXPECT_EQ(fitted(flat, 1.0, 100.0, 100), kInf);
  // All cells share the score 2 x 0.25 = 0.5, so each needs the chance 20 / 100 = 0.2. That gives
  // b = logit(0.2) - 0.5, about -1.886.
  EXPECT_NEAR(fitted(flat, 2.0, 20.0, 100), logistic::logit(0.2) - 0.5, 1e-12);
  // A factor of 0 removes the scores altogether, and the intercept alone must give 30 / 100.
  EXPECT_DOUBLE_EQ(logistic::sigmoid(fitted(flat, 0.0, 30.0, 100)), 0.3);
  EXPECT_NEAR(fitted(flat, 1e4, 20.0, 100), logistic::logit(0.2) - 2500.0, 1e-9);  // the direct form
  // With nothing eligible the count is both zero and the whole column; the answer for zero wins.
  EXPECT_EQ(fitted({}, 1.0, 0.0, 0), -kInf);
  // Two clusters far apart (the direct form): the fit still ends, on the gap between them.
  std::vector<double> split(100, -1.0);
  for (std::size_t i = 50; i < 100; ++i) split[i] = 1.0;
  // The scores become -1000 and 1000, so a wide band of intercepts gives the expected count of 50.
  // Since no single value is right, the test asks only for a finite one.
  const double b = fitted(split, 1e3, 50.0, 100);
  EXPECT_TRUE(std::isfinite(b));
}

TEST(LogisticStandardizer, FlatColumnsAndMissingValuesGiveZero) {
  logistic::Range range;
  for (const double x : {3.0, 3.0, 3.0}) range.add(x);
  logistic::Standardizer s = logistic::Standardizer::of(range);
  // Known from the range alone: a flat column needs neither moments nor finish() before z() may be
  // called, and it gives 0 although there is no spread to divide by.
  EXPECT_TRUE(s.flat);
  EXPECT_EQ(s.z(3.0), 0.0);
  logistic::Range two;
  two.add(1.0);
  two.add(3.0);
  s = logistic::Standardizer::of(two);
  // The order matters for a column that is not flat: the range comes first, then the moments of
  // the mapped values, then finish(), and z() after that.
  const double mapped[] = {s.mapped(1.0), s.mapped(3.0)};
  s.finish(logistic::Moments::of(mapped, 2));
  // The mean is 2 and the deviation 1, dividing the squares by n = 2. Dividing by n - 1 would give
  // about -0.707 here.
  EXPECT_DOUBLE_EQ(s.z(1.0), -1.0);
  EXPECT_DOUBLE_EQ(s.z(3.0), 1.0);
  // A missing driver value counts as the column's mean and so moves no score.
  EXPECT_EQ(s.z(std::nan("")), 0.0);
}

// ---- errors, before any draw ----------------------------------------------------------------------

LogisticParams lp(double obs_share = 0.3, std::vector<double> weights = {}, double strength = 1.0) {
  return LogisticParams{.obs_share = obs_share, .weights = std::move(weights), .strength = strength, .exact = false};
}

// Each case breaks one rule and expects its exact text. The order inside the entries is what is
// tested: every check has to come before the first draw and the first mark, so that a refused call
// leaves the caller's generator and marks as they were.
TEST(LogisticErrors, ReturnedBeforeAnyDrawWithNothingMarked) {
  Matrix table = flavored_table(10, 3, 2, Flavor{});
  Matrix with_infinity = table.clone();
  // The cases with this table name no drivers, yet the infinity must be reported with the
  // generator unmoved, so the check cannot wait for a draw to choose them.
  with_infinity(4, 1) = kInf;
  Matrix sparse = table.clone();
  // Leaves 4 present cells in column 2. Rates count all 10 rows, so 0.5 asks for 5 cells and is
  // one too many. For the quantile with q = 0.5 just 2 of the 4 lie beyond the cut, and a rate of
  // 0.3, or 3 cells, already fails.
  for (std::size_t r = 0; r < 6; ++r) sparse(r, 2) = std::nan("");
  const ColumnScope all = ColumnScope::all(3);
  auto logistic = [](LogisticParams p) {
    return Entry([p](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g,
                     CallContext& c, Marks& m, HolesInfo* i) { return mark_logistic_mar(t, s, p, r, g, c, m, i); });
  };
  auto self = [](SelfMaskParams p) {
    return Entry([p](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g,
                     CallContext& c, Marks& m, HolesInfo* i) { return mark_self_masked(t, s, p, r, g, c, m, i); });
  };
  auto quantile = [](QuantileParams p) {
    return Entry([p](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g,
                     CallContext& c, Marks& m, HolesInfo* i) { return mark_quantile(t, s, p, r, g, c, m, i); });
  };
  const struct {
    Entry entry;
    // Points at one of the tables above, which must outlive the array.
    const Matrix* table;
    ColumnScope scope;
    double rate;
    std::string text;
  } cases[] = {
      {logistic(lp(0.0)), &table, all, 0.2, "obs_share must lie strictly between 0 and 1, got 0"},
      {logistic(lp(1.0)), &table, all, 0.2, "obs_share must lie strictly between 0 and 1, got 1"},
      {logistic(lp(0.3, {}, std::nan(""))), &table, all, 0.2, "strength must be a finite number, got NaN"},
      {logistic(lp(0.3, {1.0, 2.0, 3.0})), &table, all, 0.2,
       "weights must have the shape (drivers, targets) = (1, 2) (2 numbers), got 3"},
      {logistic(lp(0.3, {1.0, kInf})), &table, all, 0.2, "weights must be finite numbers, got inf"},
      {logistic(lp()), &table, ColumnScope{.targets = {0, 1}, .drivers = {0, 1}}, 0.2,
       "the drivers cover every column that may receive holes: no column is left to blank"},
      {logistic(lp()), &table, ColumnScope{.targets = {1}, .drivers = {}}, 0.2,
       "a logistic mechanism needs at least two columns (one to drive, one to receive holes), got 1"},
      {logistic(lp()), &with_infinity, all, 0.2,
       "column 1 holds infinite values: a column that drives holes must be finite (missing values are allowed)"},
      {logistic(lp()), &sparse, all, 0.5,
       "missing_rate asks for 5 cells of column 2 to be blanked, but it has only 4 present cells"},
      {logistic(lp()), &table, all, 1.5, "missing_rate must be between 0 and 1, got 1.5"},
      {self(SelfMaskParams{.weights = {1.0}, .strength = 1.0, .exact = false}), &table, all, 0.2, "weights must hold one weight per column (3 numbers), got 1"},
      {self(SelfMaskParams{.weights = {}, .strength = kInf, .exact = false}), &table, all, 0.2, "strength must be a finite number, got inf"},
      {quantile({.q = 0.2}), &table, all, 0.3,
       "missing_rate 0.3 is above q = 0.2: at most a share q of a column lies beyond its cut"},
      {quantile({.q = 1.0}), &table, all, 0.3, "q must lie strictly between 0 and 1, got 1"},
      {quantile({.share = 0.0}), &table, all, 0.1, "share must lie in (0, 1], got 0"},
      {quantile({.q = 0.5}), &sparse, all, 0.3,
       "missing_rate asks for 3 cells of column 2 to be blanked, but it has only 2 cells beyond its cut"},
  };
  for (const auto& c : cases) {
    const Called out = call(c.entry, *c.table, c.scope, {c.rate}, 9);
    EXPECT_EQ(out.result, c.text);
    // Equal to a generator newly made from the same seed, which means not one output was taken.
    EXPECT_TRUE(out.rng == SeededRng::from_seed(9)) << c.text;
    EXPECT_TRUE(std::all_of(out.marks.begin(), out.marks.end(), [](std::uint8_t m) { return m == 0; })) << c.text;
  }
}

// ---- what the holes depend on (fixed seeds) -------------------------------------------------------

// Share of column `slot`'s cells marked, and the mean of `column` over marked and unmarked rows.
struct Split {
  double share, marked_mean, kept_mean;
};
// The slot picks the marks and the column picks the values, and they may differ: the holes of one
// column can be held against the values of another, such as its driver. The column must have no
// missing values, as a single NaN would spoil a mean.
Split split(const Called& out, const Matrix& table, std::size_t slot, std::size_t column) {
  const std::size_t n = table.rows();
  double marked = 0, marked_sum = 0, kept_sum = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (out.marks[slot * n + r]) {
      ++marked;
      marked_sum += table(r, column);
    } else {
      kept_sum += table(r, column);
    }
  }
  // With nothing marked the marked mean is 0 / 0, hence NaN; a caller must look at the share first
  // or leave that mean alone.
  return {marked / static_cast<double>(n), marked_sum / marked, kept_sum / (static_cast<double>(n) - marked)};
}

TEST(LogisticStatistics, RatePerTargetAndHolesFollowTheDrivers) {
  const std::size_t n = 20000;
  const Matrix table = flavored_table(n, 4, 31, Flavor{});
  const ColumnScope scope{.targets = {0, 1, 2, 3}, .drivers = {0}};
  for (const bool exact : {false, true}) {
    const LogisticParams params{.weights = {1.0, 1.0, -1.0}, .strength = 2.0, .exact = exact};
    for (const bool mnar : {false, true}) {
      const Called out = call(
          Entry([&](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g,
                    CallContext& c, Marks& m, HolesInfo* i) {
            return mnar ? mark_logistic_mnar(t, s, params, r, g, c, m, i) : mark_logistic_mar(t, s, params, r, g, c, m, i);
          }),
          table, scope, {0.3, 0.2, 0.2, 0.1}, 12);
      ASSERT_EQ(out.result, "ok");
      const Split driver = split(out, table, 0, 0);
      // MAR keeps its driver complete, while MNAR also blanks it, at the driver's own rate of 0.3.
      EXPECT_NEAR(driver.share, mnar ? 0.3 : 0.0, 0.015);
      // The targets are 0 to 3, so slot and column number agree here. The sign is that of the
      // column's weight: column 3, with -1, loses cells where the driver is low, and multiplying
      // by the sign lets one bound serve both directions.
      for (const auto& [slot, rate, sign] : {std::tuple{1, 0.2, 1.0}, {2, 0.2, 1.0}, {3, 0.1, -1.0}}) {
        const Split s = split(out, table, slot, 0);
        if (exact) {
          EXPECT_EQ(s.share, std::ceil(rate * n) / n);
        } else {
          // Independent draws at rate 0.2 over 20000 rows spread the share by about 0.0028 at
          // most, so 0.015 is over five such deviations.
          EXPECT_NEAR(s.share, rate, 0.015);
        }
        // Values are uniform on (-10, 10): a driver with strength 2 moves the holes by several units.
        EXPECT_GT(sign * (s.marked_mean - s.kept_mean), 4.0) << slot;
      }
      if (mnar) {  // the driver's random holes do not follow its values
        EXPECT_LT(std::fabs(driver.marked_mean - driver.kept_mean), 0.5);
      }
    }
  }
}

TEST(LogisticStatistics, SelfMaskingFollowsTheCellsOwnValue) {
  const std::size_t n = 20000;
  const Matrix table = flavored_table(n, 2, 41, Flavor{.nan_share = 0.1});
  for (const bool exact : {false, true}) {
    const SelfMaskParams params{.weights = {3.0, -0.5}, .strength = 1.0, .exact = exact};
    const Called out = call(
        Entry([&](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g, CallContext& c,
                  Marks& m, HolesInfo* i) { return mark_self_masked(t, s, params, r, g, c, m, i); }),
        table, ColumnScope::all(2), {0.25}, 3);
    ASSERT_EQ(out.result, "ok");
    for (std::size_t c = 0; c < 2; ++c) {
      double marked = 0, marked_sum = 0, kept = 0, kept_sum = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const double x = table(r, c);
        if (std::isnan(x)) {
          // A cell that is already missing must never be marked. The test stops at once, since the
          // means below would otherwise rest on wrong counts.
          ASSERT_EQ(out.marks[c * n + r], 0);
          continue;
        }
        (out.marks[c * n + r] ? marked : kept) += 1;
        (out.marks[c * n + r] ? marked_sum : kept_sum) += x;
      }
      if (exact) {
        // The rate refers to all rows, not to the present ones: 5000 cells go although about 18000
        // are there to choose from.
        EXPECT_EQ(marked, std::ceil(0.25 * n));
      }
      EXPECT_NEAR(marked / n, 0.25, 0.015);
      const double gap = marked_sum / marked - kept_sum / kept;
      EXPECT_GT(c == 0 ? gap : -gap, 4.0) << c;  // high values go in column 0, low ones in column 1
    }
  }
}

TEST(LogisticStatistics, QuantileHolesLieOnlyBeyondTheCut) {
  const std::size_t n = 20000;
  const Matrix table = flavored_table(n, 3, 51, Flavor{.nan_share = 0.05});
  for (const bool exact : {false, true}) {
    for (const Cut cut : {Cut::Upper, Cut::Lower, Cut::Both}) {
      // The rate of 0.2 is below q = 0.3, as it must be. About 0.95 x 0.3 x 20000 = 5700 cells lie
      // beyond the cut and 4000 are wanted, so some 70 % of them are blanked and the rest stay.
      const QuantileParams params{.q = 0.3, .cut = cut, .share = 1.0, .exact = exact};
      const Called out = call(
          Entry([&](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g, CallContext& c,
                    Marks& m, HolesInfo* i) { return mark_quantile(t, s, params, r, g, c, m, i); }),
          table, ColumnScope::all(3), {0.2}, 6);
      ASSERT_EQ(out.result, "ok");
      for (std::size_t c = 0; c < 3; ++c) {
        const HoleColumnInfo& info = out.info.columns[c];
        std::size_t marked = 0;
        for (std::size_t r = 0; r < n; ++r) {
          if (!out.marks[c * n + r]) continue;
          ++marked;
          const double x = table(r, c);
          // An edge the cut does not use is NaN and is skipped. Both comparisons include the edge
          // itself, so a cell equal to it may be blanked.
          const bool beyond = (!std::isnan(info.low) && x <= info.low) || (!std::isnan(info.high) && x >= info.high);
          ASSERT_TRUE(beyond) << x;
        }
        if (exact) {
          EXPECT_EQ(marked, 4000u);
        } else {
          EXPECT_NEAR(static_cast<double>(marked) / n, 0.2, 0.015);
        }
        // Values uniform on (-10, 10) with 5 % missing: the top 30 % lie above about 4.
        const double expected_edge = cut == Cut::Upper ? info.high : cut == Cut::Lower ? -info.low : 0.0;
        if (cut == Cut::Both) {
          // Cutting 15 % of a width of 20 takes 3 from each end, leaving 14 between the edges.
          EXPECT_NEAR(info.high - info.low, 14.0, 0.6);  // 15 % at each end
        } else {
          // Cutting 30 % takes 6 from one end, so the upper edge is near 10 - 6 = 4 and the lower
          // one near -4, negated above to share this check.
          EXPECT_NEAR(expected_edge, 4.0, 0.3);
        }
      }
    }
  }
}

// A share of 0.3 picks 3 of the 10 columns. The rate then holds for each chosen column and is not
// thinned over all ten: 0.2 x 500 = 100 cells in each, 300 together.
TEST(LogisticStatistics, QuantileShareChoosesColumnsAtRandom) {
  const Matrix table = flavored_table(500, 10, 61, Flavor{});
  const QuantileParams params{.q = 0.5, .cut = Cut::Upper, .share = 0.3, .exact = true};
  const Called out = call(
      Entry([&](const ColumnTable& t, const ColumnScope& s, std::span<const double> r, SeededRng& g, CallContext& c,
                Marks& m, HolesInfo* i) { return mark_quantile(t, s, params, r, g, c, m, i); }),
      table, ColumnScope::all(10), {0.2}, 6);
  ASSERT_EQ(out.info.columns.size(), 3u);
  std::size_t total = 0;
  for (const std::uint8_t m : out.marks) total += m;
  EXPECT_EQ(total, 300u);
}

}  // namespace
}  // namespace gapforge::engine
