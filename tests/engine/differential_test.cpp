// The fast MAR and MNAR passes against the reference passes: on many random tables (repeated
// values, -0 and +0, NaNs of several kinds, infinities, huge values, single rows and columns) in
// every mode, the blanked tables must agree bit for bit, and so must the generators afterwards,
// the warnings and the errors. Also the pieces on their own: the pickers against a literal scan,
// the blocked driver choice and the selected Gaussian fits against their literal forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/fast/column_picks.hpp"
#include "engine/fast/alive_set.hpp"
#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/gauss.hpp"
#include "engine/call_setup.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/order_stats.hpp"
#include "engine/fast/pickers.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::same_bits;
using fast::AliveBits;
using fast::kNoPosition;
using fast::NearestCandidates;
using fast::NearestPicker;
using fast::pick_rank;
using fast::RankPicker;
using fast::RankRule;
using fast::ThresholdJob;
using fast::select_thresholds;

constexpr double kInf = std::numeric_limits<double>::infinity();

// NaNs as they may arrive from arrays: the usual one, negative, with payloads, signalling.
const std::uint64_t kNanBits[] = {0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF8000000000123ULL,
                                  0xFFFC000000000000ULL, 0x7FF0000000000001ULL, 0x7FFFFFFFFFFFFFFFULL};

double nan_of_kind(std::size_t i) { return std::bit_cast<double>(kNanBits[i % std::size(kNanBits)]); }

// What a table's cells may hold; each flag adds a kind of awkward value.
struct Flavor {
  double nan_share = 0.0;
  double infinity_share = 0.0;
  bool repeated = false;  // values drawn from a handful, -0 and +0 among them
  bool huge = false;      // magnitudes whose squared distances overflow
  bool odd_nans = false;  // NaNs of every kind, not only the usual one
};

Matrix flavored_table(std::size_t rows, std::size_t cols, std::uint64_t seed, const Flavor& flavor) {
  SeededRng rng = SeededRng::from_seed(seed);
  const double few[] = {-2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0};
  Matrix table(rows, cols);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double u = rng.next_f64();
    double v;
    if (flavor.repeated) {
      v = few[rng.below(std::size(few))];
    } else if (flavor.huge) {
      v = (u - 0.5) * 1e308 * 3.0;
    } else {
      v = (u - 0.5) * 20.0;
    }
    const double special = rng.next_f64();
    if (special < flavor.nan_share) {
      v = flavor.odd_nans ? nan_of_kind(rng.below(std::size(kNanBits))) : std::nan("");
    } else if (special < flavor.nan_share + flavor.infinity_share) {
      v = rng.below(2) ? kInf : -kInf;
    }
    table.data()[i] = v;
  }
  return table;
}

// Everything a call lets a caller observe.
struct Outcome {
  Matrix table;
  SeededRng rng;
  std::vector<std::string> warnings;
  std::string result;  // "ok", or the error's kind and text
};

using Drop = DropResult (*)(Matrix&, const Mode&, double, double, SeededRng&, CallContext&);

Outcome observe(Drop drop, const Matrix& before, const Mode& mode, double share, double rate,
                const SeededRng& start, int calls = 1) {
  Outcome out{before.clone(), start, {}, "ok"};
  RecordingContext ctx;
  try {
    for (int call = 0; call < calls && out.result == "ok"; ++call) {
      const DropResult result = drop(out.table, mode, share, rate, out.rng, ctx);
      if (!result) {
        const char* kinds[] = {"IterationLimit", "Message", "Unreachable"};
        out.result = std::string(kinds[static_cast<int>(result.error().kind)]) + ": " + result.error().text +
                     " Note: " + result.error().note;
      }
    }
  } catch (const InternalFailure& e) {
    out.result = std::string("InternalFailure: ") + e.what();
  }
  out.warnings = ctx.warnings;
  return out;
}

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

