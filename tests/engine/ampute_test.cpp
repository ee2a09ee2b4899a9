// Multivariate amputation: the fast pass against the literal one on random cases (marks, report,
// warnings, errors and the generator's position), the same holes under another pool size, the
// largest-remainder sizes and targets, the shift search, the errors returned before any draw,
// cells already missing, and, with fixed seeds, the group split, the exact counts, the mean counts
// and the dependence of the holes on the scores for each mechanism and shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "engine/ampute.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Flavor;
using test_tables::flavored_table;
using test_tables::random_table;

using Entry = DropResult (*)(const ColumnTable&, const ColumnScope&, const AmputeParams&, double, SeededRng&,
                             CallContext&, Marks&, AmputeInfo*);

// The state a run leaves behind, kept whole so that two entries, or two pool sizes, can be
// compared on it. On failure `result` holds the error text, and marks and generator stay as the
// entry left them, which is how the error tests see that nothing was drawn or marked.
struct Outcome {
  std::vector<std::uint8_t> marks;
  SeededRng rng;
  AmputeInfo info;
  std::vector<std::string> warnings;
  std::string result = "ok";
};

// Calls one entry on fresh state. The marks start at zero and lie column by column over the
// scope's targets: row r of target t is at t * rows + r, so with 400 rows, row 5 of target 2 is at
// 805. The generator goes in by reference, so `out.rng` ends at the position the entry reached.
Outcome run(Entry entry, const Matrix& table, const ColumnScope& scope, const AmputeParams& params, double rate,
            std::uint64_t seed) {
  Outcome out{std::vector<std::uint8_t>(table.rows() * scope.targets.size(), 0), SeededRng::from_seed(seed), {}, {},
              "ok"};
  RecordingContext ctx;
  Marks marks{out.marks, table.rows()};
  const DropResult result = entry(ColumnTable::of(table), scope, params, rate, out.rng, ctx, marks, &out.info);
  if (!result) out.result = result.error().text;
  out.warnings = ctx.warnings;
  return out;
}

// With every column in the scope, target numbers and table columns are the same, which the tests
// rely on when they index the marks by table column.
Outcome run_fast(const Matrix& table, const AmputeParams& params, double rate, std::uint64_t seed) {
  return run(&mark_ampute, table, ColumnScope::all(table.cols()), params, rate, seed);
}

// Parameters from patterns written as rows of 0/1; every other field at its default.
AmputeParams params_of(const std::vector<std::vector<int>>& patterns,
                       AmputeMechanism mechanism = AmputeMechanism::Mar, AmputeShape shape = AmputeShape::Right) {
  // The patterns are laid end to end in one flat array, pattern j starting at j * width, so all
  // rows must be as long as the first. {1, 0} and {0, 1} become 1 0 0 1 with width 2. Each pattern
  // gets the same share, here 0.5.
  AmputeParams p;
  p.width = patterns.empty() ? 0 : patterns[0].size();
  for (const auto& row : patterns) {
    for (const int v : row) p.observed.push_back(static_cast<std::uint8_t>(v));
  }
  p.freqs.assign(patterns.size(), 1.0 / static_cast<double>(patterns.size()));
  p.mechanisms.assign(patterns.size(), mechanism);
  p.shapes.assign(patterns.size(), shape);
  return p;
}

// The engine's own default patterns with equal shares. The other vectors get `width` entries, so
// this relies on default_patterns giving one pattern per column; the tests that use it further
// count on pattern j blanking column j alone.
AmputeParams default_params(std::size_t width, AmputeMechanism mechanism = AmputeMechanism::Mar,
                            AmputeShape shape = AmputeShape::Right) {
  AmputeParams p;
  p.width = width;
  p.observed = ampute::default_patterns(width);
  p.freqs.assign(width, 1.0 / static_cast<double>(width));
  p.mechanisms.assign(width, mechanism);
  p.shapes.assign(width, shape);
  return p;
}

