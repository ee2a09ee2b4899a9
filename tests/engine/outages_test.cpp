// Outages: the capacity and packing against brute force, the fast pass against the literal one on
// tables of random cases (marks, generator, errors, report), the runs every call leaves (exact
// count, lengths, a present cell around each, the protected start, samples never crossed, whole
// blackout rows), the refusals before any draw, requests at the capacity, uniform placement and
// the length draws (fixed seeds), and the same marks under another pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/outages.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Flavor;
using test_tables::flavored_table;

using Entry = DropResult (*)(const ColumnTable&, const ColumnScope&, const OutageParams&, const Rates&, SeededRng&,
                             CallContext&, Marks&, OutageInfo*);

// What one call leaves behind, kept together so that two implementations can be compared field by
// field. result is "ok" or the error's text, so one string comparison covers both success and the
// exact refusal.
struct Called {
  // One byte per cell, target after target: row r of the j-th target is at j * rows + r. With 1000
  // rows, row 5 of the third target is byte 2005. j is the position in targets, not the column
  // number in the table.
  std::vector<std::uint8_t> marks;
  SeededRng rng;
  std::string result;
  OutageInfo info;
  std::vector<std::uint64_t> present;
};

Called call(Entry entry, const Matrix& table, const std::vector<std::size_t>& targets, const OutageParams& params,
            const std::vector<double>& rates, std::uint64_t seed, std::size_t samples = 1) {
  // The present counts start at 99, so a count that was never written does not pass for a
  // plausible 0.
  Called out{std::vector<std::uint8_t>(table.rows() * targets.size(), 0), SeededRng::from_seed(seed), "ok", {},
             std::vector<std::uint64_t>(targets.size(), 99)};
  ColumnTable columns = ColumnTable::of(table);
  columns.samples = samples;
  ColumnScope scope;
  scope.targets = targets;
  // The entry writes its marks and counts into the vectors of out, so these must be sized before
  // the call and not resized until it returns.
  Marks marks{out.marks, table.rows(), out.present};
  RecordingContext ctx;
  // The number of rates picks the form: a single one goes through Rates::one even when there is a
  // single target, several are taken as one per target.
  const Rates asked = rates.size() == 1 ? Rates::one(rates[0]) : Rates::each(rates);
  const DropResult result = entry(columns, scope, params, asked, out.rng, ctx, marks, &out.info);
  // Marks and generator are returned after a failure too, which lets the refusal test check that
  // both were left alone.
  if (!result) out.result = result.error().text;
  return out;
}

std::vector<std::size_t> all_columns(const Matrix& table) { return ColumnScope::all(table.cols()).targets; }

// ---- the model ----------------------------------------------------------------------------------

// The most cells of m steps that runs of lengths in [a, b] cover with a step between them, by
// dynamic programming over the first step.
std::uint64_t brute_capacity(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  // The index is shifted by one so that best[0] and best[1] both stand for no steps at all and the
  // recurrence needs no negative index.
  std::vector<std::uint64_t> best(m + 2, 0);  // best[k + 1]: the most over the first k steps
  for (std::uint64_t k = 1; k <= m; ++k) {
    // Baseline: step k stays uncovered.
    best[k + 1] = best[k];
    for (std::uint64_t len = a; len <= std::min(b, k); ++len) {
      // A run of len ending at step k uses one more step as its gap, leaving k - len - 1 steps,
      // whose best is stored at best[k - len]. A run that fills all k steps needs no gap. For
      // length 3 and m = 7, the last run gives 3 + best[4] = 3 + 3 = 6.
      const std::uint64_t before = len == k ? 0 : best[k - len];  // steps left of the gap
      best[k + 1] = std::max(best[k + 1], len + before);
    }
  }
  return best[m + 1];
}

