// MAR without per-pass scans. A target loses at most one cell per pass and the passes it takes
// part in are consecutive from the first, so a replay on counts tells how many cells each target
// gives up (and, in GM, the sample of each pick); then every target is picked from an ordering of
// its driver values. A driver that is itself a target (column 0 as the fallback) changes during
// the call: its k-th blanked row turns NaN before the target's (k+1)-th pick. The drivers cost one
// blocked read of the table per target; the picks O(rows) per target plus O(log rows) per GM pick.
#include <algorithm>
#include <cmath>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/fast/column_picks.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/pass_skeleton.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/gauss.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// The K samples of one pass, in target order, drawn before any is looked at. Only the first
// `active` are looked at by the reference (and only those are checked for NaN); the others are
// drawn without forming values.
bool draw_pass(Schedule& schedule, std::size_t active, std::span<const std::uint64_t> left,
               SeededRng& rng) {
  const bool clean = schedule.draw_pass(std::views::iota(std::size_t{0}, active), left, rng);
  for (std::size_t i = active; i < schedule.samples.size(); ++i) Gauss::skip(rng);
  return clean;
}

// Replays the reference's passes on counts: pair i picks in passes 0 .. picks[i] - 1. `left`
// holds each target's present cells.
Schedule replay_passes(std::vector<std::uint64_t> left, std::uint64_t n,
                       std::span<const std::size_t> targets,
                       const std::optional<std::vector<Gauss>>& distribution, SeededRng& rng,
                       const Poll& poll) {
  const std::size_t k = targets.size();
  constexpr std::uint64_t kLimit = Errors::kIterationLimit;
  // A target takes at most one cell per pass, from the first pass on (k may be 0).
  const std::uint64_t most_per_target = std::min<std::uint64_t>(n / std::max<std::size_t>(k, 1) + 1, kLimit);
  Schedule schedule = start_schedule(left, distribution, most_per_target,
                                     [&](std::size_t i) { return targets[i]; });
  std::uint64_t total = 0;
  std::uint64_t passes = 0;
  for (std::uint64_t round = 1;; ++round) {
    if (passes == kLimit) {
      schedule.stopped = Errors::iteration_limit();
      return schedule;
    }
    if (round % kPassesPerPoll == 0) poll();
    const std::size_t active = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - total));
    std::size_t giving = 0;  // active targets with a cell left
    for (std::size_t i = 0; i < active; ++i) giving += left[i] > 0;

    if (!distribution) {
      // MAX and MIN draw nothing: passes that cannot remove anything run out the limit at once,
      // and while every target is active the passes until a target runs out are taken together.
      if (giving == 0) {
        schedule.stopped = Errors::iteration_limit();
        return schedule;
      }
      std::uint64_t run = active == k ? (n - total - k) / giving + 1 : 1;
      for (std::size_t i = 0; i < active; ++i) {
        if (left[i] > 0) run = std::min(run, left[i]);
      }
      run = std::min(run, kLimit - passes);
      for (std::size_t i = 0; i < active; ++i) {
        if (left[i] == 0) continue;
        schedule.picks[i] += run;
        left[i] -= run;
      }
      total += run * giving;
      passes += run;
      if (total >= n) return schedule;
      continue;
    }

    if (!draw_pass(schedule, active, left, rng)) return schedule;
    for (std::size_t i = 0; i < active; ++i) {
      if (left[i] == 0) continue;
      ++schedule.picks[i];
      --left[i];
    }
    total += giving;
    ++passes;
    if (total >= n) return schedule;
    if (giving == 0) {
      // Nothing can be removed any more: the remaining passes only draw (and check) samples.
      for (; passes < kLimit; ++passes) {
        if (passes % kPassesPerPoll == 0) poll();
        if (!draw_pass(schedule, active, left, rng)) return schedule;
      }
      schedule.stopped = Errors::iteration_limit();
      return schedule;
    }
  }
}

// Column 0 as a target whose cells other targets read as driver values: those targets (the
// followers) follow its picks pass by pass, so its picks are made first, in order, and written
// last.
struct Followers {
  std::size_t leader;          // column 0's place among the targets; k when it is none
  std::vector<char> follows;   // per pair: its driver is column 0, which is also a target
  bool any = false;
  bool leader_records = false;  // column 0's blanked rows are kept in pass order, for them
};

Followers find_followers(std::span<const std::size_t> targets, std::span<const Pair> pairs,
                         const Schedule& schedule) {
  const std::size_t k = pairs.size();
  const auto first_target = std::find(targets.begin(), targets.end(), std::size_t{0});
  Followers followers{static_cast<std::size_t>(first_target - targets.begin()), std::vector<char>(k, 0)};
  for (std::size_t i = 0; i < k; ++i) {
    followers.follows[i] = followers.leader < k && i != followers.leader && pairs[i].driver == 0;
    followers.any |= followers.follows[i] != 0;
  }
  followers.leader_records = followers.any && schedule.picks[followers.leader] > 0;
  return followers;
}

