// The skeleton of the fast passes, piece by piece: the candidate counts, a replayed pass that meets
// a NaN sample, the plan that sends each unit to a threshold or to one pick per sample, and the
// final write, which blanks before it reports.
#include "engine/fast/pass_skeleton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/rng.hpp"
#include "test_tables.hpp"

namespace gapforge::engine::fast {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(CountCandidates, PresentCellsLessTheProtectedOnesThatArePresent) {
  // A protected cell that is missing already is not a candidate twice over.
  const Matrix table = test_tables::table_of({{1, kNan, 3}, {kNan, 5, 6}, {7, 8, kNan}, {1, 2, 3}});
  EXPECT_EQ(count_candidates(table), (std::vector<std::uint64_t>{3, 3, 3}));
  const std::size_t protected_cols[] = {1, 0, 2, 0};
  EXPECT_EQ(count_candidates(table, protected_cols), (std::vector<std::uint64_t>{2, 3, 3}));
  // Rows enough to be counted in several tasks, each protecting column 2.
  const Matrix tall = test_tables::random_table(70000, 3, 5, 0.1);
  std::vector<std::size_t> last(tall.rows(), 2);
  std::vector<std::uint64_t> expected(3, 0);
  for (std::size_t r = 0; r < tall.rows(); ++r) {
    for (std::size_t c = 0; c < 2; ++c) expected[c] += !std::isnan(tall(r, c));
  }
  EXPECT_EQ(count_candidates(tall, last.data()), expected);
}

TEST(Schedule, APassThatDrawsANanForgetsTheSamplesItKept) {
  // Unit 1's Gaussian gives NaN (an infinite centre and spread): the pass fails after unit 0 kept
  // its sample, which must be forgotten; unit 2 has no cell left and keeps nothing.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Gauss> distribution = {{0.5, 1.0}, {kInf, kInf}, {0.0, 2.0}};
  const std::uint64_t left[] = {5, 5, 0};
  Schedule schedule = start_schedule(left, distribution, 10, [](std::size_t i) { return i; });
  SeededRng rng = SeededRng::from_seed(3);
  const std::size_t first[] = {0, 2};
  ASSERT_TRUE(schedule.draw_pass(first, left, rng));
  EXPECT_EQ(schedule.samples[0].size(), 1u);
  EXPECT_EQ(schedule.samples[2].size(), 0u);
  const std::size_t all[] = {0, 1, 2};
  bool clean = true;
  for (int pass = 0; pass < 50 && clean; ++pass) clean = schedule.draw_pass(all, left, rng);
  ASSERT_FALSE(clean) << "no NaN sample in 50 passes";
  EXPECT_TRUE(schedule.nan_sample);
  EXPECT_EQ(schedule.samples[0].size(), schedule.samples[1].size() + 1);  // the failed pass's sample forgotten
  EXPECT_EQ(schedule.samples[2].size(), 0u);
}

TEST(PlanPicks, EachUnitGoesToAThresholdOrToOnePickPerSample) {
  // Unit 0: samples all equal (a zero spread) -> a Nearest threshold at that sample; unit 1:
  // varying samples -> one by one; unit 2: no picks; unit 3: skipped.
  const std::vector<Gauss> distribution = {{0.25, 0.0}, {0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}};
  const std::uint64_t left[] = {4, 4, 0, 4};
  Schedule schedule = start_schedule(left, distribution, 4, [](std::size_t i) { return i; });
  SeededRng rng = SeededRng::from_seed(8);
  const std::size_t all[] = {0, 1, 2, 3};
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(schedule.draw_pass(all, left, rng));
  schedule.picks = {3, 3, 0, 3};
  schedule.form_samples();
  std::vector<std::size_t> jobs_for;
  const auto skip = [](std::size_t i) { return i == 3; };
  const PickPlan gm = plan_picks(schedule, false, skip, [&](std::size_t i, RankRule rule) {
    jobs_for.push_back(i);
    return ThresholdJob{i, i, schedule.picks[i], rule};
  });
  EXPECT_EQ(jobs_for, (std::vector<std::size_t>{0}));
  ASSERT_EQ(gm.jobs.size(), 1u);
  EXPECT_EQ(gm.jobs[0].rule.kind, RankRule::Kind::Nearest);
  EXPECT_EQ(gm.jobs[0].rule.sample, 0.25);
  EXPECT_EQ(gm.one_by_one, (std::vector<std::size_t>{1}));

  // MAX and MIN: every unit with picks gets a threshold by its rule.
  Schedule counts;
  counts.picks = {2, 0, 1};
  for (const bool largest : {true, false}) {
    const auto job_of = [&](std::size_t i, RankRule rule) { return ThresholdJob{i, i, counts.picks[i], rule}; };
    const PickPlan plan = plan_picks(counts, largest, [](std::size_t) { return false; }, job_of);
    ASSERT_EQ(plan.jobs.size(), 2u);
    for (const ThresholdJob& job : plan.jobs) {
      EXPECT_EQ(job.rule.kind, largest ? RankRule::Kind::Largest : RankRule::Kind::Smallest);
    }
    EXPECT_TRUE(plan.one_by_one.empty());
  }
}

TEST(WriteOut, BlanksTheListedCellsThenReports) {
  const Matrix before = test_tables::random_table(70, 2, 9);
  const std::vector<ColumnBlanks> blanks = {
      {1, row_bits(std::vector<std::uint32_t>{0, 63, 64, 69}, 70)},
      {0, row_bits(std::vector<std::uint32_t>{5}, 70)},
  };
  const std::vector<Cell> listed = {{0, 1}, {5, 0}, {63, 1}, {64, 1}, {69, 1}};

  Schedule finished;
  Matrix table = before.clone();
  EXPECT_TRUE(write_out(table, blanks, finished));
  EXPECT_EQ(test_tables::newly_missing(before, table), listed);

  Schedule stopped;
  stopped.stopped = Errors::unreachable(5, 9);
  table = before.clone();
  const DropResult result = write_out(table, blanks, stopped);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::Unreachable);
  EXPECT_EQ(test_tables::newly_missing(before, table), listed);

  // A NaN sample is an internal failure, raised after the cells of the passes before it are blank.
  Schedule failed;
  failed.nan_sample = true;
  table = before.clone();
  try {
    (void)write_out(table, blanks, failed);
    ADD_FAILURE() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "Sample is nan");
  }
  EXPECT_EQ(test_tables::newly_missing(before, table), listed);
}

}  // namespace
}  // namespace gapforge::engine::fast
