// MAR without per-pass scans. A target loses at most one cell per pass and the passes it takes
// part in are consecutive from the first, so a replay on counts tells how many cells each target
// gives up (and, in GM, the sample of each pick); then every target is picked from an ordering of
// its driver values. A driver that is itself a target (column 0 as the fallback) changes during
// the call: its k-th blanked row turns NaN before the target's (k+1)-th pick. The drivers cost one
// blocked read of the table per target; the picks O(rows) per target plus O(log rows) per GM pick.
#include <algorithm>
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
#include "engine/call_setup.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// Rows per block of the correlation sums: the block's rows stay in cache while each column's
// running sum moves through them in row order (so every sum adds in the reference's order).
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kRowsPerCountTask = 1 << 14;

struct Moments {
  double mean;
  double sum_sq;
  bool degenerate;  // a NaN or all values equal: every coefficient with the column is NaN
};

// Every column's mean and sum of squared deviations, as the reference forms them (two sums in row
// order); the table is read in blocks of rows, columns split between the pool's threads.
std::vector<Moments> all_moments(const Matrix& table) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::vector<Moments> moments(cols);
  const std::size_t share = (cols + pool_threads() - 1) / pool_threads();
  parallel_for(cols, share, [&](std::size_t begin, std::size_t end) {
    const std::size_t width = end - begin;
    std::vector<double> sum(width, 0.0), first(width), sum_sq(width, 0.0);
    std::vector<char> has_nan(width, 0), constant(width, 1);
    for (std::size_t j = 0; j < width; ++j) first[j] = table(0, begin + j);
    for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
      const std::size_t hi = std::min(rows, lo + kBlockRows);
      for (std::size_t j = 0; j < width; ++j) {
        double s = sum[j];
        bool nan = has_nan[j], same = constant[j];
        for (std::size_t r = lo; r < hi; ++r) {
          const double v = table(r, begin + j);
          nan |= std::isnan(v);
          same &= v == first[j];
          s += v;
        }
        sum[j] = s;
        has_nan[j] = nan;
        constant[j] = same;
      }
    }
    std::vector<double> mean(width);
    for (std::size_t j = 0; j < width; ++j) mean[j] = sum[j] / static_cast<double>(rows);
    for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
      const std::size_t hi = std::min(rows, lo + kBlockRows);
      for (std::size_t j = 0; j < width; ++j) {
        double s = sum_sq[j];
        for (std::size_t r = lo; r < hi; ++r) {
          const double d = table(r, begin + j) - mean[j];
          s += d * d;
        }
        sum_sq[j] = s;
      }
    }
    for (std::size_t j = 0; j < width; ++j) {
      moments[begin + j] = Moments{mean[j], sum_sq[j], has_nan[j] || constant[j]};
    }
  });
  return moments;
}

// What the passes amount to, pair by pair: pair i picks in passes 0 .. picks[i] - 1.
struct Schedule {
  std::vector<std::uint64_t> picks;
  std::vector<PickSamples> samples;  // GM: the sample of each pick, in pass order
  std::optional<Errors> stopped;     // the iteration limit
  bool nan_sample = false;           // the pass after the recorded ones met a NaN sample
};

// The K samples of one pass, in target order, drawn before any is looked at. Only the first
// `active` are looked at by the reference (and only those are checked for NaN); the others are
// drawn without forming values. An active target with a cell left keeps its sample. Returns false
// when an active sample is NaN; then nothing of this pass is kept.
bool draw_pass_samples(std::span<PickSamples> samples, std::size_t active,
                       std::span<const std::uint64_t> left, SeededRng& rng) {
  bool clean = true;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i < active) {
      clean &= samples[i].draw(rng, left[i] > 0);
    } else {
      Gauss::skip(rng);
    }
  }
  if (!clean) {
    // A NaN sample keeps nothing; the samples of this pass that were kept are forgotten again.
    for (std::size_t i = 0; i < active; ++i) {
      if (samples[i].kept_last()) samples[i].drop_last();
    }
  }
  return clean;
}