// The picks of one pair, one pass at a time, in pass order, into `chosen`. `samples`: GM's, none
// for MAX and MIN. `turned` lists the rows whose driver value turns NaN after each pass (a
// follower's view of the leader).
void pick_in_pass_order(const Matrix& table, Pair pair, std::uint64_t picks, std::uint64_t eligible,
                        const PickSamples* samples, bool largest, std::span<const std::uint32_t> turned,
                        const Poll& poll, std::vector<std::uint32_t>& chosen) {
  if (picks == 0) return;
  const auto [t, d] = pair;
  const auto is_eligible = [&](std::size_t r) { return !std::isnan(table(r, t)); };
  const bool dynamic = !turned.empty();
  chosen.reserve(picks);
  const auto follow = [&](std::uint64_t pass, auto& picker) {
    if (pass > 0 && pass - 1 < turned.size()) picker.turn_missing(turned[pass - 1]);
  };
  const auto ran_out = [&] { fail("MAR: target " + std::to_string(t) + " ran out of rows"); };
  if (samples == nullptr) {
    RankPicker picker = rank_picker(table, d, is_eligible, eligible, largest, dynamic);
    for (std::uint64_t pass = 0; pass < picks; ++pass) {
      if ((pass + 1) % kPicksPerPoll == 0) poll();
      follow(pass, picker);
      const std::optional<std::uint32_t> row = picker.pick();
      if (!row) ran_out();
      chosen.push_back(*row);
    }
    return;
  }
  NearestPicker picker;
  NearestCandidates gathered;
  start_nearest(picker, gathered, table, d, is_eligible, samples->front(), dynamic, poll);
  if (!pick_nearest(picker, *samples, picks, poll, follow, [&](std::uint32_t row) { chosen.push_back(row); })) {
    ran_out();
  }
}

}  // namespace

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mar_in(table, MarScope{}, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx) {
  const std::size_t rows = table.rows();

  // The steps before the passes are the reference's, in its order.
  const MarSetup setup = prepare_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx, scope);
  const std::vector<Pair>& pairs = setup.pairs;
  const std::size_t k = pairs.size();
  if (setup.target == 0) return {};
  if (setup.limit_certain) return std::unexpected(run_out_certain_limit(setup, rng, ctx));

  // Where the reference asks first (before pass 0 draws anything): an interruption here leaves
  // the generator as the reference leaves it.
  const Poll poll(ctx);
  poll();
  std::vector<std::uint64_t> counted;
  if (scope.reads == nullptr || scope.reads->present.empty()) counted = count_candidates(table);
  if (scope.reads != nullptr && scope.reads->present.empty()) scope.reads->present = counted;
  const std::vector<std::uint64_t>& present = scope.reads != nullptr ? scope.reads->present : counted;
  std::vector<std::uint64_t> eligible(k);
  for (std::size_t i = 0; i < k; ++i) eligible[i] = present[pairs[i].target];
  Schedule schedule = replay_passes(eligible, setup.target, setup.targets, setup.distribution, rng, poll);
  if (schedule.stopped || schedule.nan_sample) {
    // The call fails, and its table is discarded: no pick is made.
    if (schedule.stopped) schedule.stopped = mar_iteration_limit(count_mar_passes(eligible, setup.target), setup.target, k);
    return write_out(table, {}, schedule);
  }
  schedule.form_samples();

  // Pairs whose picks all rank by one rule are cut at thresholds (the leader's rows kept in order
  // instead of blanked); the others are picked one pass at a time.
  const Followers followers = find_followers(setup.targets, pairs, schedule);
  const bool largest = std::holds_alternative<Max>(mode);
  std::vector<std::uint32_t> leader_rows;  // column 0's blanked rows, in pass order
  PickPlan plan = plan_picks(
      schedule, largest, [&](std::size_t i) { return followers.follows[i] != 0; },
      [&](std::size_t i, RankRule rule) {
        const bool records = i == followers.leader && followers.leader_records;
        return ThresholdJob{pairs[i].driver, pairs[i].target, schedule.picks[i], rule, nullptr,
                            records ? &leader_rows : nullptr};
      });
  std::vector<std::vector<std::uint32_t>> picked(k);
  const auto pick = [&](std::size_t i, std::span<const std::uint32_t> turned) {
    const bool records = i == followers.leader && followers.leader_records;
    pick_in_pass_order(table, pairs[i], schedule.picks[i], eligible[i],
                       schedule.gm() ? &schedule.samples[i] : nullptr, largest, turned, poll,
                       records ? leader_rows : picked[i]);
  };

  // Nothing is written before every pair has chosen: followers read column 0 as it was, and
  // every pair reads its target and driver.
  select_thresholds(table, plan.jobs, poll);
  parallel_for(plan.one_by_one.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t unit = begin; unit < end; ++unit) {
      poll();
      pick(plan.one_by_one[unit], {});
    }
  });
  if (followers.any) {
    parallel_for(k, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        poll();
        if (followers.follows[i]) pick(i, leader_rows);
      }
    });
  }
  std::vector<ColumnBlanks> blanks;
  collect_blanks(plan.jobs, blanks);
  plan.jobs = {};
  for (std::size_t i = 0; i < k; ++i) {
    if (!picked[i].empty()) blanks.push_back(ColumnBlanks{pairs[i].target, row_bits(picked[i], rows)});
    picked[i] = {};
  }
  if (!leader_rows.empty()) blanks.push_back(ColumnBlanks{0, row_bits(leader_rows, rows)});
  return write_out(table, blanks, schedule);
}

}  // namespace gapforge::engine::fast
