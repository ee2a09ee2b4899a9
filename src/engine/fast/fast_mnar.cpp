// MNAR without per-pass scans. Which columns a pass chooses and how many cells it removes depend
// only on how many candidates each column has left, so the passes are replayed on counts (with
// the reservoir and Gaussian draws in their order); then each column takes its share on the pool:
// a radix-selected threshold where one rule ranks all its picks (MAX, MIN, GM with equal samples;
// O(rows)), else one NearestPicker pick per sample (O(log rows)). The call costs a few reads of
// the table, plus O(cells removed x log rows) for GM with a spread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/fast/column_picks.hpp"
#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/gauss.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/call_setup.hpp"
#include "engine/fast/fast_patterns.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

constexpr std::size_t kRowsPerCountTask = 1 << 14;

// Per column, the cells a scan would accept: present and not the row's protected cell. One read
// of the table, rows spread over the pool (integer sums, so the split does not matter).
std::vector<std::uint64_t> count_candidates(const Matrix& table,
                                            std::span<const std::size_t> protected_cols) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<std::uint64_t> counts(cols, 0);
  std::mutex merge;
  parallel_for(rows, kRowsPerCountTask, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> local(cols, 0);
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = table.data() + r * cols;
      for (std::size_t c = 0; c < cols; ++c) local[c] += !std::isnan(row[c]);
      local[protected_cols[r]] -= !std::isnan(row[protected_cols[r]]);
    }
    std::lock_guard lock(merge);
    for (std::size_t c = 0; c < cols; ++c) counts[c] += local[c];
  });
  return counts;
}

// What the passes amount to, column by column.
struct Schedule {
  std::vector<std::uint64_t> picks;  // cells each column gives up
  std::vector<PickSamples> samples;  // GM: the sample of each of a column's picks, in order
  std::optional<Errors> stopped;     // the target could not be reached
  bool nan_sample = false;           // the pass after the recorded ones drew a NaN sample
};

// The reservoir choice of `need` < cols columns, in slot order, with the reference's draws.
void choose_columns(std::uint64_t need, std::size_t cols, SeededRng& rng,
                    std::vector<std::size_t>& slots) {
  slots.resize(need);
  for (std::size_t i = 0; i < need; ++i) slots[i] = i;
  for (std::size_t c = need; c < cols; ++c) {
    const std::size_t k = rng.range_index(0, c);
    if (k < need) slots[k] = c;
  }
}