// For each slot size the closed form is compared with the brute-force value, then each count from
// 1 to the capacity must have a packing, then each way of placing one run must account for the
// cells it costs.
TEST(OutageModel, CapacityIsTheBestPackingAndPackingReachesEveryCountUpToIt) {
  const std::vector<OutageLengths> kinds = {OutageLengths::fixed(1),     OutageLengths::fixed(3),
                                            OutageLengths::fixed(7),     OutageLengths::range(2, 3),
                                            OutageLengths::range(5, 6),  OutageLengths::range(4, 9),
                                            OutageLengths::range(1, 2),  OutageLengths::geometric(4.0)};
  for (const OutageLengths& lengths : kinds) {
    for (std::uint64_t m = 0; m <= 70; ++m) {
      // The cap keeps the brute-force loop finite for lengths with a huge upper end; it changes
      // nothing here, as no slot has more than 70 steps.
      const std::uint64_t b = std::min<std::uint64_t>(lengths.longest, 1000);
      const std::uint64_t most = outages::capacity(lengths, m);
      ASSERT_EQ(most, brute_capacity(lengths.shortest, b, m)) << lengths.shortest << ".." << b << " m " << m;
      for (std::uint64_t t = 1; t <= most; ++t) {
        const std::vector<std::uint64_t> runs = outages::packing(lengths, m, t);
        std::uint64_t cells = 0, short_runs = 0;
        for (const std::uint64_t l : runs) {
          cells += l;
          ASSERT_LE(l, lengths.longest);
          short_runs += l < lengths.shortest;
        }
        ASSERT_EQ(cells, t);
        // n runs need n - 1 gaps. The check above has shown that the runs sum to t, which is at
        // least 1, so there is a run and the subtraction cannot wrap.
        ASSERT_LE(cells + runs.size() - 1, m) << "the runs and their gaps fit the slot";
        // One run may fall below the shortest length, and none when the slot is filled to
        // capacity. With length 3 and m = 7 the capacity is 6: t = 6 packs as 3 + 3, while t = 5
        // needs 3 + 2.
        ASSERT_LE(short_runs, t < most ? 1u : 0u);
        // The cut run has to come last in the list.
        if (short_runs == 1) {
        ASSERT_LT(runs.back(), lengths.shortest);
      }
      }
      for (std::uint64_t l = lengths.shortest; l <= std::min<std::uint64_t>({m, b, 12}); ++l) {
        for (std::uint64_t at = 0; at + l <= m; ++at) {  // the waste is what the split loses
          const outages::SlotSplit parts = outages::split(m, at, l);
          // Waste is the capacity lost by putting a run at this place. Length 3 at step 2 of 7
          // leaves fewer than 3 steps on either side, so 3 of the possible 6 cells are lost,
          // within the bound of 2 x 3.
          ASSERT_LE(outages::waste(lengths, m, at, l), 2 * lengths.shortest) << "waste_matters' bound";
          ASSERT_EQ(outages::waste(lengths, m, at, l) + l + outages::capacity(lengths, parts.left) +
                        outages::capacity(lengths, parts.right),
                    most);
        }
      }
    }
  }
}

TEST(OutageModel, LengthDrawsFollowTheirLaw) {
  SeededRng rng = SeededRng::from_seed(7);
  // A copy taken before the calls: comparing against it shows whether a call used the generator.
  const SeededRng start = rng;
  EXPECT_EQ(outages::draw_length(OutageLengths::fixed(9), rng), 9u);
  EXPECT_EQ(outages::draw_length(OutageLengths::geometric(1.0), rng), 1u);
  EXPECT_TRUE(rng == start) << "fixed lengths and a mean of 1 draw nothing";

  constexpr int kDraws = 200000;
  std::map<std::uint64_t, int> seen;
  for (int k = 0; k < kDraws; ++k) ++seen[outages::draw_length(OutageLengths::range(5, 50), rng)];
  // Both ends of the range can be drawn. Each of the 46 lengths is expected about 4348 times, so
  // an end that never appears means a wrong range, not bad luck.
  ASSERT_EQ(seen.begin()->first, 5u);
  ASSERT_EQ(seen.rbegin()->first, 50u);
  double chi2 = 0.0;
  for (const auto& [length, n] : seen) chi2 += std::pow(n - kDraws / 46.0, 2) / (kDraws / 46.0);
  EXPECT_LT(chi2, 80.0) << "46 equally likely lengths (45 degrees of freedom; 80 is beyond p = 0.001)";

  double sum = 0.0, ones = 0.0;
  for (int k = 0; k < kDraws; ++k) {
    const std::uint64_t l = outages::draw_length(OutageLengths::geometric(8.0), rng);
    sum += static_cast<double>(l);
    ones += l == 1;
  }
  // The standard deviation of this law is about 7.5, so the mean of 200000 draws has a standard
  // error near 0.017 and the tolerance is more than four of those.
  EXPECT_NEAR(sum / kDraws, 8.0, 0.08);
  EXPECT_NEAR(ones / kDraws, 1.0 / 8.0, 0.003);  // P(L = 1) = p
}