// Replays the reference's passes on counts. `left` holds each target's present cells.
Schedule replay_passes(std::vector<std::uint64_t> left, std::uint64_t n,
                       std::span<const std::size_t> targets,
                       const std::optional<std::vector<Gauss>>& distribution, SeededRng& rng,
                       CallContext& ctx) {
  const std::size_t k = targets.size();
  constexpr std::uint64_t kLimit = Errors::kIterationLimit;
  Schedule schedule;
  schedule.picks.assign(k, 0);
  if (distribution) {
    // A target takes at most one cell per pass, from the first pass on.
    for (std::size_t i = 0; i < k; ++i) {
      schedule.samples.emplace_back((*distribution)[targets[i]]);
      schedule.samples.back().reserve(std::min<std::uint64_t>({left[i], n / k + 1, kLimit}));
    }
  }
  std::uint64_t total = 0;
  std::uint64_t passes = 0;
  for (std::uint64_t round = 1;; ++round) {
    if (passes == kLimit) {
      schedule.stopped = Errors::iteration_limit();
      return schedule;
    }
    if (round % kPassesPerCheck == 0) ctx.check_interrupt();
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

    if (!draw_pass_samples(schedule.samples, active, left, rng)) {
      schedule.nan_sample = true;
      return schedule;
    }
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
        if (passes % kPassesPerCheck == 0) ctx.check_interrupt();
        if (!draw_pass_samples(schedule.samples, active, left, rng)) {
          schedule.nan_sample = true;
          return schedule;
        }
      }
      schedule.stopped = Errors::iteration_limit();
      return schedule;
    }
  }
}

// Present cells per column. One read of the table, rows spread over the pool.
std::vector<std::uint64_t> present_cells(const Matrix& table) {
  const std::size_t cols = table.cols();
  std::vector<std::uint64_t> counts(cols, 0);
  std::mutex merge;
  parallel_for(table.rows(), kRowsPerCountTask, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> local(cols, 0);
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = table.data() + r * cols;
      for (std::size_t c = 0; c < cols; ++c) local[c] += !std::isnan(row[c]);
    }
    std::lock_guard lock(merge);
    for (std::size_t c = 0; c < cols; ++c) counts[c] += local[c];
  });
  return counts;
}

}  // namespace