TEST(FastAgainstReference, SameResultWithOneOrThreeWorkers) {
  const Matrix before = flavored_table(4000, 7, 99, {.nan_share = 0.01, .repeated = true});
  for (const char* threads : {"1", "3"}) {
    EXPECT_EQ(test_tables::in_child([&] {
                ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
                for (const Mode& mode : kValueModes) {
                  for (const bool mar : {false, true}) {
                    const Drop ref = mar ? &reference::drop_mar : &reference::drop_mnar;
                    const Drop fast = mar ? &engine::drop_mar : &engine::drop_mnar;
                    const Outcome a = observe(ref, before, mode, 0.8, 0.1, SeededRng::from_seed(3));
                    const Outcome b = observe(fast, before, mode, 0.8, 0.1, SeededRng::from_seed(3));
                    if (!same_bits(a.table, b.table) || !(a.rng == b.rng) || a.result != b.result) return false;
                  }
                }
                return true;
              }),
              0)
        << threads << " threads";
  }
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

// The literal rule: candidates in row order, a later one replaces the best only on Greater.
std::optional<std::uint32_t> scan(const std::vector<double>& values, const std::vector<char>& alive,
                                  Comparator compare, double sample) {
  const auto best = select_row(
      values.size(), [&](std::size_t r) { return alive[r] != 0; }, [&](std::size_t r) { return values[r]; },
      compare, sample);
  if (!best) return std::nullopt;
  return static_cast<std::uint32_t>(*best);
}

std::vector<KeyRow> ordered(const std::vector<double>& values, const std::vector<char>& candidate,
                            std::uint64_t (*key_of)(double)) {
  std::vector<KeyRow> items;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (candidate[r]) items.push_back(KeyRow{key_of(values[r]), static_cast<std::uint32_t>(r)});
  }
  std::vector<KeyRow> scratch;
  radix_sort(items, scratch);
  return items;
}

double awkward_value(SeededRng& rng) {
  const double palette[] = {-kInf, kInf, -0.0, 0.0, 1.0, -1.0, 2.5, 1e308, -1e308, 1e-320,
                            1e154, 3e154, 0.1, 0.30000000000000004, std::nan("")};
  switch (rng.below(4)) {
    case 0: return palette[rng.below(std::size(palette))];
    case 1: return nan_of_kind(rng.below(std::size(kNanBits)));
    default: return (rng.next_f64() - 0.5) * 8.0;
  }
}

TEST(Pickers, NearestPickerAgreesWithTheScanOnAwkwardValues) {
  // Values and samples from a palette of troublemakers: infinite samples, distances that overflow
  // or round to equal, NaN values of both signs, and driver values turning NaN between picks.
  // One picker and one candidate list serve every case, as a pool task reuses them.
  NearestPicker picker;
  NearestCandidates candidates;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SeededRng rng = SeededRng::from_seed(seed);
    const std::size_t n = 1 + rng.below(60);
    std::vector<double> values(n);
    std::vector<char> alive(n);
    for (std::size_t r = 0; r < n; ++r) {
      values[r] = awkward_value(rng);
      alive[r] = rng.below(5) != 0;
    }
    std::vector<double> samples;
    for (int i = 0; i < 80; ++i) {
      double s = awkward_value(rng);
      while (std::isnan(s)) s = awkward_value(rng);
      samples.push_back(s);
    }
    candidates.clear();
    for (std::size_t r = 0; r < n; ++r) {
      if (alive[r]) candidates.add(values[r], static_cast<std::uint32_t>(r));
    }
    picker.reset(candidates, n, samples.front(), true);
    for (const double s : samples) {
      if (rng.below(4) == 0) {  // a driver value turns into the blanking NaN
        const std::uint32_t row = rng.below(static_cast<std::uint32_t>(n));
        if (alive[row] && !std::isnan(values[row])) {
          values[row] = missing_value();
          picker.turn_missing(row);
        }
      }
      const auto expected = scan(values, alive, &nearest_to_sample, s);
      const auto actual = picker.pick(s);
      ASSERT_EQ(actual, expected) << "seed " << seed << " sample " << s;
      if (expected) alive[*expected] = 0;
    }
  }
}

TEST(Pickers, RankPickerAgreesWithTheScanInMaxAndMin) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    for (const bool largest : {true, false}) {
      SeededRng rng = SeededRng::from_seed(seed);
      const std::size_t n = 1 + rng.below(60);
      std::vector<double> values(n);
      std::vector<char> alive(n);
      for (std::size_t r = 0; r < n; ++r) {
        values[r] = awkward_value(rng);
        alive[r] = rng.below(5) != 0;
      }
      std::vector<KeyRow> items = ordered(values, alive, largest ? +[](double v) { return ~order_bits(v); } : &order_bits);
      RankPicker picker(std::move(items), n, true, pick_rank(missing_value(), largest));
      for (int i = 0; i < 70; ++i) {
        if (rng.below(3) == 0) {
          const std::uint32_t row = rng.below(static_cast<std::uint32_t>(n));
          if (alive[row] && !std::isnan(values[row])) {
            values[row] = missing_value();
            picker.turn_missing(row);
          }
        }
        const auto expected = scan(values, alive, largest ? &larger_value : &smaller_value, 0.0);
        const auto actual = picker.pick();
        ASSERT_EQ(actual, expected) << "seed " << seed << (largest ? " MAX" : " MIN");
        if (expected) alive[*expected] = 0;
      }
    }
  }
}

