// MNAR without per-pass scans. Which columns a pass chooses and how many cells it removes depend
// only on how many candidates each column has left, so the passes are replayed on counts (with
// the reservoir and Gaussian draws in their order; GM's passes that choose every column draw in a
// fixed pattern and are drawn ahead on the pool); then each column takes its share on the pool:
// a radix-selected threshold where one rule ranks all its picks (MAX, MIN, GM with equal samples;
// O(rows)), else one NearestPicker pick per sample (O(log rows)). The call costs a few reads of
// the table, plus O(cells removed x log rows) for GM with a spread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/fast/column_picks.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/fast_blobs.hpp"
#include "engine/fast/fast_blocks.hpp"
#include "engine/fast/pass_skeleton.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/gauss.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// The passes from the first on that choose every column: those before fewer than `cols` cells are
// needed, or before no column has a candidate left. Pass p starts with target - taken(p) cells
// needed, taken(p) = sum of min(p, left[c]), which only grows with p.
std::uint64_t passes_choosing_all(std::span<const std::uint64_t> left, std::uint64_t target) {
  const std::size_t cols = left.size();
  if (cols == 0 || target < cols) return 0;
  const auto taken = [&](std::uint64_t p) {
    std::uint64_t sum = 0;
    for (const std::uint64_t n : left) sum += std::min(p, n);
    return sum;
  };
  std::uint64_t lo = 0, hi = *std::max_element(left.begin(), left.end());
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (taken(mid) <= target - cols) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Passes a pool task draws ahead, and between its polls.
constexpr std::uint64_t kPassesPerTask = 2048;
constexpr std::uint64_t kDrawnPassesPerPoll = 256;
// Words of one Gaussian draw whose first uniform is kept: two 64-bit uniforms.
constexpr std::uint64_t kWordsPerDraw = 4;

// Draws the first `passes` passes (every column chosen in each, see passes_choosing_all) on the
// pool, each sample's value formed where it is drawn: the generator is counter-based, so a task
// starts at its first pass's word. Column c keeps the samples of its first min(passes, left[c])
// passes. Then `rng` continues after the passes, and the schedule and `left` are as the replay of
// the passes leaves them; returns the cells the passes take. Nothing, with nothing kept and `rng`
// untouched, where some first uniform is drawn again (only 0 is, about once in 2^53 draws), since
// that moves every later draw by a word: the passes are then replayed in order.
std::optional<std::uint64_t> draw_passes_ahead(Schedule& schedule, std::span<std::uint64_t> left,
                                               std::uint64_t passes, SeededRng& rng, const Poll& poll) {
  const std::size_t cols = left.size();
  const std::uint64_t first_word = rng.words_drawn();
  std::vector<double*> out(cols);
  std::vector<std::uint64_t> kept(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    kept[c] = std::min(passes, left[c]);
    out[c] = schedule.samples[c].formed_ahead(kept[c]);
  }
  std::atomic<bool> redrawn{false};
  parallel_for(passes, kPassesPerTask, [&](std::size_t begin, std::size_t end) {
    SeededRng local = rng;
    local.seek(first_word + begin * cols * kWordsPerDraw);
    for (std::size_t p = begin; p < end; ++p) {
      if ((p - begin) % kDrawnPassesPerPoll == 0) {
        poll();
        if (redrawn.load(std::memory_order_relaxed)) return;
      }
      for (std::size_t c = 0; c < cols; ++c) {
        const double u1 = local.next_f64();
        const double u2 = local.next_f64();
        if (!Gauss::keeps_u1(u1)) [[unlikely]] {
          redrawn = true;
          return;
        }
        if (p < kept[c] && out[c] != nullptr) out[c][p] = schedule.samples[c].gauss().from(Gauss::Uniforms{u1, u2});
      }
    }
  });
  if (redrawn) return std::nullopt;
  rng.seek(first_word + passes * cols * kWordsPerDraw);
  std::uint64_t taken = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    schedule.picks[c] += kept[c];
    left[c] -= kept[c];
    taken += kept[c];
  }
  return taken;
}