// Random parameters for a scope of `width` columns (width >= 2): up to five distinct patterns,
// freqs with zeros now and then, mixed mechanisms and shapes, weights now and then.
AmputeParams random_params(std::size_t width, SeededRng& rng) {
  AmputeParams p;
  p.width = width;
  // Of the 2^width rows of 0/1, the all-0 and the all-1 row are not allowed as patterns. Width 2
  // leaves 4 - 2 = 2, namely {0, 1} and {1, 0}; width 1 would leave none, hence the lower bound on
  // width. The cap of 20 keeps the bit shift in range for wide scopes.
  const std::size_t possible = (std::size_t{1} << std::min<std::size_t>(width, 20)) - 2;
  const std::size_t count = 1 + rng.below_index(std::min<std::size_t>(5, possible));
  // Draws rows until `count` of them are both mixed and new, throwing the others away. The loop
  // can end only because `count` is never above the number of distinct valid patterns.
  while (p.patterns() < count) {
    std::vector<std::uint8_t> row(width);
    for (auto& v : row) v = static_cast<std::uint8_t>(rng.below(2));
    const bool mixed = std::count(row.begin(), row.end(), 0) > 0 && std::count(row.begin(), row.end(), 1) > 0;
    bool seen = false;
    for (std::size_t j = 0; j < p.patterns(); ++j) {
      seen = seen || std::equal(row.begin(), row.end(), p.observed.begin() + static_cast<std::ptrdiff_t>(j * width));
    }
    if (mixed && !seen) p.observed.insert(p.observed.end(), row.begin(), row.end());
  }
  double sum = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    // The added 0.05 keeps a nonzero share clearly apart from zero, so a pattern is either absent
    // or has a real weight before the division by the sum.
    p.freqs.push_back(rng.below(4) == 0 ? 0.0 : rng.next_f64() + 0.05);
    sum += p.freqs.back();
  }
  // If every share came out 0, the first pattern takes all of it. Without this the division below
  // would be 0 / 0 and fill freqs with NaN.
  if (sum == 0.0) p.freqs[0] = sum = 1.0;
  for (double& f : p.freqs) f /= sum;
  for (std::size_t j = 0; j < count; ++j) {
    // The bounds 3 and 4 are the numbers of mechanisms and shapes these tests know. An enumerator
    // added later is drawn here only once its bound is raised.
    p.mechanisms.push_back(static_cast<AmputeMechanism>(rng.below(3)));
    p.shapes.push_back(static_cast<AmputeShape>(rng.below(4)));
  }
  // Empty weights leave the engine's defaults in force, so both paths get covered. When given,
  // there is one weight per pattern and column, from -2 to 2, and about a third are exactly 0 so
  // that some columns drop out of a score.
  if (rng.below(3) == 0) {
    for (std::size_t i = 0; i < count * width; ++i) p.weights.push_back(rng.below(3) == 0 ? 0.0 : rng.next_f64() * 4 - 2);
  }
  // Together with a high rate this can ask for more cells than the patterns can blank. Such cases
  // stay in on purpose of coverage: both entries must then return the same error.
  p.by_cells = rng.below(3) == 0;
  p.exact = rng.below(2) == 0;
  return p;
}

// Compares two outcomes field by field. The checks are mostly EXPECT, so one bad case shows all
// its differences at once; the pattern count is an ASSERT because the loop after it indexes both
// lists. The marks are compared inside EXPECT_TRUE, which keeps a failure from printing whole
// vectors.
void expect_same(const Outcome& fast, const Outcome& literal, const std::string& what) {
  EXPECT_EQ(fast.result, literal.result) << what;
  EXPECT_EQ(fast.warnings, literal.warnings) << what;
  EXPECT_TRUE(fast.rng == literal.rng) << what << ": the generators differ afterwards";
  EXPECT_TRUE(fast.marks == literal.marks) << what << ": the marks differ";
  EXPECT_EQ(fast.info.incomplete_rows_asked, literal.info.incomplete_rows_asked) << what;
  EXPECT_EQ(fast.info.cells, literal.info.cells) << what;
  ASSERT_EQ(fast.info.patterns.size(), literal.info.patterns.size()) << what;
  for (std::size_t j = 0; j < fast.info.patterns.size(); ++j) {
    const AmputePatternInfo& a = fast.info.patterns[j];
    const AmputePatternInfo& b = literal.info.patterns[j];
    EXPECT_EQ(a.candidates, b.candidates) << what << " pattern " << j;
    EXPECT_EQ(a.eligible, b.eligible) << what << " pattern " << j;
    EXPECT_EQ(a.asked, b.asked) << what << " pattern " << j;
    EXPECT_EQ(a.rows, b.rows) << what << " pattern " << j;
    // Compared as bits, not as doubles: 0.0 and -0.0 count as different, and two NaNs with the
    // same bits count as equal, which == would get the other way round.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.shift), std::bit_cast<std::uint64_t>(b.shift)) << what << " pattern " << j;
  }
}

// ---- fast against literal ----------------------------------------------------------------------