// ---- the fast pass against the literal one ------------------------------------------------------

struct Case {
  // rows is the total over all samples and has to be a multiple of samples.
  std::size_t rows, cols, samples;
  double nan_share;
  OutageLengths lengths;
  bool blackout;
  double protect;
  std::vector<double> rates;
};

std::vector<Case> random_cases() {
  std::vector<Case> cases;
  // A fixed seed makes the list the same in each run, so a case number in a failure message can be
  // looked up. Adding, removing or reordering a draw below changes the cases that follow.
  SeededRng pick = SeededRng::from_seed(2024);
  const OutageLengths kinds[] = {OutageLengths::fixed(1), OutageLengths::fixed(4), OutageLengths::range(2, 6),
                                 OutageLengths::range(5, 12), OutageLengths::geometric(3.0),
                                 OutageLengths::geometric(1.0)};
  // 1 is listed twice, so about half the cases have a single sample.
  const std::size_t samples[] = {1, 1, 2, 3};
  for (int k = 0; k < 160; ++k) {
    Case c;
    c.samples = samples[pick.below(4)];
    // Built from 1 to 90 steps per sample, which keeps the rows divisible by the samples. Very
    // short samples bring in slots that a long run cannot fit.
    c.rows = c.samples * (1 + pick.below(90));
    c.cols = 1 + pick.below(4);
    c.nan_share = pick.below(3) == 0 ? 0.0 : 0.02 * pick.below(6);
    c.lengths = kinds[pick.below(6)];
    c.blackout = pick.below(4) == 0;
    c.protect = pick.below(3) == 0 ? 0.1 * pick.below(5) : 0.0;
    const double rate = 0.05 + 0.05 * pick.below(12);  // up to 0.6: some beyond capacity, some near it
    // Blackouts are left out because they refuse a rate per column. The third draw happens just
    // for the other cases, since && stops at the first false.
    if (!c.blackout && pick.below(3) == 0) {
      for (std::size_t j = 0; j < c.cols; ++j) c.rates.push_back(0.05 * pick.below(10));
    } else {
      c.rates = {rate};
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(OutagesAgainstReference, SameMarksDrawsErrorsAndReport) {
  std::size_t placed = 0, refused = 0, packed = 0;
  std::uint64_t seed = 0;
  for (const Case& c : random_cases()) {
    ++seed;
    const Matrix table = flavored_table(c.rows, c.cols, seed, Flavor{.nan_share = c.nan_share, .odd_nans = true});
    const OutageParams params{c.lengths, c.blackout, c.protect};
    // The second list holds the last column alone, so a mark stored by table column instead of by
    // position in targets would land in the wrong place.
    for (const auto& targets : {all_columns(table), std::vector<std::size_t>{c.cols - 1}}) {
      const std::vector<double> rates = c.rates.size() == 1 ? c.rates : std::vector<double>(targets.size(), c.rates[0]);
      const Called fast = call(&mark_outages, table, targets, params, rates, seed, c.samples);
      const Called literal = call(&reference::mark_outages, table, targets, params, rates, seed, c.samples);
      const std::string what = "case " + std::to_string(seed) + ": " + std::to_string(c.rows) + " x " +
                               std::to_string(c.cols) + " in " + std::to_string(c.samples) + " samples";
      // Compared first: when one side refuses and the other does not, the error text says more
      // than a difference in marks.
      ASSERT_EQ(fast.result, literal.result) << what;
      ASSERT_EQ(fast.marks, literal.marks) << what;
      // Equal generators mean that both passes consumed the same draws, so whatever draws next
      // continues identically after either one.
      ASSERT_TRUE(fast.rng == literal.rng) << what;
      ASSERT_EQ(fast.info.lengths, literal.info.lengths) << what;
      ASSERT_EQ(fast.info.packed, literal.info.packed) << what;
      // Other errors concern the parameters and may be raised before the present cells are
      // counted, so the counts are not checked for them.
      if (fast.result == "ok" || fast.result.starts_with("missing_rate")) {  // counted before any draw
        for (std::size_t j = 0; j < targets.size(); ++j) {
          std::uint64_t present = 0;
          for (std::size_t r = 0; r < c.rows; ++r) present += !std::isnan(table(r, targets[j]));
          ASSERT_EQ(fast.present[j], present) << what;
          ASSERT_EQ(literal.present[j], present) << what;
        }
      }
      (fast.result == "ok" ? placed : refused) += 1;
      packed += fast.info.packed > 0;
    }
  }
  // The table of cases reaches every path: placements, refusals, and the final packing.
  EXPECT_GT(placed, 150u);
  // The 160 cases with two target lists each give 320 comparisons. These floors fail if a change
  // to the case list leaves a path nearly untested, which equal results alone would not reveal.
  EXPECT_GT(refused, 10u);
  EXPECT_GT(packed, 3u);
}

TEST(OutagesAgainstReference, TallTablesOnThePool) {
  for (const bool blackout : {false, true}) {
    const Matrix table = flavored_table(3000, 3, 5, Flavor{.nan_share = 0.01});
    const OutageParams params{OutageLengths::range(3, 20), blackout, 0.1};
    const Called fast = call(&mark_outages, table, all_columns(table), params, {0.3}, 9);
    const Called literal = call(&reference::mark_outages, table, all_columns(table), params, {0.3}, 9);
    // Asserted first, because two refused calls would also agree, with no marks at all.
    ASSERT_EQ(fast.result, "ok");
    EXPECT_EQ(fast.marks, literal.marks);
    EXPECT_TRUE(fast.rng == literal.rng);
  }
}

// Thousands of slots of one length (a missing cell every sixth row) and a long stretch: the draws
// rarely land where a long run fits, so positions are counted in the slot index, whose chunks of
// one length split and empty.
TEST(OutagesAgainstReference, ManySlotsOfOneLengthAndAFewLongOnes) {
  Matrix table = flavored_table(12000, 2, 8, Flavor{});
  // Missing cells at 0, 6, ..., 8994 leave slots of five present rows. A run keeps a present cell
  // on each side, so at most three of the five can be blanked; longer runs fit only in the stretch
  // from row 8995 on.
  for (std::size_t r = 0; r < 9000; r += 6) {
    table(r, 0) = std::nan("");
    table(r, 1) = std::nan("");
  }
  for (const OutageLengths lengths : {OutageLengths::geometric(3.0), OutageLengths::range(2, 40)}) {
    const OutageParams params{lengths, false, 0.0};
    const Called fast = call(&mark_outages, table, all_columns(table), params, {0.15}, 4);
    const Called literal = call(&reference::mark_outages, table, all_columns(table), params, {0.15}, 4);
    ASSERT_EQ(fast.result, "ok");
    EXPECT_EQ(fast.marks, literal.marks);
    EXPECT_TRUE(fast.rng == literal.rng);
    EXPECT_EQ(fast.info.lengths, literal.info.lengths);
  }
}

// ---- what every call leaves ---------------------------------------------------------------------

// Checks the runs of marks of one call: the count, the lengths, the gaps, the protected start.
void expect_sound_runs(const Matrix& table, const std::vector<std::size_t>& targets, const OutageParams& params,
                       const Called& out, std::uint64_t asked, std::size_t samples = 1) {
  // Runs never cross from one sample into the next, so rows are judged by their step within a
  // sample, r % steps. A failed ASSERT in this helper ends the helper, not the test that called
  // it.
  const std::size_t rows = table.rows(), steps = rows / samples;
  // Rounded up, so a part of a step is protected as a whole one: 0.25 of 2000 steps guards steps 0
  // to 499 of each sample.
  const std::size_t guarded = static_cast<std::size_t>(std::ceil(params.protect_start * static_cast<double>(steps)));
  std::uint64_t marked = 0;
  std::vector<std::uint64_t> shorter;
  std::vector<char> blackout_rows(rows, 0);
  for (std::size_t j = 0; j < targets.size(); ++j) {
    std::multiset<std::uint64_t> seen;
    // A cell counts as gone whether it was missing before or is marked now, since an outage must
    // be separated from both.
    const auto gone = [&](std::size_t r) { return std::isnan(table(r, targets[j])) || out.marks[j * rows + r]; };
    for (std::size_t r = 0; r < rows; ++r) {
      if (!out.marks[j * rows + r]) continue;
      ++marked;
      blackout_rows[r] = 1;
      ASSERT_FALSE(std::isnan(table(r, targets[j]))) << "a cell missing before is never marked";
      ASSERT_GE(r % steps, guarded) << "the protected start is never blanked";
      // The run checks do not hold per column in a blackout: a cell that was already missing gets
      // no mark and would split the run in its column. Blackouts are checked by row further down.
      if (params.blackout) continue;
      // The first test also keeps r - 1 from being read at row 0, where it would wrap.
      const bool starts = r % steps == 0 || !out.marks[j * rows + r - 1];
      if (!starts) continue;
      ASSERT_TRUE(r % steps == 0 || !gone(r - 1)) << "a present cell before the outage at row " << r;
      // The scan stops at the end of the sample, so marks on both sides of a boundary count as two
      // runs. The end == r part lets a run begin on a boundary: with 500 steps, a run starting at
      // row 500 is not ended by its own first row.
      std::size_t end = r;
      while (end < rows && out.marks[j * rows + end] && (end == r || end % steps != 0)) ++end;
      // end can equal rows, but rows is a multiple of steps, so the first test is true there and
      // gone is not called past the column.
      ASSERT_TRUE(end % steps == 0 || !gone(end)) << "a present cell after the outage at row " << r;
      seen.insert(end - r);
    }
    if (params.blackout) continue;
    // Multisets, because the report need not list the runs from top to bottom.
    const std::multiset<std::uint64_t> reported(out.info.lengths[j].begin(), out.info.lengths[j].end());
    ASSERT_EQ(seen, reported) << "the report lists the runs in the column";
    for (const std::uint64_t l : seen) {
      ASSERT_LE(l, params.lengths.longest);
      if (l < params.lengths.shortest) shorter.push_back(l);
    }
  }
  if (params.blackout) {
    std::uint64_t rows_down = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (!blackout_rows[r]) continue;
      ++rows_down;
      for (std::size_t j = 0; j < targets.size(); ++j) {  // every present cell of a blackout row
        // A cell that was missing already stays unmarked, so the marks list just what this call
        // removed.
        ASSERT_EQ(out.marks[j * rows + r], std::isnan(table(r, targets[j])) ? 0 : 1);
      }
    }
    // The request is counted in rows for a blackout and in cells otherwise, so asked has a
    // different unit in each branch.
    EXPECT_EQ(rows_down, asked);
  } else {
    EXPECT_EQ(marked, asked);
    // The list gathers short runs over all targets, so the limit is one for the whole call, not
    // one per column.
    EXPECT_LE(shorter.size(), 1u) << "only the last outage is cut short";
  }
}

TEST(Outages, RunsAreExactApartAndOutsideTheProtectedStart) {
  const struct {
    std::size_t rows, cols, samples;
    double nan_share;
    OutageLengths lengths;
    bool blackout;
    double protect, rate;
  } cases[] = {
      {2000, 3, 1, 0.0, OutageLengths::range(5, 50), false, 0.0, 0.2},
      {2000, 3, 1, 0.01, OutageLengths::range(5, 50), false, 0.25, 0.2},
      {3000, 2, 1, 0.0, OutageLengths::fixed(7), false, 0.0, 0.45},
      {3000, 2, 1, 0.02, OutageLengths::geometric(6.0), false, 0.1, 0.3},
      {4000, 3, 8, 0.0, OutageLengths::range(2, 9), false, 0.2, 0.25},  // samples of 500 steps
      {2000, 4, 1, 0.05, OutageLengths::range(3, 10), true, 0.1, 0.2},
      {3000, 2, 6, 0.0, OutageLengths::fixed(5), true, 0.3, 0.3},
  };
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    const Matrix table = flavored_table(c.rows, c.cols, ++seed, Flavor{.nan_share = c.nan_share});
    const OutageParams params{c.lengths, c.blackout, c.protect};
    const Called out = call(&mark_outages, table, all_columns(table), params, {c.rate}, seed, c.samples);
    ASSERT_EQ(out.result, "ok") << seed;
    // The rate applies to rows in a blackout and to cells otherwise: 0.2 of 2000 rows is 400 rows,
    // while 0.2 of a 2000 x 3 table is 1200 cells.
    const std::uint64_t asked = c.blackout ? target_count(c.rate, c.rows, 1) : target_count(c.rate, c.rows, c.cols);
    expect_sound_runs(table, all_columns(table), params, out, asked, c.samples);
    EXPECT_EQ(out.info.packed, 0u) << "ordinary requests never reach the final packing";
  }
}

TEST(Outages, ARatePerColumnBlanksEachColumnItsOwnCount) {
  const Matrix table = flavored_table(1000, 4, 3, Flavor{.nan_share = 0.01});
  // Column 1 is skipped, so the rates and the marks go by position: 0.35 belongs to column 3,
  // whose marks start at byte 2000.
  const std::vector<std::size_t> targets = {0, 2, 3};
  const OutageParams params{OutageLengths::range(4, 12), false, 0.0};
  const Called out = call(&mark_outages, table, targets, params, {0.1, 0.0, 0.35}, 3);
  ASSERT_EQ(out.result, "ok");
  // Shares of all 1000 rows, including the cells that were missing before: 0.35 asks for 350 new
  // marks even though about 1% of the column is already gone.
  const std::uint64_t expected[] = {100, 0, 350};
  for (std::size_t j = 0; j < 3; ++j) {
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < 1000; ++r) n += out.marks[j * 1000 + r];
    EXPECT_EQ(n, expected[j]) << j;
  }
}

