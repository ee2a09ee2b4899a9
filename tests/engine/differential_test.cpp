// The fast MAR and MNAR passes against the reference passes: on many random tables (repeated
// values, -0 and +0, NaNs of several kinds, infinities, huge values, single rows and columns) in
// every mode, the blanked tables must agree bit for bit, and so must the generators afterwards,
// the warnings and the errors. Also the blocked driver choice against the literal one. (The
// pickers, order statistics and alive sets have their own tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/drivers.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/gauss.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/test_seams.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Drop;
using test_tables::Flavor;
using test_tables::flavored_table;
using test_tables::kInf;
using test_tables::observe;
using test_tables::Outcome;
using test_tables::same_bits;

std::string describe(const char* mechanism, const Mode& mode, double share, double rate,
                     std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::string text = mechanism;
  text += ' ';
  text += mode_name(mode);
  if (const auto* gm = std::get_if<Gm>(&mode)) {
    text += '(';
    text += std::to_string(gm->mean);
    text += ", ";
    text += std::to_string(gm->var);
    text += ')';
  }
  for (const auto& [name, value] : {std::pair{" share ", std::to_string(share)}, {" rate ", std::to_string(rate)},
                                    {" rows ", std::to_string(rows)}, {" cols ", std::to_string(cols)},
                                    {" seed ", std::to_string(seed)}}) {
    text += name;
    text += value;
  }
  return text;
}

// Runs both engines and reports the first difference, if any.
void expect_same(const char* mechanism, const Matrix& before, const Mode& mode, double share,
                 double rate, std::uint64_t seed, int calls = 1) {
  const bool mar = std::string(mechanism) == "MAR";
  const Drop reference_drop = mar ? &reference::drop_mar : &reference::drop_mnar;
  const Drop fast_drop = mar ? &engine::drop_mar : &engine::drop_mnar;  // what the generators call
  const SeededRng start = SeededRng::from_seed(seed);
  const Outcome expected = observe(reference_drop, before, mode, share, rate, start, calls);
  const Outcome actual = observe(fast_drop, before, mode, share, rate, start, calls);
  const std::string what = describe(mechanism, mode, share, rate, before.rows(), before.cols(), seed);
  EXPECT_EQ(actual.result, expected.result) << what;
  EXPECT_EQ(actual.warnings, expected.warnings) << what;
  EXPECT_TRUE(actual.rng == expected.rng) << what << ": the generators differ afterwards";
  // A failed call's table is discarded (the caller gets no table), so the fast passes may leave
  // it as they like; only a finished call's table is compared.
  if (expected.result == "ok" && !same_bits(actual.table, expected.table)) {
    std::string cells;
    for (std::size_t i = 0; i < before.size() && cells.size() < 300; ++i) {
      const auto a = std::bit_cast<std::uint64_t>(actual.table.data()[i]);
      const auto e = std::bit_cast<std::uint64_t>(expected.table.data()[i]);
      if (a != e) cells += " (" + std::to_string(i / before.cols()) + ", " + std::to_string(i % before.cols()) + ")";
    }
    ADD_FAILURE() << what << ": the tables differ at" << cells;
  }
}

const Mode kValueModes[] = {Gm{0.5, 0.0}, Gm{0.5, 0.3}, Gm{0.2, 1.0}, Gm{0.9, 1e300}, Max{}, Min{}};

// ---- whole calls --------------------------------------------------------------------------------

TEST(FastAgainstReference, SmallRandomTablesInEveryValueMode) {
  const struct {
    const char* name;
    Flavor flavor;
  } flavors[] = {
      {"plain", {}},
      {"repeated values and signed zeros", {.repeated = true}},
      {"some NaN", {.nan_share = 0.1}},
      {"NaNs of every kind", {.nan_share = 0.2, .odd_nans = true}},
      {"infinities", {.infinity_share = 0.15}},
      {"infinities, NaNs and repeats", {.nan_share = 0.1, .infinity_share = 0.1, .repeated = true, .odd_nans = true}},
      {"huge", {.huge = true}},
      {"huge with infinities", {.infinity_share = 0.1, .huge = true}},
  };
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {1, 4}, {5, 1}, {2, 2}, {7, 3}, {30, 5}, {64, 8}};
  const double rates[] = {0.05, 0.3, 0.7};
  std::uint64_t seed = 0;
  for (const auto& f : flavors) {
    SCOPED_TRACE(f.name);
    for (const auto& [rows, cols] : shapes) {
      for (const double rate : rates) {
        ++seed;
        const Matrix before = flavored_table(rows, cols, seed, f.flavor);
        for (const Mode& mode : kValueModes) {
          expect_same("MNAR", before, mode, 0.8, rate, seed);
          expect_same("MAR", before, mode, 0.8, rate, seed);
        }
      }
    }
  }
}