TEST(AmputeAgainstReference, RandomCases) {
  const std::size_t row_counts[] = {1, 2, 7, 60, 500, 3000, 40000};
  const double rates[] = {0.05, 0.3, 0.5, 0.9, 1.0};
  for (std::uint64_t seed = 0; seed < 120; ++seed) {
    // The case is chosen from a generator of its own, seeded apart from the one the entries draw
    // from, so a change in how cases are picked does not move the draws under test for a given
    // table and parameters.
    SeededRng pick = SeededRng::from_seed(1000 + seed);
    const std::size_t rows = row_counts[seed % std::size(row_counts)];
    const std::size_t cols = 2 + pick.below_index(5);
    // Initialisers in braces are evaluated left to right, so the two draws from `pick` happen in a
    // fixed order and a seed names the same case on every compiler.
    const Flavor flavor{.nan_share = pick.below(3) == 0 ? 0.0 : 0.15, .repeated = pick.below(4) == 0, .odd_nans = true};
    const Matrix table = flavored_table(rows, cols, seed, flavor);
    ColumnScope scope = ColumnScope::all(cols);
    // Only tables of three or more columns lose one, so the scope keeps the two columns
    // random_params needs. From here on target 1 is table column 2, which catches code that mixes
    // up the two numberings.
    if (cols > 2 && pick.below(3) == 0) scope.targets.erase(scope.targets.begin() + 1);  // a column left out
    const AmputeParams params = random_params(scope.targets.size(), pick);
    const double rate = rates[pick.below_index(std::size(rates))];
    const std::string what = "seed " + std::to_string(seed) + ": " + std::to_string(rows) + " x " +
                             std::to_string(cols) + ", " + std::to_string(params.patterns()) + " patterns, rate " +
                             std::to_string(rate) + (params.exact ? " exact" : "") + (params.by_cells ? " by cells" : "");
    // Each run builds its own generator from `seed`, so the order in which the two arguments are
    // evaluated does not matter. Both entries see the same table and parameters.
    expect_same(run(&mark_ampute, table, scope, params, rate, seed), run(&reference::mark_ampute, table, scope, params, rate, seed),
                what);
  }
}

TEST(AmputeAgainstReference, EveryMechanismAndShapeOnLargeTables) {
  const Matrix table = flavored_table(70000, 4, 77, Flavor{.nan_share = 0.05});
  for (const auto mechanism : {AmputeMechanism::Mcar, AmputeMechanism::Mar, AmputeMechanism::Mnar}) {
    for (const auto shape : {AmputeShape::Right, AmputeShape::Left, AmputeShape::Mid, AmputeShape::Tail}) {
      for (const bool exact : {false, true}) {
        AmputeParams params = params_of({{1, 0, 1, 1}, {0, 1, 0, 1}, {1, 1, 1, 0}}, mechanism, shape);
        // Uneven shares over 70000 rows make groups of 42000, 21000 and 7000. At rate 0.4 the
        // exact mode then wants 16800, 8400 and 2800 rows, so the entries must agree on groups of
        // quite different sizes.
        params.freqs = {0.6, 0.3, 0.1};
        params.exact = exact;
        const std::string what = std::to_string(static_cast<int>(mechanism)) + "/" +
                                 std::to_string(static_cast<int>(shape)) + (exact ? " exact" : "");
        expect_same(run_fast(table, params, 0.4, 5), run(&reference::mark_ampute, table, ColumnScope::all(4), params, 0.4, 5),
                    what);
      }
    }
  }
}

TEST(Ampute, SameHolesUnderOneAndFourThreads) {
  const Matrix table = flavored_table(100000, 5, 9, Flavor{.nan_share = 0.1});
  AmputeParams params = params_of({{0, 1, 1, 1, 1}, {1, 0, 0, 1, 1}, {1, 1, 1, 1, 0}});
  params.mechanisms = {AmputeMechanism::Mar, AmputeMechanism::Mnar, AmputeMechanism::Mcar};
  params.shapes = {AmputeShape::Tail, AmputeShape::Right, AmputeShape::Mid};
  for (const bool exact : {false, true}) {
    params.exact = exact;
    // The result to match, computed before any thread count is forced.
    const Outcome here = run_fast(table, params, 0.5, 21);
    for (const char* threads : {"1", "4"}) {
      // The lambda sets the variable before its own run, so the pool size applies to that run and
      // not to `here`. It hands back one bool, and a match must come out as status 0.
      const int status = test_tables::in_child([&] {
        ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
        const Outcome there = run_fast(table, params, 0.5, 21);
        bool same = there.marks == here.marks && there.rng == here.rng;
        for (std::size_t j = 0; j < 3; ++j) {
          // The fitted shifts must match to the last bit. A sum of probabilities added up in an
          // order that depends on the thread count would differ in its rounding and could show
          // here even when the holes happen to agree.
          same = same && std::bit_cast<std::uint64_t>(there.info.patterns[j].shift) ==
                             std::bit_cast<std::uint64_t>(here.info.patterns[j].shift);
        }
        return same;
      });
      EXPECT_EQ(status, 0) << threads << (exact ? " exact" : "");
    }
  }
}

// ---- sizes, targets, shifts ---------------------------------------------------------------------