// A request at the capacity packs every slot full: the count is met to the cell.
TEST(Outages, RequestsAtTheCapacityMeetTheCountExactly) {
  const struct {
    std::size_t rows;
    OutageLengths lengths;
  } cases[] = {{11, OutageLengths::fixed(3)}, {59, OutageLengths::fixed(4)}, {200, OutageLengths::range(5, 6)},
               {120, OutageLengths::geometric(5.0)}, {97, OutageLengths::range(1, 2)}};
  for (const auto& c : cases) {
    Matrix table = flavored_table(c.rows, 1, 1, Flavor{});
    // For 11 rows and length 3 this is 9: three runs and two gaps, 3 + 1 + 3 + 1 + 3 = 11, with no
    // step to spare.
    const std::uint64_t most = outages::capacity(c.lengths, c.rows);
    // The count travels as a rate and has to come back as the same whole number; one cell more
    // would be beyond the capacity and refused.
    const double rate = static_cast<double>(most) / static_cast<double>(c.rows);
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
      const OutageParams params{c.lengths, false, 0.0};
      const Called out = call(&mark_outages, table, {0}, params, {rate}, seed);
      ASSERT_EQ(out.result, "ok");
      expect_sound_runs(table, {0}, params, out, most);
      const Called literal = call(&reference::mark_outages, table, {0}, params, {rate}, seed);
      EXPECT_EQ(out.marks, literal.marks);
    }
  }
}