// Replays the passes of the reference on counts: `left` is each column's number of candidates.
// Draws exactly what the reference draws, in its order.
Schedule replay_passes(std::vector<std::uint64_t> left, std::uint64_t target,
                       const std::optional<std::vector<Gauss>>& distribution, SeededRng& rng,
                       const Poll& poll) {
  const std::size_t cols = left.size();
  // Each pass takes at most one cell per column, so a column keeps about target / cols samples.
  const std::uint64_t most_per_column = target / std::max<std::size_t>(cols, 1) + 1;
  const auto start = [&] { return start_schedule(left, distribution, most_per_column, [](std::size_t c) { return c; }); };
  Schedule schedule = start();
  std::uint64_t tally = 0;
  // GM: the passes that choose every column draw in a fixed pattern (their samples are kept by the
  // counts alone), so they are drawn ahead on the pool, unless a sample could be NaN.
  if (distribution && std::none_of(schedule.samples.begin(), schedule.samples.end(),
                                   [](const PickSamples& s) { return s.can_give_nan(); })) {
    const std::uint64_t passes = passes_choosing_all(left, target);
    if (passes > 0) {
      const std::optional<std::uint64_t> taken = draw_passes_ahead(schedule, left, passes, rng, poll);
      if (taken) {
        tally = *taken;
      } else {
        schedule = start();
      }
    }
  }
  std::size_t live = 0;  // columns with a candidate left
  for (const std::uint64_t n : left) live += n > 0;
  std::vector<std::size_t> chosen;
  // Work since the last interruption check, in passes and draws: a pass over many columns draws
  // one reservoir number per column, so counting passes alone could leave seconds between checks.
  std::uint64_t work = 0;
  while (tally < target) {
    if (++work >= kWorkPerPoll) {
      poll();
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
    choose_columns(need, cols, rng, chosen);
    if (need < cols) work += cols - need;
    if (distribution) work += chosen.size();  // one Gaussian sample per chosen column
    // Every chosen column's sample is drawn before any is looked at; a NaN fails the pass.
    if (distribution && !schedule.draw_pass(chosen, left, rng)) return schedule;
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

// Tables on which MAX and MIN count their candidates in the first read of the cuts: tall enough
// for a read of the table to matter, and with few enough columns that cutting every column (also
// those the passes will leave alone) costs little.
constexpr std::size_t kFusedCountRows = std::size_t{1} << 15;
constexpr std::size_t kFusedCountCols = 256;

// MAX and MIN: every column is cut at a threshold, and the first read of the cuts counts the
// candidates that the replay of the passes needs (a read of the table saved). The cuts' first
// windows are placed for an even share of the target per column; the replay then says the picks.
DropResult drop_max_min(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                        bool largest, SeededRng& rng, const Poll& poll) {
  const std::size_t cols = table.cols();
  const std::uint64_t even_share = target / std::max<std::size_t>(cols, 1) + 1;
  std::vector<ThresholdJob> jobs;
  jobs.reserve(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    jobs.push_back(ThresholdJob{c, c, even_share, RankRule{largest ? RankRule::Kind::Largest : RankRule::Kind::Smallest},
                                protected_cols.data()});
  }
  Schedule schedule;
  select_thresholds(table, jobs, poll, [&](std::span<const std::uint64_t> candidates) {
    schedule = replay_passes(std::vector<std::uint64_t>(candidates.begin(), candidates.end()), target, std::nullopt, rng, poll);
    for (std::size_t c = 0; c < cols; ++c) jobs[c].picks = schedule.picks[c];
  });
  std::vector<ColumnBlanks> blanks;
  collect_blanks(jobs, blanks);
  return write_out(table, blanks, schedule);
}

}  // namespace

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  const std::size_t rows = table.rows();

  // The steps before the passes are the reference's (prepare_mnar), in its order.
  auto setup = prepare_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const std::uint64_t target = setup->target;
  const std::vector<std::size_t>& protected_cols = setup->protected_cols;
  if (const auto* block = std::get_if<Block>(&mode)) return drop_blocks(table, protected_cols, target, rng, *block, ctx);
  if (const auto* blob = std::get_if<Blob>(&mode)) {
    return target == 0 ? DropResult{} : drop_blobs(table, protected_cols, target, rng, *blob, ctx);
  }
  if (target == 0) return {};

  // Where the reference asks first (before pass 0 draws anything): an interruption here leaves
  // the generator as the reference leaves it.
  const Poll poll(ctx);
  poll();
  if (!setup->distribution && rows >= kFusedCountRows && table.cols() <= kFusedCountCols) {
    return drop_max_min(table, protected_cols, target, std::holds_alternative<Max>(mode), rng, poll);
  }
  Schedule schedule = replay_passes(count_candidates(table, protected_cols.data()), target,
                                    setup->distribution, rng, poll);
  schedule.form_samples();
  PickPlan plan = plan_picks(
      schedule, std::holds_alternative<Max>(mode), [](std::size_t) { return false; },
      [&](std::size_t c, RankRule rule) {
        return ThresholdJob{c, c, schedule.picks[c], rule, protected_cols.data()};
      });
  select_thresholds(table, plan.jobs, poll);
  std::vector<ColumnBlanks> blanks;
  collect_blanks(plan.jobs, blanks);
  plan.jobs = {};
  const std::size_t first_picked = blanks.size();
  for (const std::size_t c : plan.one_by_one) blanks.push_back(ColumnBlanks{c, RowBits((rows + 63) / 64, 0)});
  // One picker per pool task, reused for every column the task takes (they are handed out one
  // at a time, so that long columns do not pile up on one thread).
  std::atomic<std::size_t> next_unit{0};
  parallel_for(std::min(plan.one_by_one.size(), pool_threads()), 1, [&](std::size_t, std::size_t) {
    NearestPicker picker;
    NearestCandidates gathered;
    for (std::size_t unit; (unit = next_unit++) < plan.one_by_one.size();) {
      poll();
      const std::size_t c = plan.one_by_one[unit];
      const auto is_candidate = [&](std::size_t r) {
        return !std::isnan(table(r, c)) && protected_cols[r] != c;
      };
      const PickSamples& samples = schedule.samples[c];
      start_nearest(picker, gathered, table, c, is_candidate, samples.front(), false, poll);
      RowBits& chosen = blanks[first_picked + unit].rows;
      const bool enough = pick_nearest(
          picker, samples, samples.size(), poll, [](std::uint64_t, NearestPicker&) {},
          [&](std::uint32_t row) { chosen[row / 64] |= std::uint64_t{1} << (row % 64); });
      if (!enough) fail("MNAR: column " + std::to_string(c) + " ran out of candidates");
    }
  });
  return write_out(table, blanks, schedule);
}

}  // namespace gapforge::engine::fast