TEST(AmputeRules, GroupSizesByLargestRemaindersTiesToTheLowerPattern) {
  // Each case gives the shares, the rows to split and the sizes expected. In the case of thirds,
  // each exact size is 333333.33, the whole parts add up to 999999, and the one row left over goes
  // to pattern 0 because the remainders tie.
  const struct {
    std::vector<double> freqs;
    std::uint64_t rows;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {{0.25, 0.25, 0.25, 0.25}, 10, {3, 3, 2, 2}},  // remainders tie: the lower patterns first
      {{0.5, 0.3, 0.2}, 7, {4, 2, 1}},               // 3.5, 2.1, 1.4
      {{0.0, 1.0}, 5, {0, 5}},
      {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 1000000, {333334, 333333, 333333}},
      {{0.7, 0.3}, 0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ampute::group_sizes(c.freqs, c.rows), c.sizes);
}

TEST(AmputeRules, RowTargetsFollowTheGroupSizesAndNeverExceedThem) {
  // Half of the 10 rows are wanted, so the exact targets are 1.5, 1.5, 1 and 1. The whole parts
  // give 4, and the fifth row goes to the lower of the two tied patterns. Asking for all 10 must
  // give the sizes back unchanged.
  EXPECT_EQ(ampute::row_targets(5, std::vector<std::uint64_t>{3, 3, 2, 2}), (std::vector<std::uint64_t>{2, 1, 1, 1}));
  EXPECT_EQ(ampute::row_targets(10, std::vector<std::uint64_t>{3, 3, 2, 2}), (std::vector<std::uint64_t>{3, 3, 2, 2}));
  EXPECT_EQ(ampute::row_targets(0, std::vector<std::uint64_t>{3, 3}), (std::vector<std::uint64_t>{0, 0}));
  SeededRng rng = SeededRng::from_seed(4);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<double> freqs(1 + rng.below(6));
    // These shares are deliberately not scaled to sum to 1, so the sizes must add up to `rows`
    // whatever the shares add up to.
    for (double& f : freqs) f = rng.next_f64();
    const std::uint64_t rows = rng.below(500);
    // The bound is rows + 1 so that k can reach `rows`, the case where every target must equal its
    // group size.
    const std::uint64_t k = rows == 0 ? 0 : rng.below(static_cast<std::uint32_t>(rows + 1));
    const auto sizes = ampute::group_sizes(freqs, rows);
    const auto targets = ampute::row_targets(k, sizes);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}), rows);
    EXPECT_EQ(std::accumulate(targets.begin(), targets.end(), std::uint64_t{0}), k);
    // A target above its group size would ask for more rows than the group holds, so the cap has
    // to hold for each pattern and not just for the totals.
    for (std::size_t j = 0; j < sizes.size(); ++j) ASSERT_LE(targets[j], sizes[j]);
  }
}

// Drives the search the way a caller must: while it is searching, sum the probabilities at the
// current shift and pass that sum and its slope to step(), which moves the shift. The aim is the
// shift b at which the probabilities of all g + b add up to k.
TEST(AmputeRules, ShiftSearchMeetsTheTargetSumOfProbabilities) {
  SeededRng rng = SeededRng::from_seed(8);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t e = 2 + rng.below(3000);
    std::vector<double> g(e);
    const double spread = trial % 3 == 0 ? 30.0 : 3.0;  // some with near-certain rows at both ends
    for (double& x : g) x = (rng.next_f64() - 0.5) * spread;
    if (trial % 7 == 0) g[0] = 500.0;  // an outlier
    // k runs from 1 to e - 1. A sum of 0 or of e would need an infinite shift, since each
    // probability lies strictly between 0 and 1 for finite scores.
    const std::uint64_t k = 1 + rng.below(static_cast<std::uint32_t>(e - 1));
    double mean = 0.0;
    for (const double x : g) mean += x / static_cast<double>(e);
    // The smallest, largest and mean g are taken after the outlier is put in, so they describe the
    // same values that the loop sums over.
    ampute::ShiftSearch search(k, e, *std::min_element(g.begin(), g.end()), *std::max_element(g.begin(), g.end()), mean);
    int evaluations = 0;
    double sum = 0.0;
    while (search.searching()) {
      sum = 0.0;
      double slope = 0.0;
      for (const double x : g) {
        const double p = ampute::probability(ampute::decay(x), ampute::decay(search.shift()));
        sum += p;
        // The derivative of p with respect to the shift is p * (1 - p), so this adds up to the
        // slope of `sum` at the current shift.
        slope += p * (1.0 - p);
      }
      search.step(sum, slope);
      ++evaluations;
    }
    ASSERT_LE(evaluations, ampute::kMaxFitIterations);
    // Summed afresh, because the last step may have moved the shift after the sum it was given.
    sum = 0.0;
    for (const double x : g) sum += ampute::probability(ampute::decay(x), ampute::decay(search.shift()));
    EXPECT_NEAR(sum, static_cast<double>(k), 1e-6 * static_cast<double>(k)) << trial;
  }
  ampute::ShiftSearch constant(3, 12, 0.5, 0.5, 0.5);  // one g: no search, logit(3/12) - 0.5
  // With twelve equal scores each probability must be 3/12, whose odds are 3 to 9, so the shift
  // follows directly from the logarithm and the loop is never entered.
  EXPECT_FALSE(constant.searching());
  EXPECT_DOUBLE_EQ(constant.shift(), std::log(3.0 / 9.0) - 0.5);
}