// Replays the passes of the reference on counts: `left` is each column's number of candidates.
// Draws exactly what the reference draws, in its order.
Schedule replay_passes(std::vector<std::uint64_t> left, std::uint64_t target,
                       const std::optional<std::vector<Gauss>>& distribution, SeededRng& rng,
                       CallContext& ctx) {
  const std::size_t cols = left.size();
  Schedule schedule;
  schedule.picks.assign(cols, 0);
  if (distribution) {
    // Each pass takes at most one cell per column, so a column keeps about target / cols samples.
    for (std::size_t c = 0; c < cols; ++c) {
      schedule.samples.emplace_back((*distribution)[c]);
      schedule.samples.back().reserve(std::min<std::uint64_t>(left[c], target / cols + 1));
    }
  }
  std::size_t live = 0;  // columns with a candidate left
  for (const std::uint64_t n : left) live += n > 0;
  std::vector<std::size_t> chosen;
  std::uint64_t tally = 0;
  // Work since the last interruption check, in passes and draws: a pass over many columns draws
  // one reservoir number per column, so counting passes alone could leave seconds between checks.
  std::uint64_t work = 0;
  for (std::uint64_t round = 1; tally < target; ++round) {
    if (++work >= kWorkPerCheck) {
      ctx.check_interrupt();
      work = 0;
    }
    const std::uint64_t need = target - tally;
    if (need >= cols && !distribution) {
      // MAX and MIN draw nothing while every column is chosen: take at once all the passes
      // until a column runs out or fewer than `cols` cells are needed.
      if (live == 0) {
        schedule.stopped = Errors::unreachable(tally, target);
        return schedule;
      }
      std::uint64_t passes = (need - cols) / live + 1;
      for (const std::uint64_t n : left) {
        if (n > 0) passes = std::min(passes, n);
      }
      for (std::size_t c = 0; c < cols; ++c) {
        if (left[c] == 0) continue;
        schedule.picks[c] += passes;
        left[c] -= passes;
      }
      tally += passes * live;
      live = static_cast<std::size_t>(std::count_if(left.begin(), left.end(), [](auto n) { return n > 0; }));
      continue;
    }
    if (need >= cols) {
      chosen.resize(cols);
      for (std::size_t c = 0; c < cols; ++c) chosen[c] = c;
    } else {
      choose_columns(need, cols, rng, chosen);
      work += cols - need;
    }
    if (distribution) {
      // Every chosen column's sample is drawn before any is looked at; a NaN fails the pass.
      bool clean = true;
      for (const std::size_t c : chosen) clean &= schedule.samples[c].draw(rng, left[c] > 0);
      if (!clean) {
        // A NaN sample keeps nothing; the samples of this pass that were kept are forgotten.
        for (const std::size_t c : chosen) {
          if (schedule.samples[c].kept_last()) schedule.samples[c].drop_last();
        }
        schedule.nan_sample = true;
        return schedule;
      }
    }
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const std::size_t c = chosen[i];
      if (left[c] == 0) continue;
      ++schedule.picks[c];
      if (--left[c] == 0) --live;
      ++removed;
    }
    tally += removed;
    // As in the reference: a pass that removes nothing ends the call only when no column at all
    // has a candidate left.
    if (removed == 0 && live == 0) {
      schedule.stopped = Errors::unreachable(tally, target);
      return schedule;
    }
  }
  return schedule;
}

}  // namespace

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  if (table.rows() > kMaxRows) {
    return reference::drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  }
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();

  // The steps before the passes are the reference's, in its order.
  auto setup = prepare_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const std::uint64_t target = setup->target;
  const std::optional<Comparator> compare = setup->compare;
  const std::optional<std::vector<Gauss>>& distribution = setup->distribution;
  const std::vector<std::size_t>& protected_cols = setup->protected_cols;
  if (!compare) return fast::drop_pattern(table, protected_cols, target, rng, mode, ctx);
  if (target == 0) return {};

  // Where the reference asks first (before pass 0 draws anything): an interruption here leaves
  // the generator as the reference leaves it.
  ctx.check_interrupt();
  const std::vector<std::uint64_t> candidates = count_candidates(table, protected_cols);
  Schedule schedule = replay_passes(candidates, target, distribution, rng, ctx);

  // Columns whose picks all rank by one rule are cut at thresholds; GM columns with varying
  // samples are picked one sample at a time.
  const CallerPoll poll(ctx);
  if (distribution) {
    parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) schedule.samples[c].form();
    });
  }
  const bool largest = std::holds_alternative<Max>(mode);
  std::vector<ThresholdJob> jobs;
  std::vector<std::size_t> picked_one_by_one;
  for (std::size_t c = 0; c < cols; ++c) {
    if (schedule.picks[c] == 0) continue;
    RankRule rule{largest ? RankRule::Kind::Largest : RankRule::Kind::Smallest};
    if (distribution) {
      if (!schedule.samples[c].all_equal()) {
        picked_one_by_one.push_back(c);
        continue;
      }
      rule = RankRule{RankRule::Kind::Nearest, schedule.samples[c].front()};
    }
    jobs.push_back(ThresholdJob{c, c, schedule.picks[c], rule, protected_cols.data()});
  }
  select_thresholds(table, jobs, poll);
  std::vector<ColumnBlanks> blanks;
  collect_blanks(jobs, blanks);
  jobs = {};
  const std::size_t first_picked = blanks.size();
  for (const std::size_t c : picked_one_by_one) {
    blanks.push_back(ColumnBlanks{c, RowBits((rows + 63) / 64, 0)});
  }
  // One picker per pool task, reused for every column the task takes (they are handed out one
  // at a time, so that long columns do not pile up on one thread).
  std::atomic<std::size_t> next_unit{0};
  parallel_for(std::min(picked_one_by_one.size(), pool_threads()), 1, [&](std::size_t, std::size_t) {
    NearestPicker picker;
    NearestCandidates gathered;
    for (std::size_t unit; (unit = next_unit++) < picked_one_by_one.size();) {
      poll();
      const std::size_t c = picked_one_by_one[unit];
      const auto is_candidate = [&](std::size_t r) {
        return !std::isnan(table(r, c)) && protected_cols[r] != c;
      };
      const PickSamples& samples = schedule.samples[c];
      start_nearest(picker, gathered, table, c, is_candidate, samples.front(), false);
      RowBits& chosen = blanks[first_picked + unit].rows;
      for (std::uint64_t i = 0; i < samples.size(); ++i) {
        if ((i + 1) % kPicksPerCheck == 0) poll();
        if (i + kPrefetchBucket < samples.size()) picker.prefetch_bucket(samples.value(i + kPrefetchBucket));
        if (i + kPrefetchValues < samples.size()) picker.prefetch_values(samples.value(i + kPrefetchValues));
        const std::optional<std::uint32_t> row = picker.pick(samples.value(i));
        if (!row) fail("MNAR: column " + std::to_string(c) + " ran out of candidates");
        chosen[*row / 64] |= std::uint64_t{1} << (*row % 64);
      }
    }
  });
  blank_rows(table, blanks);
  if (schedule.nan_sample) fail("Sample is nan");
  if (schedule.stopped) return std::unexpected(*schedule.stopped);
  return {};
}

}  // namespace gapforge::engine::fast