TEST(Pieces, BlockedDriversMatchTheReferenceChoice) {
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
        EXPECT_EQ(fast::choose_drivers(table, targets, candidates), engine::choose_drivers(table, targets, candidates))
            << rows << "x" << cols << " k " << k;
      }
    }
  }
}

// Bit for bit, except that any NaN equals any NaN: a sum of two NaNs keeps one of their payloads,
// and which one depends on how the compiler orders the (commutative) operands. A NaN centre or
// spread only ever gives NaN samples, which fail the call whatever the payload.
bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(Pieces, SelectedGaussianFitsEqualTheSortedOnes) {
  // The literal fit: sort the column, take the centre at floor(mean x n) and the range.
  const auto literal = [](const Matrix& table, std::size_t c, double mean, double variance) {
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
  };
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

TEST(Pieces, SkippedSamplesAdvanceTheGeneratorAsDrawnOnes) {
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

TEST(Pieces, RadixSelectionFindsTheKthKeyAndTheKeysBelow) {
  const struct {
    const char* name;
    std::uint64_t (*key)(SeededRng&, std::size_t);
  } shapes[] = {
      {"spread", [](SeededRng& rng, std::size_t) { return rng.next_u64(); }},
      {"few values", [](SeededRng& rng, std::size_t) { return std::uint64_t{rng.below(5)} << 40; }},
      {"one value", [](SeededRng&, std::size_t) { return std::uint64_t{42}; }},
      {"doubles in [0, 1)", [](SeededRng& rng, std::size_t) { return order_bits(rng.next_f64()); }},
      {"extremes", [](SeededRng& rng, std::size_t i) { return i % 3 == 0 ? ~std::uint64_t{0} : rng.below(3); }},
  };
  for (const auto& shape : shapes) {
    for (const std::size_t n : {1, 2, 63, 64, 65, 1000, 100000}) {
      SeededRng rng = SeededRng::from_seed(n);
      std::vector<std::uint64_t> keys(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = shape.key(rng, i);
      std::vector<std::uint64_t> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      for (const std::size_t k : {std::size_t{0}, n / 3, n / 2, n - 1}) {
        const Selected got = select_kth(keys, k);
        EXPECT_EQ(got.value, sorted[k]) << shape.name << " n " << n << " k " << k;
        EXPECT_EQ(got.below, static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), sorted[k]) -
                                                      sorted.begin()))
            << shape.name << " n " << n << " k " << k;
      }
    }
  }
}