// Opposite extremes are the hard pairs: exp(800) overflows to infinity, exp(-800) underflows to 0,
// and their product is NaN. A NaN probability would spoil the sum of its group, and a NaN key has
// no place in an ordering.
TEST(AmputeRules, ProbabilitiesAndKeysNeverTurnNaN) {
  const double extremes[] = {-1e300, -800.0, -40.0, -1.0, 0.0, 1.0, 40.0, 800.0, 1e300};
  for (const double g : extremes) {
    for (const double b : extremes) {
      const double p = ampute::probability(ampute::decay(g), ampute::decay(b));
      ASSERT_TRUE(p >= 0.0 && p <= 1.0) << g << " " << b;
      // This also takes in pairs such as -800 and 800: they add up to 0, so the probability must
      // still be 0.5 although each score alone is extreme.
      if (std::fabs(g + b) < 30) {
        EXPECT_NEAR(p, 1.0 / (1.0 + std::exp(-(g + b))), 1e-15);
      }
      // The two ends of the range of a uniform draw and its middle; 1 - 2^-53 is the largest
      // double below 1.
      for (const double u : {0.0, 0.5, 1.0 - 0x1.0p-53}) {
        ASSERT_FALSE(std::isnan(ampute::sampling_key(u, ampute::decay(g), ampute::decay(b)))) << g << " " << b;
      }
    }
  }
  // A draw of exactly 0 gives minus infinity, which still sorts below every finite key, unlike
  // NaN.
  EXPECT_EQ(ampute::sampling_key(0.0, 1.0, 1.0), -std::numeric_limits<double>::infinity());
}

// ---- errors before any draw ---------------------------------------------------------------------

TEST(Ampute, BadParametersAndRatesAreErrorsBeforeAnyDraw) {
  const Matrix table = random_table(40, 3, 2);
  Matrix infinite = table.clone();
  infinite(5, 1) = std::numeric_limits<double>::infinity();
  // Each case starts from parameters that are valid for three columns and changes one thing, so
  // the message can be traced to that change.
  const auto with = [](auto change) {
    AmputeParams p = params_of({{0, 1, 1}, {1, 0, 1}});
    change(p);
    return p;
  };
  // The two rate cases sit just past their limits. 1.01 of 40 rows is 40.4, reported as 41 rows
  // against 40; and with every pattern blanking 1 of 3 columns, 0.34 is just above the reachable
  // third of the cells.
  const struct {
    AmputeParams params;
    const Matrix* table;
    double rate;
    std::string message;
  } cases[] = {
      {with([](AmputeParams& p) { p.observed = {0, 1, 1, 0, 1, 1}; }), &table, 0.3,
       "patterns 0 and 1 are the same: each pattern must appear once"},
      {with([](AmputeParams& p) { p.observed = {0, 1, 2, 1, 0, 1}; }), &table, 0.3,
       "patterns must hold only 0 (missing) and 1 (observed)"},
      {with([](AmputeParams& p) { p.observed = {0, 1, 1, 1, 1, 1}; }), &table, 0.3,
       "pattern 1 has no 0: every pattern must blank a column"},
      {with([](AmputeParams& p) { p.observed = {0, 0, 0, 1, 0, 1}; }), &table, 0.3,
       "pattern 0 has no 1: every pattern must keep a column"},
      {with([](AmputeParams& p) {
         // Width and patterns change together. With the width alone changed, the six old entries
         // would read as three patterns against two freqs, and another check could answer first.
         p.width = 2;
         p.observed = {0, 1, 1, 0};
       }),
       &table, 0.3, "patterns have 2 columns but the table has 3"},
      {with([](AmputeParams& p) { p.freqs = {1.0}; }), &table, 0.3, "freqs has 1 entries but there are 2 patterns"},
      {with([](AmputeParams& p) { p.freqs = {1.2, -0.2}; }), &table, 0.3,
       "freqs must be finite and at least 0; freqs[1] is -0.2"},
      {with([](AmputeParams& p) { p.freqs = {0.5, 0.49}; }), &table, 0.3,
       "freqs must sum to 1 (within 0.000001); they sum to 0.99"},
      {with([](AmputeParams& p) { p.weights = {1, 1, 1}; }), &table, 0.3,
       "weights must have one row per pattern and one column per pattern column (2 x 3)"},
      {with([](AmputeParams& p) { p.weights = {1, 1, 1, 1, std::nan(""), 1}; }), &table, 0.3,
       "weights must be finite; weights[1, 1] is NaN"},
      {with([](AmputeParams&) {}), &table, 1.01, "missing_rate asks for 41 incomplete rows, but the table has only 40 rows"},
      {with([](AmputeParams& p) { p.by_cells = true; }), &table, 0.34,
       "missing_rate 0.34 of the cells cannot be met with by=\"cells\": with these patterns and freqs an incomplete "
       "row loses 1 of 3 cells on average, so at most 0.3333333333333333 of the cells can be blanked"},
      {with([](AmputeParams&) {}), &infinite, 0.3,
       "column 1 holds an infinite value: the scores of a MAR or MNAR pattern that weighs it need finite values "
       "(give it weight 0, or replace the value)"},
  };
  for (const auto& c : cases) {
    // Both entries must give the same text, leave the generator at its seed and leave every mark
    // at 0, so a caller can correct the call and repeat it with the same draws.
    for (const Entry entry : {&mark_ampute, &reference::mark_ampute}) {
      const Outcome out = run(entry, *c.table, ColumnScope::all(3), c.params, c.rate, 3);
      EXPECT_EQ(out.result, c.message);
      EXPECT_TRUE(out.rng == SeededRng::from_seed(3)) << c.message;
      EXPECT_TRUE(std::all_of(out.marks.begin(), out.marks.end(), [](std::uint8_t m) { return m == 0; }));
    }
  }
  // An infinity in a column that no score weighs is no error (MCAR, or weight 0).
  AmputeParams mcar = params_of({{0, 1, 1}, {1, 0, 1}}, AmputeMechanism::Mcar);
  EXPECT_EQ(run_fast(infinite, mcar, 0.3, 3).result, "ok");
  AmputeParams zero = params_of({{0, 1, 1}, {1, 0, 1}});
  // The infinite column is column 1, and its weight is 0 in both rows. Under the default weights
  // pattern 0 observes that column and scores it, which is the error in the last case above.
  zero.weights = {0, 0, 1, 1, 0, 1};
  EXPECT_EQ(run_fast(infinite, zero, 0.3, 3).result, "ok");
}