TEST(Outages, ImpossibleRequestsAreRefusedBeforeAnyDraw) {
  Matrix table = flavored_table(100, 2, 1, Flavor{});
  // This cell sets the limit of 97 in column 1: 99 cells are present, and the two next to row 50
  // must stay. It does not split blackouts, as column 0 is present there: 25 runs of 3 with 24
  // gaps fit in 100 rows, hence 75.
  table(50, 1) = std::nan("");
  const struct {
    OutageParams params;
    std::vector<double> rates;
    std::vector<std::size_t> targets;
    const char* text;
  } cases[] = {
      {{OutageLengths::fixed(101), false, 0.0},
       {0.01},
       {0, 1},
       "missing_rate asks for 2 cells to be blanked, but outages of length 101 can cover at most 0 cells of "
       "the chosen columns (an outage keeps a present cell between it and every missing cell and leaves the "
       "protected start alone)"},
      {{OutageLengths::range(10, 20), false, 0.9},
       {0.2},
       {0, 1},
       "missing_rate asks for 40 cells to be blanked, but outages of length 10 to 20 can cover at most 20 "
       "cells of the chosen columns (an outage keeps a present cell between it and every missing cell and "
       "leaves the protected start alone)"},
      {{OutageLengths::geometric(3.0), false, 0.0},
       {0.1, 0.99},
       {0, 1},
       "missing_rate asks for 99 cells to be blanked in column 1, but outages of any length can cover at "
       "most 97 cells there (an outage keeps a present cell between it and every missing cell and leaves "
       "the protected start alone)"},
      {{OutageLengths::fixed(3), true, 0.0},
       {0.9},
       {0, 1},
       "missing_rate asks for 90 rows to be blanked, but blackouts of length 3 can cover at most 75 rows "
       "here (a blackout keeps a row with a present cell between it and every other and leaves the "
       "protected start alone)"},
      {{OutageLengths::fixed(3), true, 0.0},
       {0.1, 0.1},
       {0, 1},
       "a blackout covers every chosen column at once: give one missing_rate, not one per column"},
      {{OutageLengths::fixed(3), false, 1.0}, {0.1}, {0}, "protect_start must be at least 0 and below 1, got 1"},
      {{OutageLengths::fixed(3), false, -0.5}, {0.0}, {0}, "protect_start must be at least 0 and below 1, got -0.5"},
  };
  // The last case asks for nothing (rate 0) and is still refused: protect_start is checked even
  // when no cell is to be blanked.
  for (const auto& c : cases) {
    for (const Entry entry : {&mark_outages, &reference::mark_outages}) {
      const Called out = call(entry, table, c.targets, c.params, c.rates, 5);
      EXPECT_EQ(out.result, c.text);
      // A refused call leaves the generator and the marks as they were, so a caller can correct
      // the request and go on from the same state.
      EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
      EXPECT_EQ(std::count(out.marks.begin(), out.marks.end(), 1), 0);
    }
  }
}