TEST(FastAgainstReference, ManySeedsOnTieHeavyTables) {
  // Few distinct values: long runs of equal keys and equal distances, where only the row decides.
  for (std::uint64_t seed = 100; seed < 160; ++seed) {
    const Matrix before = flavored_table(40 + seed % 50, 2 + seed % 5, seed, {.repeated = true});
    for (const Mode& mode : kValueModes) {
      expect_same("MNAR", before, mode, 0.8, 0.25, seed);
      expect_same("MAR", before, mode, 0.8, 0.25, seed);
    }
  }
}

TEST(FastAgainstReference, LargerTablesWithManyPicksPerColumn) {
  const struct {
    std::size_t rows, cols;
    Flavor flavor;
    double rate;
  } cases[] = {
      {3000, 4, {}, 0.5},
      {2000, 6, {.repeated = true}, 0.4},
      {2500, 3, {.nan_share = 0.05, .odd_nans = true}, 0.3},
      {1500, 5, {.infinity_share = 0.02}, 0.6},
  };
  std::uint64_t seed = 500;
  for (const auto& c : cases) {
    const Matrix before = flavored_table(c.rows, c.cols, ++seed, c.flavor);
    for (const Mode& mode : kValueModes) {
      expect_same("MNAR", before, mode, 0.8, c.rate, seed);
      expect_same("MAR", before, mode, 0.8, c.rate, seed);
    }
  }
}

TEST(FastAgainstReference, TallTablesCountTheirCandidatesInTheFirstCut) {
  // From 32,768 rows MNAR MAX and MIN count each column's candidates in the first read of the
  // threshold cuts; ties, missing cells, infinities, and a target the candidates cannot meet.
  const struct {
    std::size_t rows, cols;
    Flavor flavor;
    double share, rate;
  } cases[] = {
      {40000, 3, {.repeated = true}, 0.8, 0.02},
      {33000, 4, {.nan_share = 0.05, .infinity_share = 0.01, .odd_nans = true}, 0.8, 0.01},
      {33000, 2, {.nan_share = 0.997}, 2.0, 0.01},
  };
  std::uint64_t seed = 700;
  for (const auto& c : cases) {
    const Matrix before = flavored_table(c.rows, c.cols, ++seed, c.flavor);
    for (const Mode& mode : {Mode{Max{}}, Mode{Min{}}}) expect_same("MNAR", before, mode, c.share, c.rate, seed);
  }
}

TEST(FastAgainstReference, MarTargetsDrivenByColumnZeroWhileItIsBlanked) {
  // Every target's driver is column 0 (K = C, or no usable candidate), so targets read column 0
  // while its own pair blanks it: blanked driver values turn into the NaN that ranks first in MAX.
  const struct {
    const char* name;
    Flavor flavor;
    std::size_t cols;
    double share, rate;
  } cases[] = {
      {"K = C", {}, 4, 0.8, 0.7},
      {"K = C with repeats", {.repeated = true}, 4, 0.8, 0.7},
      {"K = C with infinities", {.infinity_share = 0.1}, 3, 0.8, 0.7},
      {"NaNs everywhere", {.nan_share = 0.1}, 5, 0.8, 0.5},
      {"odd NaNs everywhere", {.nan_share = 0.15, .odd_nans = true}, 4, 0.8, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
      const Matrix before = flavored_table(25 + seed, c.cols, 1000 + seed, c.flavor);
      for (const Mode& mode : kValueModes) expect_same("MAR", before, mode, c.share, c.rate, seed);
    }
  }
}

TEST(FastAgainstReference, ColumnZeroTargetWithAConstantCandidate) {
  // A constant candidate has NaN coefficients, so targets fall back to column 0 without NaN in
  // their own columns: GM then samples cleanly while column 0 turns NaN under them.
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Matrix before = flavored_table(60, 4, 2000 + seed, {.repeated = seed % 2 == 1});
    for (std::size_t r = 0; r < before.rows(); ++r) before(r, 3) = 7.0;
    for (const Mode& mode : kValueModes) expect_same("MAR", before, mode, 0.8, 0.55, seed);
  }
}