TEST(Ampute, RatesThatAskNothingDrawNothing) {
  const Matrix table = random_table(30, 3, 1);
  // NaN is false in every ordered comparison, so a test for rate <= 0 alone would let it through.
  // It must count as asking for nothing, without an error.
  for (const double rate : {0.0, -0.5, std::nan("")}) {
    const Outcome out = run_fast(table, default_params(3), rate, 5);
    EXPECT_EQ(out.result, "ok");
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
    EXPECT_EQ(out.info.incomplete_rows_asked, 0u);
  }
}

// ---- cells already missing ----------------------------------------------------------------------

TEST(Ampute, CellsAlreadyMissingAreNeverMarkedAndShortGroupsWarn) {
  Matrix table = random_table(400, 3, 6);
  for (std::size_t r = 0; r < 400; r += 2) table(r, 1) = std::nan("");  // half of column 1 missing
  // Equal shares split the 400 rows into two groups of 200, and at rate 1 each group is asked for
  // all its rows. Only pattern 0 blanks column 1, so only it can run short.
  AmputeParams params = params_of({{1, 0, 1}, {0, 1, 1}});
  params.exact = true;
  for (const Entry entry : {&mark_ampute, &reference::mark_ampute}) {
    const Outcome out = run(entry, table, ColumnScope::all(3), params, 1.0, 9);
    ASSERT_EQ(out.result, "ok");
    for (std::size_t r = 0; r < 400; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        if (std::isnan(table(r, c))) {
          ASSERT_EQ(out.marks[c * 400 + r], 0);
        }
      }
    }
    const AmputePatternInfo& p = out.info.patterns[0];
    EXPECT_EQ(p.candidates, 200u);
    EXPECT_EQ(p.asked, 200u);
    EXPECT_LT(p.eligible, 200u);  // the rows of its group whose column 1 is missing
    EXPECT_EQ(p.rows, p.eligible);
    // Exactly one warning, for pattern 0; the check also guards the access to warnings[0] below.
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0], ampute::shortfall_warning(0, 200, p.eligible));
    // Pattern 1 blanks column 0, which has no gaps, and reaches its full target. Its scores read
    // column 1, so a row with a missing score input still takes part.
    EXPECT_EQ(out.info.patterns[1].rows, 200u);
  }
}

// ---- statistics with fixed seeds ----------------------------------------------------------------

// Which pattern each row got, from the marks of single-column patterns (-1: none).
std::vector<int> pattern_of_rows(const Outcome& out, std::size_t rows, std::size_t cols) {
  // Holds only where pattern c blanks column c and nothing else; with several columns to a
  // pattern, the later column would overwrite the earlier one.
  std::vector<int> got(rows, -1);
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (out.marks[c * rows + r]) got[r] = static_cast<int>(c);
    }
  }
  return got;
}