TEST(Pieces, ThresholdCutsMatchASortOnTallColumns) {
  // Tall enough that the cuts narrow by histograms before collecting (more than rows / 32 ranks in
  // play), on values that make them take every route: spread, a few distinct values, 0/1, values
  // that differ only in their last bits, a wrong first guess, and NaNs that make rows no candidate.
  constexpr std::size_t kRows = 100000;
  const struct {
    const char* name;
    double (*value)(SeededRng&, std::size_t);
  } shapes[] = {
      {"uniform", [](SeededRng& rng, std::size_t) { return rng.next_f64(); }},
      {"0/1", [](SeededRng& rng, std::size_t) { return static_cast<double>(rng.below(2)); }},
      {"seven values", [](SeededRng& rng, std::size_t) { return static_cast<double>(rng.below(7)) - 3.0; }},
      {"last bits", [](SeededRng& rng, std::size_t) {
         return std::bit_cast<double>(std::bit_cast<std::uint64_t>(1000.0) + rng.below(5000));
       }},
      // The evenly spaced rows that guess each cut's first window hold a value no other row
      // has: the guess is wrong, and the cut must find the threshold outside it.
      {"misleading sample rows", [](SeededRng& rng, std::size_t r) {
         const std::size_t i = r * 8192 / kRows;
         const bool sampled = i * kRows / 8192 == r || (i + 1) * kRows / 8192 == r;
         return sampled ? 100.0 : rng.next_f64();
       }},
      {"with NaNs and zeros", [](SeededRng& rng, std::size_t i) {
         return i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : i % 7 == 0 ? -0.0 : rng.next_f64() - 0.5;
       }},
  };
  for (const auto& shape : shapes) {
    SeededRng rng = SeededRng::from_seed(7);
    Matrix table(kRows, 2);
    std::vector<std::size_t> protected_cols(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      table(r, 0) = shape.value(rng, r);
      table(r, 1) = shape.value(rng, r + 1);
      protected_cols[r] = rng.below(2);
    }
    const RankRule rules[] = {{RankRule::Kind::Largest}, {RankRule::Kind::Smallest}, {RankRule::Kind::Nearest, 0.3}};
    for (const RankRule& rule : rules) {
      for (const std::uint64_t picks : {std::uint64_t{1}, std::uint64_t{kRows / 5}, std::uint64_t{kRows / 2 - 3},
                                        std::uint64_t{kRows}}) {
        std::vector<std::uint32_t> listed;
        std::vector<ThresholdJob> jobs = {
            ThresholdJob{0, 0, picks, rule, protected_cols.data()},  // MNAR: the column itself
            ThresholdJob{0, 1, picks, rule, nullptr, &listed},       // MAR: a driver, rows in order
        };
        select_thresholds(table, jobs, [] {});
        for (std::size_t j = 0; j < jobs.size(); ++j) {
          std::vector<KeyRow> expected;
          rule.visit([&](const auto& rank_of) {
            for (std::size_t r = 0; r < kRows; ++r) {
              const bool candidate = !std::isnan(table(r, jobs[j].target_col)) &&
                                     (jobs[j].protected_cols == nullptr || protected_cols[r] != jobs[j].target_col);
              if (candidate) expected.push_back(KeyRow{rank_of(table(r, 0)), static_cast<std::uint32_t>(r)});
            }
          });
          std::stable_sort(expected.begin(), expected.end(), [](const KeyRow& a, const KeyRow& b) { return a.key < b.key; });
          expected.resize(std::min<std::size_t>(expected.size(), picks));
          std::vector<std::uint32_t> expected_rows;
          for (const KeyRow& item : expected) expected_rows.push_back(item.row);
          const std::string what = std::string(shape.name) + " rule " + std::to_string(static_cast<int>(rule.kind)) +
                                   " picks " + std::to_string(picks) + " job " + std::to_string(j);
          if (jobs[j].ordered != nullptr) {
            EXPECT_EQ(listed, expected_rows) << what;
            continue;
          }
          std::sort(expected_rows.begin(), expected_rows.end());
          std::vector<std::uint32_t> got;
          for (std::size_t w = 0; w < jobs[j].chosen.size(); ++w) {
            for (std::uint64_t word = jobs[j].chosen[w]; word != 0; word &= word - 1) {
              got.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(word)));
            }
          }
          EXPECT_EQ(got, expected_rows) << what;
        }
      }
    }
  }
}

TEST(Pieces, AliveBitsFindTheNeighboursOfAnyPosition) {
  for (const std::size_t n : {1, 63, 64, 65, 4095, 4096, 4097, 300000}) {
    SeededRng rng = SeededRng::from_seed(n);
    AliveBits bits(n);
    std::vector<char> alive(n, 1);
    const std::size_t kills = n - n / 7;
    for (std::size_t step = 0; step < kills; ++step) {
      // Dead runs grow around a few centres, as picks near a repeated sample do.
      const std::size_t p = step % 3 == 0 ? rng.below(static_cast<std::uint32_t>(n))
                                          : (n / 2 + (step % 2 ? step / 2 : n - step / 2)) % n;
      bits.kill(p);
      alive[p] = 0;
      if (step % 97 != 0 && step + 1 != kills) continue;
      for (int probe = 0; probe < 50; ++probe) {
        const std::size_t i = rng.below(static_cast<std::uint32_t>(n + 1));
        std::uint32_t next = kNoPosition, prev = kNoPosition;
        for (std::size_t j = i; j < n; ++j) {
          if (alive[j]) {
            next = static_cast<std::uint32_t>(j);
            break;
          }
        }
        for (std::size_t j = i; j-- > 0;) {
          if (alive[j]) {
            prev = static_cast<std::uint32_t>(j);
            break;
          }
        }
        ASSERT_EQ(bits.next(i), next) << "n " << n << " i " << i;
        ASSERT_EQ(bits.prev(i), prev) << "n " << n << " i " << i;
      }
    }
  }
}

TEST(Pieces, RadixSortOrdersByKeyThenRow) {
  SeededRng rng = SeededRng::from_seed(5);
  std::vector<KeyRow> items;
  for (std::uint32_t r = 0; r < 5000; ++r) {
    const std::uint64_t key = rng.below(4) == 0 ? rng.next_u64() : rng.below(50) * 0x0123456789ABULL;
    items.push_back(KeyRow{key, r});
  }
  std::vector<KeyRow> expected = items;
  std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.key < b.key; });
  std::vector<KeyRow> scratch;
  radix_sort(items, scratch);
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].key, expected[i].key) << i;
    ASSERT_EQ(items[i].row, expected[i].row) << i;
  }
}

}  // namespace
}  // namespace gapforge::engine