TEST(FastAgainstReference, PatternsAndOtherModesTakeTheSameRoute) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    const Matrix before = flavored_table(20, 5, 3000 + seed, {.nan_share = 0.05});
    for (const Mode& mode : {Mode{Block{}}, Mode{Blob{}}, Mode{Blob{0}}}) {
      expect_same("MNAR", before, mode, 0.8, 0.2, seed);
      expect_same("MAR", before, mode, 0.8, 0.2, seed);  // refused: no comparator
    }
  }
}

TEST(FastAgainstReference, RatesWarningsAndEdgeShapes) {
  const struct {
    std::size_t rows, cols;
    double share, rate;
  } cases[] = {
      {6, 3, 0.8, 0.0},   {6, 3, 0.8, -0.5},   {6, 3, 0.8, std::nan("")}, {6, 4, 0.8, 0.6000000000000001},
      {6, 1, 0.8, 0.3},   {10, 4, 0.8, 0.7},   {0, 3, 0.8, 0.1},          {4, 0, 0.8, 0.1},
      {0, 0, 0.8, 0.1},   {5, 3, -0.1, -1.0},  {5, 3, 0.0, 0.2},          {5, 3, std::nan(""), 0.2},
      {5, 3, kInf, 0.2},  {3, 3, 1e-300, 0.5},
  };
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    const Matrix before = flavored_table(c.rows, c.cols, ++seed, {});
    for (const Mode& mode : kValueModes) {
      expect_same("MNAR", before, mode, c.share, c.rate, seed);
      expect_same("MAR", before, mode, c.share, c.rate, seed);
    }
  }
}

TEST(FastAgainstReference, UnreachableTargetsStopTheSameWay) {
  // MNAR: 40 cells asked, about 30 candidates; MAR: targets hold fewer cells than asked, so the
  // passes run to the iteration limit (GM draws every target's sample on each of them).
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    const Matrix before = flavored_table(10, 4, 4000 + seed, {});
    for (const Mode& mode : kValueModes) expect_same("MNAR", before, mode, 2.0, 1.0, seed);
    const Matrix gappy = flavored_table(6, 4, 4100 + seed, {.nan_share = 0.3});
    for (const Mode& mode : {Mode{Max{}}, Mode{Min{}}, Mode{Gm{0.5, 0.1}}}) {
      expect_same("MAR", before, mode, 2.0, 1.0, seed);
      expect_same("MAR", gappy, mode, 0.8, 0.5, seed);
    }
  }
}

TEST(FastMar, IterationLimitKnownFromTheCountsSkipsThePassesButNotTheirDraws) {
  // Two columns at rate 0.4: K = 1 target, N = 0.8 x rows = 560000 cells, one per pass: the
  // counts show that the 500000 passes cannot reach N (too long for the reference to replay).
  const Matrix before = flavored_table(700000, 2, 78, {});
  for (const Mode& mode : {Mode{Max{}}, Mode{Gm{0.5, 0.2}}}) {
    Matrix table = before.clone();
    SeededRng rng = SeededRng::from_seed(5);
    SeededRng expected = rng;
    RecordingContext ctx;
    const DropResult result = engine::drop_mar(table, mode, 0.8, 0.4, rng, ctx);
    ASSERT_FALSE(result) << mode_name(mode);
    EXPECT_EQ(result.error().kind, Errors::Kind::IterationLimit);
    EXPECT_EQ(result.error().text, Errors::iteration_limit().text);
    EXPECT_NE(result.error().note.find("take at least 560000 passes"), std::string::npos) << result.error().note;
    EXPECT_NE(result.error().note.find("smaller max_missing_per_column"), std::string::npos);
    (void)column_permutation(2, expected);
    if (std::holds_alternative<Gm>(mode)) {
      for (std::uint64_t pass = 0; pass < Errors::kIterationLimit; ++pass) Gauss::skip(expected);
    }
    EXPECT_TRUE(rng == expected) << mode_name(mode) << ": one sample per pass, as the passes draw";
  }
}