TEST(AmputeStatistics, TheSplitIsUniformWithExactGroupSizes) {
  // At rate 1 every row gets its group's pattern, so the marks show the split.
  AmputeParams params = default_params(3, AmputeMechanism::Mcar);
  params.freqs = {0.5, 0.3, 0.2};
  const std::size_t rows = 20;
  std::vector<std::vector<int>> seen(rows, std::vector<int>(3, 0));
  const int calls = 3000;
  for (int seed = 0; seed < calls; ++seed) {
    // The table is the same in every call and only the run's seed changes, so differences between
    // calls come from the split alone.
    const Outcome out = run_fast(random_table(rows, 3, 1), params, 1.0, static_cast<std::uint64_t>(seed));
    const std::vector<int> got = pattern_of_rows(out, rows, 3);
    std::vector<int> sizes(3, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      // A row without a pattern would be -1 and index before the start of `sizes`, so this must
      // stop the test first.
      ASSERT_GE(got[r], 0);
      ++sizes[got[r]];
      ++seen[r][got[r]];
    }
    ASSERT_EQ(sizes, (std::vector<int>{10, 6, 4}));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double expected = calls * params.freqs[j];
      // Row r should fall in pattern j in about 1500, 900 or 600 of the 3000 calls. The square
      // root of the expected count is above the true standard deviation, sqrt(n p (1 - p)), so the
      // band is wider than five of them: about 194 around 1500.
      EXPECT_NEAR(seen[r][j], expected, 5 * std::sqrt(expected)) << "row " << r << " pattern " << j;
    }
  }
}

TEST(AmputeStatistics, ExactModeGivesEachPatternItsTargetAndInexactModeOnAverage) {
  const Matrix table = random_table(20000, 4, 12);
  AmputeParams params = default_params(4);
  params.freqs = {0.5, 0.25, 0.125, 0.125};
  params.shapes = {AmputeShape::Right, AmputeShape::Left, AmputeShape::Mid, AmputeShape::Tail};
  params.exact = true;
  const Outcome exact = run_fast(table, params, 0.37, 2);
  ASSERT_EQ(exact.result, "ok");
  EXPECT_EQ(exact.info.incomplete_rows_asked, 7400u);
  // 0.37 of 20000 rows is 7400, shared out by freqs: 3700, 1850, 925 and 925.
  const std::vector<std::uint64_t> targets = {3700, 1850, 925, 925};
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(exact.info.patterns[j].asked, targets[j]);
    EXPECT_EQ(exact.info.patterns[j].rows, targets[j]);
    // The cells per column equal the rows per pattern because each default pattern blanks a single
    // column.
    EXPECT_EQ(exact.info.cells[j], targets[j]);
  }
  params.exact = false;
  std::vector<double> total(4, 0.0);
  const int calls = 40;
  for (int seed = 0; seed < calls; ++seed) {
    const Outcome out = run_fast(table, params, 0.37, static_cast<std::uint64_t>(seed));
    for (std::size_t j = 0; j < 4; ++j) total[j] += static_cast<double>(out.info.patterns[j].rows);
  }
  for (std::size_t j = 0; j < 4; ++j) {
    // Each count's variance is below its target: the mean of 40 lies within 5 of its sds.
    EXPECT_NEAR(total[j] / calls, static_cast<double>(targets[j]), 5 * std::sqrt(targets[j] / double(calls))) << j;
  }
}

// Mean of column `c` over the rows where `pick` holds (on the standardised scale of that column),
// and the same of |x - mean|.
struct Split {
  double chosen_mean, other_mean, chosen_distance, other_distance;
};
// Compares the blanked rows with the rest in standard deviations of the column. The marks leave
// the table itself unchanged, so the values under the holes can still be read, which the MNAR
// checks need. Both classes must hold a row and the column must vary, or the divisions yield NaN.
Split split_by_marks(const Matrix& table, std::size_t c, const std::vector<std::uint8_t>& blanked) {
  const std::size_t rows = table.rows();
  double mean = 0.0;
  for (std::size_t r = 0; r < rows; ++r) mean += table(r, c) / static_cast<double>(rows);
  double var = 0.0;
  for (std::size_t r = 0; r < rows; ++r) var += (table(r, c) - mean) * (table(r, c) - mean) / static_cast<double>(rows);
  double sums[2] = {0, 0}, distances[2] = {0, 0}, counts[2] = {0, 0};
  for (std::size_t r = 0; r < rows; ++r) {
    const double z = (table(r, c) - mean) / std::sqrt(var);
    // Index 0 collects the blanked rows and index 1 the others, matching the order of the fields
    // returned.
    const int k = blanked[r] ? 0 : 1;
    sums[k] += z;
    distances[k] += std::fabs(z);
    counts[k] += 1;
  }
  return {sums[0] / counts[0], sums[1] / counts[1], distances[0] / counts[0], distances[1] / counts[1]};
}

