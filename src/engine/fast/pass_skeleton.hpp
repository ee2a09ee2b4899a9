// The skeleton both fast passes follow, with what differs left to them (which units a pass
// chooses, where a unit's values and cells are). A unit is a MAR pair or an MNAR column. In order:
// count each unit's candidates (count_candidates), replay the passes on counts into a Schedule
// (start_schedule, Schedule::draw_pass), form the kept samples, plan the picks (plan_picks): a
// threshold where one rule ranks all of a unit's picks, else one NearestPicker pick per sample
// (pick_nearest); and write every blanked cell in one pass (write_out).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/errors.hpp"
#include "engine/fast/column_picks.hpp"
#include "engine/fast/pick_samples.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/gauss.hpp"
#include "engine/matrix.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {

// Passes plus random draws between two polls of the MNAR replay (a few milliseconds).
inline constexpr std::uint64_t kWorkPerPoll = 1 << 20;
// Picks made by a pool task between two polls (when it runs on the caller).
inline constexpr std::uint64_t kPicksPerPoll = 1 << 14;

// How many GM picks ahead the picker is told to fetch a sample's bucket start, then its values:
// the picks wait on memory, and the samples are known in advance.
inline constexpr std::uint64_t kPrefetchBucket = 16;
inline constexpr std::uint64_t kPrefetchValues = 8;

// Per column, the cells a scan accepts: present cells, less each row's protected cell when
// `protected_cols` is given (one column index per row). One read of the table, rows spread over
// the pool (integer sums, so the split does not matter).
std::vector<std::uint64_t> count_candidates(const Matrix& table,
                                            const std::size_t* protected_cols = nullptr);

// What the replayed passes amount to, unit by unit.
struct Schedule {
  std::vector<std::uint64_t> picks;  // cells each unit gives up
  std::vector<PickSamples> samples;  // GM: the sample of each of a unit's picks, in pass order
  std::optional<Errors> stopped;     // why the passes stopped short of the target, if they did
  bool nan_sample = false;           // the pass after the recorded ones drew a NaN sample

  bool gm() const noexcept { return !samples.empty(); }

  // One pass's samples of the `chosen` units (indices, in the order the reference draws them),
  // all drawn before any is looked at; a chosen unit with a cell left in `left` keeps its sample.
  // A NaN sample fails the pass: the samples this pass kept are forgotten again, nan_sample is
  // set and false returned.
  template <class Units>
  bool draw_pass(const Units& chosen, std::span<const std::uint64_t> left, SeededRng& rng) {
    bool clean = true;
    for (const std::size_t i : chosen) clean &= samples[i].draw(rng, left[i] > 0);
    if (clean) return true;
    for (const std::size_t i : chosen) {
      if (samples[i].kept_last()) samples[i].drop_last();
    }
    nan_sample = true;
    return false;
  }

  // After the replay, on the pool: the values of the kept samples (PickSamples::form).
  void form_samples();
};

// A schedule for `left.size()` units with nothing picked yet. With `distribution` (GM), unit i
// samples from the Gaussian of column column_of(i), with room for min(left[i], most_per_unit)
// samples so that the replay does not regrow the stores.
template <class ColumnOf>
Schedule start_schedule(std::span<const std::uint64_t> left,
                        const std::optional<std::vector<Gauss>>& distribution,
                        std::uint64_t most_per_unit, const ColumnOf& column_of) {
  Schedule schedule;
  schedule.picks.assign(left.size(), 0);
  if (distribution) {
    schedule.samples.reserve(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      schedule.samples.emplace_back((*distribution)[column_of(i)]);
      schedule.samples.back().reserve(std::min(left[i], most_per_unit));
    }
  }
  return schedule;
}

// Units whose picks all rank by one rule (MAX, MIN, or GM whose samples are all equal) get a
// ThresholdJob, job_of(unit, rule); GM units whose samples vary are listed to be picked one
// sample at a time. Units without picks, and those for which `skip(unit)` holds, get neither.
struct PickPlan {
  std::vector<ThresholdJob> jobs;
  std::vector<std::size_t> one_by_one;
};

template <class Skip, class JobOf>
PickPlan plan_picks(const Schedule& schedule, bool largest, const Skip& skip, const JobOf& job_of) {
  PickPlan plan;
  for (std::size_t i = 0; i < schedule.picks.size(); ++i) {
    if (schedule.picks[i] == 0 || skip(i)) continue;
    RankRule rule{largest ? RankRule::Kind::Largest : RankRule::Kind::Smallest};
    if (schedule.gm()) {
      if (!schedule.samples[i].all_equal()) {
        plan.one_by_one.push_back(i);
        continue;
      }
      rule = RankRule{RankRule::Kind::Nearest, schedule.samples[i].front()};
    }
    plan.jobs.push_back(job_of(i, rule));
  }
  return plan;
}

// The first `picks` samples' picks from `picker` (started on the unit's candidates), in order,
// each handed to take(row); before(pass, picker) runs before each pick (a MAR follower turns rows
// missing there). The picker is told a few samples ahead where to look, since the picks wait on
// memory. False when the picker runs out of candidates.
template <class Before, class Take>
bool pick_nearest(NearestPicker& picker, const PickSamples& samples, std::uint64_t picks,
                  const Poll& poll, const Before& before, const Take& take) {
  for (std::uint64_t pass = 0; pass < picks; ++pass) {
    if ((pass + 1) % kPicksPerPoll == 0) poll();
    if (pass + kPrefetchBucket < picks) picker.prefetch_bucket(samples.value(pass + kPrefetchBucket));
    if (pass + kPrefetchValues < picks) picker.prefetch_values(samples.value(pass + kPrefetchValues));
    before(pass, picker);
    const std::optional<std::uint32_t> row = picker.pick(samples.value(pass));
    if (!row) return false;
    take(*row);
  }
  return true;
}

// Blanks every listed cell (one row-major pass), then reports what ended the passes: a NaN sample
// (an internal failure, after the cells of the passes before it are blanked, as in the reference)
// or the error that stopped them short.
DropResult write_out(Matrix& table, std::span<const ColumnBlanks> blanks, const Schedule& schedule);

}  // namespace gapforge::engine::fast