TEST(FastMar, CertainLimitStillFailsOnTheFirstNanSample) {
  // A target column holding a NaN has a NaN spread, so GM's first sample for it is NaN: the call
  // fails with "Sample is nan" on pass 0, before the limit, exactly as the passes would.
  Matrix before = flavored_table(700000, 2, 79, {});
  before(3, 0) = before(3, 1) = std::numeric_limits<double>::quiet_NaN();
  SeededRng rng = SeededRng::from_seed(6);
  SeededRng expected = rng;
  RecordingContext ctx;
  Matrix table = before.clone();
  EXPECT_THROW((void)engine::drop_mar(table, Gm{0.5, 0.2}, 0.8, 0.4, rng, ctx), InternalFailure);
  (void)column_permutation(2, expected);
  Gauss::skip(expected);
  EXPECT_TRUE(rng == expected) << "the failing pass's one sample is drawn";
}

TEST(MarPassCount, CountsPassesAsTheLoopTakesThem) {
  const struct {
    std::vector<std::uint64_t> eligible;
    std::uint64_t target;
    std::optional<std::uint64_t> passes;
    std::uint64_t reached;
  } cases[] = {
      {{10, 10}, 20, 10, 20},     // every pass takes one from each
      {{10, 10}, 7, 4, 7},        // the last pass takes only from the first target
      {{10, 2}, 8, 6, 8},         // the second target runs out after 2 passes
      {{2, 10}, 8, std::nullopt, 7},  // with one cell to go only the first, empty target is used
      {{0, 5}, 6, std::nullopt, 5},  // with one cell to go only the empty first target is used
      {{3, 3}, 10, std::nullopt, 6},
      {{}, 4, std::nullopt, 0},   // no targets: no pass blanks anything
      {{800000, 800000, 800000, 800000, 800000}, 4000000, 800000, 4000000},
  };
  for (const auto& c : cases) {
    const MarPassCount count = count_mar_passes(c.eligible, c.target);
    EXPECT_EQ(count.passes, c.passes) << c.target;
    EXPECT_EQ(count.reached, c.reached) << c.target;
  }
}

TEST(FastAgainstReference, SecondCallContinuesTheStream) {
  const Matrix before = flavored_table(50, 5, 88, {.nan_share = 0.05, .repeated = true});
  for (const Mode& mode : kValueModes) {
    expect_same("MNAR", before, mode, 0.8, 0.2, 12, 2);
    expect_same("MAR", before, mode, 0.8, 0.2, 12, 2);
  }
}

// Lowers the fast engine's row limit (test_seams.hpp) for the life of the object.
class LoweredRowLimit {
 public:
  explicit LoweredRowLimit(std::size_t rows) : previous_(set_fast_row_limit(rows)) {}
  ~LoweredRowLimit() { set_fast_row_limit(previous_); }
  LoweredRowLimit(const LoweredRowLimit&) = delete;
  LoweredRowLimit& operator=(const LoweredRowLimit&) = delete;

 private:
  std::size_t previous_;
};

// Counts the checks for an interruption: the reference passes ask once per pass, the fast ones
// once before the passes and then every few thousand passes.
// Counts the checks for Ctrl-C on every thread that makes one: which thread runs a pool task
// depends on scheduling, but how many tasks poll does not.
class CountingChecks final : public CallContext {
 public:
  void warn(const std::string&) override {}
  void check_interrupt() override { checks.fetch_add(1, std::memory_order_relaxed); }
  bool answers_here() const noexcept override { return true; }
  std::atomic<std::uint64_t> checks{0};
};