TEST(AmputeStatistics, ShapesFollowTheScore) {
  // Pattern {1, 0}: column 1 is blanked; MAR scores read column 0, MNAR column 1 (independent).
  const Matrix table = random_table(40000, 2, 31);
  for (const bool exact : {false, true}) {
    for (const auto mechanism : {AmputeMechanism::Mar, AmputeMechanism::Mnar}) {
      // The column whose values feed the score; the other column serves as the control.
      const std::size_t driver = mechanism == AmputeMechanism::Mar ? 0 : 1;
      for (const auto shape : {AmputeShape::Right, AmputeShape::Left, AmputeShape::Mid, AmputeShape::Tail}) {
        AmputeParams params = params_of({{1, 0}}, mechanism, shape);
        params.exact = exact;
        const Outcome out = run_fast(table, params, 0.3, 4);
        ASSERT_EQ(out.result, "ok");
        // Skips the 40000 marks of column 0, leaving those of column 1, the only column the
        // pattern blanks.
        const std::vector<std::uint8_t> blanked(out.marks.begin() + 40000, out.marks.end());
        const Split on = split_by_marks(table, driver, blanked);
        const Split off = split_by_marks(table, 1 - driver, blanked);
        const std::string what = std::string(exact ? "exact " : "") + std::to_string(static_cast<int>(mechanism)) +
                                 "/" + std::to_string(static_cast<int>(shape));
        const double shift = on.chosen_mean - on.other_mean;
        const double spread = on.chosen_distance - on.other_distance;
        switch (shape) {
          case AmputeShape::Right: EXPECT_GT(shift, 0.5) << what; break;
          case AmputeShape::Left: EXPECT_LT(shift, -0.5) << what; break;
          case AmputeShape::Mid: EXPECT_LT(spread, -0.15) << what; break;
          case AmputeShape::Tail: EXPECT_GT(spread, 0.15) << what; break;
        }
        // Mid and Tail pick rows by their distance from the centre, on both sides alike, so the
        // distances must differ while the means stay together.
        if (shape == AmputeShape::Mid || shape == AmputeShape::Tail) {
          EXPECT_LT(std::fabs(shift), 0.05) << what;
        }
        // The other column plays no part.
        EXPECT_LT(std::fabs(off.chosen_mean - off.other_mean), 0.05) << what;
        EXPECT_LT(std::fabs(off.chosen_distance - off.other_distance), 0.05) << what;
      }
    }
  }
  // MCAR: neither column plays a part.
  const Outcome out = run_fast(table, params_of({{1, 0}}, AmputeMechanism::Mcar), 0.3, 4);
  const std::vector<std::uint8_t> blanked(out.marks.begin() + 40000, out.marks.end());
  // About 12000 rows are blanked and 28000 are not, so the difference of the two means has a
  // standard deviation near 0.011. The bound of 0.05 is more than four of those.
  for (const std::size_t c : {0, 1}) {
    const Split s = split_by_marks(table, c, blanked);
    EXPECT_LT(std::fabs(s.chosen_mean - s.other_mean), 0.05);
    EXPECT_LT(std::fabs(s.chosen_distance - s.other_distance), 0.05);
  }
}

TEST(AmputeStatistics, WeightsChooseTheDrivingColumns) {
  // Three columns; the pattern blanks column 2; weight -1 on column 0 only: low values of column 0
  // drive the holes, column 1 does not.
  const Matrix table = random_table(40000, 3, 17);
  AmputeParams params = params_of({{1, 1, 0}});
  // Under the default Right shape high scores are blanked. The score is minus column 0, so the
  // blanked rows are those with low values there and the difference of means is negative.
  params.weights = {-1, 0, 0};
  params.exact = true;
  const Outcome out = run_fast(table, params, 0.3, 6);
  // Two columns of 40000 marks come first, so this is column 2.
  const std::vector<std::uint8_t> blanked(out.marks.begin() + 80000, out.marks.end());
  const Split first = split_by_marks(table, 0, blanked);
  const Split second = split_by_marks(table, 1, blanked);
  EXPECT_LT(first.chosen_mean - first.other_mean, -0.5);
  EXPECT_LT(std::fabs(second.chosen_mean - second.other_mean), 0.05);
}

TEST(AmputeStatistics, ByCellsTurnsTheCellShareIntoRows) {
  // Patterns blanking 1 and 3 of 4 columns, freqs 0.5 each: 2 cells per incomplete row on average,
  // so a cell share of 0.3 asks for 0.6 of the rows.
  const Matrix table = random_table(10000, 4, 3);
  AmputeParams params = params_of({{0, 1, 1, 1}, {1, 0, 0, 0}});
  params.by_cells = true;
  params.exact = true;
  const Outcome out = run_fast(table, params, 0.3, 1);
  ASSERT_EQ(out.result, "ok");
  EXPECT_EQ(out.info.incomplete_rows_asked, 6000u);
  const std::uint64_t cells = std::accumulate(out.info.cells.begin(), out.info.cells.end(), std::uint64_t{0});
  EXPECT_EQ(cells, 3000u * 1 + 3000u * 3);  // exactly 0.3 of the 40000 cells
  EXPECT_EQ(run_fast(table, params, 0.5, 1).result, "ok");  // every row incomplete: 0.5 of the cells
  // 0.5 of 4 cells is 2 per row, just what an incomplete row loses on average, so it takes all
  // 10000 rows. 0.5001 would take 10002.
  EXPECT_NE(run_fast(table, params, 0.5001, 1).result, "ok");
}

}  // namespace
}  // namespace gapforge::engine