std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates) {
  if (table.rows() == 0 || table.cols() == 0) {
    fail("Failed to calculate pearson_correlation: EmptyInput");
  }
  const std::size_t rows = table.rows();
  const std::vector<Moments> moments = all_moments(table);
  std::vector<std::size_t> drivers(targets.size(), 0);
  parallel_for(targets.size(), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> usable;  // candidates whose coefficient can be a number, in order
    std::vector<double> cov;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t t = targets[i];
      const Moments& mt = moments[t];
      if (mt.degenerate) continue;  // every coefficient NaN: column 0
      usable.clear();
      for (const std::size_t c : candidates) {
        if (!moments[c].degenerate) usable.push_back(c);
      }
      cov.assign(usable.size(), 0.0);
      for (std::size_t lo = 0; lo < rows; lo += kBlockRows) {
        const std::size_t hi = std::min(rows, lo + kBlockRows);
        for (std::size_t j = 0; j < usable.size(); ++j) {
          const std::size_t c = usable[j];
          const double mc = moments[c].mean;
          double s = cov[j];
          for (std::size_t r = lo; r < hi; ++r) s += (table(r, t) - mt.mean) * (table(r, c) - mc);
          cov[j] = s;
        }
      }
      double best = 0.0;
      std::size_t driver = 0;
      for (std::size_t j = 0; j < usable.size(); ++j) {
        const double coefficient = cov[j] / (std::sqrt(mt.sum_sq) * std::sqrt(moments[usable[j]].sum_sq));
        const double magnitude = std::abs(coefficient);
        if (magnitude > best) {  // strictly; a NaN never wins
          best = magnitude;
          driver = usable[j];
        }
      }
      drivers[i] = driver;
    }
  });
  return drivers;
}

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  if (table.rows() > kMaxRows) {
    return reference::drop_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  }
  const std::size_t rows = table.rows();

  // The steps before the passes are the reference's, in its order.
  const MarSetup setup =
      prepare_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx, fast::choose_drivers);
  const std::uint64_t n = setup.target;
  const std::vector<Pair>& pairs = setup.pairs;
  const std::size_t k = pairs.size();
  const std::span<const std::size_t> targets = setup.targets;
  const std::optional<std::vector<Gauss>>& distribution = setup.distribution;
  if (n == 0) return {};

  // Where the reference asks first (before pass 0 draws anything): an interruption here leaves
  // the generator as the reference leaves it.
  ctx.check_interrupt();
  const std::vector<std::uint64_t> present = present_cells(table);
  std::vector<std::uint64_t> eligible(k);
  for (std::size_t i = 0; i < k; ++i) eligible[i] = present[pairs[i].target];
  Schedule schedule = replay_passes(eligible, n, targets, distribution, rng, ctx);

  // Column 0 as a target whose cells other targets read as driver values: those targets follow
  // its picks pass by pass, so its picks are made first, in order, and written last.
  const auto first_target = std::find(targets.begin(), targets.end(), std::size_t{0});
  const std::size_t leader =
      first_target == targets.end() ? k : static_cast<std::size_t>(first_target - targets.begin());
  std::vector<char> follows(k, 0);
  bool any_follower = false;
  for (std::size_t i = 0; i < k; ++i) {
    follows[i] = leader < k && i != leader && pairs[i].driver == 0;
    any_follower |= follows[i] != 0;
  }

  const bool largest = std::holds_alternative<Max>(mode);
  const CallerPoll poll(ctx);
  std::vector<std::uint32_t> leader_rows;  // column 0's blanked rows, in pass order
  const bool leader_records = any_follower && leader < k && schedule.picks[leader] > 0;

  // Pairs whose picks all rank by one rule are cut at thresholds (the leader's rows kept in order
  // instead of blanked); the others are picked one pass at a time.
  if (distribution) {
    parallel_for(k, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) schedule.samples[i].form();
    });
  }
  std::vector<ThresholdJob> jobs;
  std::vector<std::size_t> picked_one_by_one;
  for (std::size_t i = 0; i < k; ++i) {
    if (schedule.picks[i] == 0 || follows[i]) continue;
    RankRule rule{largest ? RankRule::Kind::Largest : RankRule::Kind::Smallest};
    if (distribution) {
      if (!schedule.samples[i].all_equal()) {
        picked_one_by_one.push_back(i);
        continue;
      }
      rule = RankRule{RankRule::Kind::Nearest, schedule.samples[i].front()};
    }
    jobs.push_back(ThresholdJob{pairs[i].driver, pairs[i].target, schedule.picks[i], rule, nullptr,
                                i == leader && leader_records ? &leader_rows : nullptr});
  }

  // The picks of pair i one pass at a time, in pass order; `turned` lists the rows whose driver
  // value turns NaN after each pass (a follower's view of the leader).
  std::vector<std::vector<std::uint32_t>> picked(k);
  const auto pick_pair = [&](std::size_t i, std::span<const std::uint32_t> turned) {
    const auto [t, d] = pairs[i];
    const std::uint64_t picks = schedule.picks[i];
    if (picks == 0) return;
    const auto is_eligible = [&](std::size_t r) { return !std::isnan(table(r, t)); };
    const bool dynamic = !turned.empty();
    std::vector<std::uint32_t>& chosen = i == leader && leader_records ? leader_rows : picked[i];
    chosen.reserve(picks);
    const auto follow = [&](std::uint64_t pass, auto& picker) {
      if (pass > 0 && pass - 1 < turned.size()) picker.turn_missing(turned[pass - 1]);
    };
    if (!distribution) {
      RankPicker picker = rank_picker(table, d, is_eligible, eligible[i], largest, dynamic);
      for (std::uint64_t pass = 0; pass < picks; ++pass) {
        if ((pass + 1) % kPicksPerCheck == 0) poll();
        follow(pass, picker);
        const std::optional<std::uint32_t> row = picker.pick();
        if (!row) fail("MAR: target " + std::to_string(t) + " ran out of rows");
        chosen.push_back(*row);
      }
    } else {
      const PickSamples& samples = schedule.samples[i];
      NearestPicker picker;
      NearestCandidates gathered(eligible[i]);
      start_nearest(picker, gathered, table, d, is_eligible, samples.front(), dynamic);
      for (std::uint64_t pass = 0; pass < picks; ++pass) {
        if ((pass + 1) % kPicksPerCheck == 0) poll();
        if (pass + kPrefetchBucket < picks) picker.prefetch_bucket(samples.value(pass + kPrefetchBucket));
        if (pass + kPrefetchValues < picks) picker.prefetch_values(samples.value(pass + kPrefetchValues));
        follow(pass, picker);
        const std::optional<std::uint32_t> row = picker.pick(samples.value(pass));
        if (!row) fail("MAR: target " + std::to_string(t) + " ran out of rows");
        chosen.push_back(*row);
      }
    }
  };

  // Nothing is written before every pair has chosen: followers read column 0 as it was, and
  // every pair reads its target and driver.
  select_thresholds(table, jobs, poll);
  parallel_for(picked_one_by_one.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t unit = begin; unit < end; ++unit) {
      poll();
      pick_pair(picked_one_by_one[unit], {});
    }
  });
  if (any_follower) {
    parallel_for(k, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        poll();
        if (follows[i]) pick_pair(i, leader_rows);
      }
    });
  }
  std::vector<ColumnBlanks> blanks;
  collect_blanks(jobs, blanks);
  jobs = {};
  for (std::size_t i = 0; i < k; ++i) {
    if (!picked[i].empty()) blanks.push_back(ColumnBlanks{pairs[i].target, row_bits(picked[i], rows)});
    picked[i] = {};
  }
  if (!leader_rows.empty()) blanks.push_back(ColumnBlanks{0, row_bits(leader_rows, rows)});
  blank_rows(table, blanks);
  if (schedule.nan_sample) fail("Sample is nan");
  if (schedule.stopped) return std::unexpected(*schedule.stopped);
  return {};
}

}  // namespace gapforge::engine::fast