TEST(FastAgainstReference, TablesTallerThanTheRowLimitTakeTheReferencePasses) {
  // The limit just below the table's height sends the calls down the fallback; at the height
  // they take the fast passes. Either way the results are the reference's, and the count of
  // checks for Ctrl-C tells which passes ran.
  const Matrix before = flavored_table(60, 5, 7100, {.nan_share = 0.05});
  for (const std::size_t limit : {std::size_t{59}, std::size_t{60}}) {
    SCOPED_TRACE("row limit " + std::to_string(limit));
    const LoweredRowLimit lowered(limit);
    EXPECT_EQ(fast_row_limit(), limit);
    for (const Mode& mode : kValueModes) {
      expect_same("MNAR", before, mode, 0.8, 0.3, limit);
      expect_same("MAR", before, mode, 0.8, 0.3, limit);
    }
    for (const Mode& mode : {Mode{Block{}}, Mode{Blob{2}}}) expect_same("MNAR", before, mode, 0.8, 0.2, limit);
    for (const bool mar : {false, true}) {
      std::uint64_t checks[2];
      const Drop drops[] = {mar ? &reference::drop_mar : &reference::drop_mnar,
                            mar ? &engine::drop_mar : &engine::drop_mnar};
      for (int i = 0; i < 2; ++i) {
        Matrix table = before.clone();
        SeededRng rng = SeededRng::from_seed(1);
        CountingChecks ctx;
        ASSERT_TRUE(drops[i](table, Max{}, 0.8, 0.3, rng, ctx));
        checks[i] = ctx.checks.load();
      }
      EXPECT_GT(checks[0], 10u);
      // The entry also polls while it waits for workers, as often as the waiting lasts: the
      // fallback makes at least the reference's checks, the fast passes far fewer.
      if (limit < before.rows()) {
        EXPECT_GE(checks[1], checks[0]) << (mar ? "MAR" : "MNAR");
      } else {
        EXPECT_LT(checks[1], checks[0]) << (mar ? "MAR" : "MNAR");
      }
    }
  }
  EXPECT_EQ(fast_row_limit(), fast::kMaxRows);
}

// Stops the call at its first check for an interruption, as Ctrl-C at the start would.
class StopAtOnce final : public CallContext {
 public:
  struct Stopped {};
  void warn(const std::string& message) override { warnings.push_back(message); }
  void check_interrupt() override { throw Stopped{}; }
  std::vector<std::string> warnings;
};

TEST(FastAgainstReference, InterruptionAtTheFirstPassLeavesTheSameState) {
  // Both engines ask first where pass 0 begins, after the permutation (MAR) or the protected
  // cells (MNAR) were drawn and before any pass draws: the generator and table agree.
  const Matrix before = flavored_table(300, 6, 91, {.nan_share = 0.02});
  for (const Mode& mode : kValueModes) {
    for (const bool mar : {false, true}) {
      const Drop drops[] = {mar ? &reference::drop_mar : &reference::drop_mnar, mar ? &engine::drop_mar : &engine::drop_mnar};
      std::vector<SeededRng> after;
      for (const Drop drop : drops) {
        Matrix table = before.clone();
        SeededRng rng = SeededRng::from_seed(5);
        StopAtOnce ctx;
        EXPECT_THROW((void)drop(table, mode, 0.8, 0.3, rng, ctx), StopAtOnce::Stopped) << mode_name(mode);
        EXPECT_TRUE(same_bits(table, before)) << mode_name(mode);
        after.push_back(rng);
      }
      EXPECT_TRUE(after[0] == after[1]) << (mar ? "MAR " : "MNAR ") << mode_name(mode);
    }
  }
}

// ---- the pieces ---------------------------------------------------------------------------------

// The driver choice taken literally: every pair's coefficient on its own, the candidates in order,
// the strictly largest magnitude winning (a NaN never does), column 0 when none wins.
std::vector<std::size_t> literal_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                         std::span<const std::size_t> candidates) {
  std::vector<std::size_t> drivers;
  for (const std::size_t t : targets) {
    double best = 0.0;
    std::size_t driver = 0;
    for (const std::size_t c : candidates) {
      const double magnitude = std::abs(pearson_correlation(table, t, c));
      if (magnitude > best) {
        best = magnitude;
        driver = c;
      }
    }
    drivers.push_back(driver);
  }
  return drivers;
}

TEST(ChooseDrivers, BlockedSumsMatchTheLiteralChoice) {
  const Flavor flavors[] = {{}, {.nan_share = 0.02}, {.repeated = true}, {.huge = true}};
  std::uint64_t seed = 0;
  for (const Flavor& flavor : flavors) {
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 4}, {3, 6}, {700, 9}, {2000, 12}}) {
      Matrix table = flavored_table(rows, cols, ++seed, flavor);
      if (cols > 5) {
        for (std::size_t r = 0; r < rows; ++r) table(r, 5) = -3.0;  // a constant column
      }
      SeededRng rng = SeededRng::from_seed(seed);
      const auto order = column_permutation(cols, rng);
      for (std::size_t k = 0; k <= cols; ++k) {
        const std::span<const std::size_t> targets(order.data(), k);
        const std::span<const std::size_t> candidates(order.data() + k, cols - k);
        EXPECT_EQ(choose_drivers(table, targets, candidates), literal_drivers(table, targets, candidates))
            << rows << "x" << cols << " k " << k;
      }
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