// Asking for nothing is a success, not a refusal, and must not shift the draws of whatever uses
// the generator next.
TEST(Outages, RatesThatBlankNothingDrawNothing) {
  const Matrix table = flavored_table(50, 2, 1, Flavor{});
  for (const double rate : {0.0, -1.0, std::nan("")}) {
    const Called out = call(&mark_outages, table, {0, 1}, OutageParams{OutageLengths::range(2, 5)}, {rate}, 5);
    EXPECT_EQ(out.result, "ok");
    EXPECT_TRUE(out.rng == SeededRng::from_seed(5));
  }
}

// ---- uniform placement --------------------------------------------------------------------------

// One outage of 10 steps in 100 steps whose step 40 is missing: it fits at 0..29 and 42..90 (a
// present cell on each side of the missing one), 79 positions, each equally likely.
TEST(Outages, AnOutageIsUniformOverThePositionsWhereItFits) {
  Matrix table = flavored_table(100, 1, 1, Flavor{});
  table(40, 0) = std::nan("");
  std::map<std::size_t, int> starts;
  // 79 positions x 500, so each start is expected 500 times.
  constexpr int kCalls = 39500;
  const OutageParams params{OutageLengths::fixed(10), false, 0.0};
  for (int k = 0; k < kCalls; ++k) {
    // A rate of 0.1 asks for 10 of 100 cells, exactly one outage of length 10. Each call has its
    // own seed, which makes the starts separate draws and the whole test repeatable.
    const Called out = call(&mark_outages, table, {0}, params, {0.1}, 1000 + k);
    ASSERT_EQ(out.result, "ok");
    // With one column and one run, the index of the first mark is the starting step.
    ++starts[static_cast<std::size_t>(std::find(out.marks.begin(), out.marks.end(), 1) - out.marks.begin())];
  }
  ASSERT_EQ(starts.size(), 79u);
  EXPECT_EQ(starts.begin()->first, 0u);
  EXPECT_EQ(starts.rbegin()->first, 90u);
  // A run at 30 would end at 39, right against the missing step 40; one at 31 would cover it; one
  // at 41 would start right after it. Starts 0 to 29 and 42 to 90 make 30 + 49 = 79.
  EXPECT_EQ(starts.count(30) + starts.count(31) + starts.count(41), 0u);
  double chi2 = 0.0;
  for (const auto& [at, n] : starts) chi2 += std::pow(n - kCalls / 79.0, 2) / (kCalls / 79.0);
  EXPECT_LT(chi2, 125.0) << "78 degrees of freedom; 125 is beyond p = 0.001";
}

TEST(Outages, LengthsFollowTheAskedLawOnOrdinaryRequests) {
  const Matrix table = flavored_table(20000, 4, 2, Flavor{});
  const Called out = call(&mark_outages, table, all_columns(table), OutageParams{OutageLengths::geometric(12.0)},
                      {0.2}, 17);
  ASSERT_EQ(out.result, "ok");
  double sum = 0.0, n = 0.0;
  for (const auto& column : out.info.lengths) {
    for (const std::uint64_t l : column) {
      sum += static_cast<double>(l);
      n += 1;
    }
  }
  // Dropping long lengths that do not fit where they are first tried would pull this mean below
  // 12.
  EXPECT_NEAR(sum / n, 12.0, 1.0);  // ~1,300 outages; the standard error of the mean is ~0.3
}

TEST(Outages, SameMarksUnderOneAndFourThreads) {
  const Matrix table = flavored_table(120000, 3, 9, Flavor{.nan_share = 0.001});
  for (const bool blackout : {false, true}) {
    const OutageParams params{OutageLengths::range(5, 50), blackout, 0.05};
    // The result from this process is the yardstick; 120000 rows in 4 samples make 30000 steps
    // each.
    const Called here = call(&mark_outages, table, all_columns(table), params, {0.2}, 21, 4);
    ASSERT_EQ(here.result, "ok");
    for (const char* threads : {"1", "4"}) {
      // The comparison runs inside the child, and just its status comes back: 0 when both the
      // marks and the generator match.
      const int status = test_tables::in_child([&] {
        ::setenv("GAPFORGE_NUM_THREADS", threads, 1);
        const Called there = call(&mark_outages, table, all_columns(table), params, {0.2}, 21, 4);
        return there.marks == here.marks && there.rng == here.rng;
      });
      EXPECT_EQ(status, 0) << threads;
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
