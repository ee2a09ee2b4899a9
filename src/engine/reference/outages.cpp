// The literal outage pass, the oracle of the fast one (outages.cpp): a flag per step of every
// series, read from the table cell by cell; every question (the slots of a group, the longest, the
// capacity left, the ends of a slot) answered by walking the flags again. Quadratic in the worst
// case: for the tests only.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/common.hpp"
#include "engine/mcar_draws.hpp"
#include "engine/outages.hpp"

namespace gapforge::engine::reference {
namespace {

using outages::Plan;

// The table is only read; placements go to marks_. Progress lives in usable_, which place() clears
// and slots() rereads, so each capacity, longest slot and fit reflects the outages placed so far.
class LiteralOutages {
 public:
  LiteralOutages(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params, const Plan& plan,
                 SeededRng& rng, Marks& marks, OutageInfo* info)
      : table_(table), scope_(scope), lengths_(params.lengths), plan_(plan), rng_(rng), marks_(marks), info_(info) {
    for (std::size_t i = 0; i < plan_.series(); ++i) {
      std::vector<char> flags(plan_.steps, 0);
      for (std::size_t t = plan_.guarded; t < plan_.steps; ++t) {
        // A step is usable only if it and both neighbours are present, so a new outage cannot join
        // an existing gap. With 10 steps, none guarded and step 4 missing, steps 3 to 5 drop out,
        // leaving slots [0, 3) and [6, 10).
        flags[t] = !missing(i, t) && (t == 0 || !missing(i, t - 1)) && (t + 1 == plan_.steps || !missing(i, t + 1));
      }
      usable_.push_back(std::move(flags));
    }
  }

  std::uint64_t capacity(std::size_t g) const {
    std::uint64_t total = 0;
    for (const auto& [i, lo, hi] : slots(g)) total += outages::capacity(lengths_, hi - lo);
    return total;
  }

  void place_group(std::size_t g) {
    std::uint64_t remaining = plan_.counts[g];
    const std::uint64_t cells = std::uint64_t{plan_.series_per_group()} * plan_.steps;
    while (remaining > 0) {
      std::uint64_t longest = 0;
      for (const auto& [i, lo, hi] : slots(g)) longest = std::max<std::uint64_t>(longest, hi - lo);
      // The length is drawn in each round, even when the clamps decide the result, so the words
      // taken from rng_ do not depend on them.
      const std::uint64_t l = std::min({outages::draw_length(lengths_, rng_), remaining, longest});
      // The subtraction is unsigned and needs capacity(g) >= remaining; mark_outages checks this
      // before the first round.
      if (l < remaining && outages::waste_matters(lengths_, capacity(g) - remaining)) {
        pack(g, remaining);
        return;
      }
      const auto fits = [&](std::size_t i, std::size_t at) {
        std::size_t end = at;
        while (end < plan_.steps && usable_[i][end]) ++end;
        return end - at >= l;
      };
      bool placed = false;
      // Tries uniform positions first and rejects those that do not fit, which leaves the fitting
      // ones equally likely. The listing below takes over after kAttempts misses and chooses from
      // the same set.
      for (std::uint64_t attempt = 0; attempt < outages::kAttempts && !placed; ++attempt) {
        const std::uint64_t p = mcar::draw_position(rng_, cells);
        const std::size_t i = plan_.first_series(g) + p / plan_.steps, at = p % plan_.steps;
        if (fits(i, at)) {
          place(i, at, l);
          placed = true;
        }
      }
      if (!placed) {  // the positions where it fits: slots by length, then in order; offsets in order
        std::vector<Slot> by_length = slots(g);
        // The order decides which position a given pick names, so ties must stay in series and
        // step order.
        std::stable_sort(by_length.begin(), by_length.end(),
                         [](const Slot& x, const Slot& y) { return x.hi - x.lo < y.hi - y.lo; });
        std::uint64_t total = 0;
        // A slot of n steps offers n - l + 1 offsets. The total is at least 1 because l was capped
        // at the longest slot.
        for (const auto& [i, lo, hi] : by_length) total += hi - lo >= l ? hi - lo - l + 1 : 0;
        std::uint64_t pick = mcar::draw_position(rng_, total);
        for (const auto& [i, lo, hi] : by_length) {
          if (hi - lo < l) continue;
          // With l = 3 and slots of 3 and 5 steps there are 1 + 3 offsets; pick 2 passes the first
          // slot, becomes 1 and starts at lo + 1 of the second.
          if (pick <= hi - lo - l) {
            place(i, lo + pick, l);
            break;
          }
          pick -= hi - lo - l + 1;
        }
      }
      remaining -= l;
    }
  }

 private:
  struct Slot {
    std::size_t series, lo, hi;
  };

  bool present(std::size_t j, std::size_t s, std::size_t t) const {
    return !std::isnan(table_(s * plan_.steps + t, scope_.targets[j]));
  }
  // A missing step of a series: its cell, or for a blackout lane every cell of the step.
  bool missing(std::size_t i, std::size_t t) const {
    // Without blackout a series is one target column of one sample: with 4 samples, series 9 is
    // target 2, sample 1. With blackout the series index is the sample itself.
    if (!plan_.blackout) return !present(i / plan_.samples, i % plan_.samples, t);
    for (std::size_t j = 0; j < plan_.width; ++j) {
      if (present(j, i, t)) return false;
    }
    return true;
  }

  // Maximal runs of usable steps as half-open [lo, hi), in series order and then step order.
  std::vector<Slot> slots(std::size_t g) const {
    std::vector<Slot> out;
    for (std::size_t i = plan_.first_series(g); i < plan_.first_series(g) + plan_.series_per_group(); ++i) {
      for (std::size_t t = 0; t < plan_.steps;) {
        if (!usable_[i][t]) {
          ++t;
          continue;
        }
        std::size_t end = t;
        while (end < plan_.steps && usable_[i][end]) ++end;
        out.push_back({i, t, end});
        t = end;
      }
    }
    return out;
  }

  // Fills the slots from the left without drawing from rng_. Iterating over a list made beforehand
  // is sound, since place() clears no usable step outside the slot being filled.
  void pack(std::size_t g, std::uint64_t remaining) {
    for (const auto& [i, lo, hi] : slots(g)) {
      const std::uint64_t t = std::min(remaining, outages::capacity(lengths_, hi - lo));
      if (t == 0) continue;
      std::size_t at = lo;
      for (const std::uint64_t l : outages::packing(lengths_, hi - lo, t)) {
        place(i, at, l);
        // The extra step keeps one present step between neighbours: lengths 2 and 2 from step 4
        // cover 4-5 and 7-8.
        at += l + 1;
        if (info_ != nullptr) ++info_->packed;
      }
      remaining -= t;
    }
    if (remaining > 0) fail("outages: the packing fell short of the count");
  }

  void place(std::size_t i, std::size_t at, std::uint64_t l) {
    // Clears the outage and one step on each side: at = 5, l = 3 clears 4 to 8 but marks only 5 to
    // 7. The test for 0 keeps the unsigned at - 1 from wrapping.
    for (std::size_t t = at == 0 ? 0 : at - 1; t < std::min<std::size_t>(plan_.steps, at + l + 1); ++t) {
      usable_[i][t] = 0;
    }
    const std::size_t s = i % plan_.samples;
    for (std::size_t j = 0; j < plan_.width; ++j) {
      if (!plan_.blackout && j != i / plan_.samples) continue;
      for (std::size_t t = at; t < at + l; ++t) {
        // A blackout step counts as present while any of its cells is, so cells that are already
        // NaN must be skipped here.
        if (present(j, s, t)) marks_.at(s * plan_.steps + t, j) = 1;
      }
      if (info_ != nullptr) info_->lengths[j].push_back(l);
    }
  }

  const ColumnTable& table_;
  const ColumnScope& scope_;
  const OutageLengths& lengths_;
  const Plan& plan_;
  SeededRng& rng_;
  Marks& marks_;
  OutageInfo* info_;
  // Indexed by series, then step. After construction flags only go from 1 to 0.
  std::vector<std::vector<char>> usable_;
};

}  // namespace

DropResult mark_outages(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params,
                        const Rates& rates, SeededRng& rng, CallContext& /*ctx*/, Marks& marks, OutageInfo* info) {
  check_call(table, scope, rates, marks);
  const auto planned = outages::plan(table.rows, table.samples, scope.targets.size(), params, rates);
  if (!planned) return std::unexpected(planned.error());
  if (info != nullptr) *info = OutageInfo{std::vector<std::vector<std::uint64_t>>(scope.targets.size()), 0};
  // Filled before the early return below, so the present counts are valid even when nothing is
  // asked for.
  for (std::size_t j = 0; j < marks.present.size(); ++j) {
    marks.present[j] = 0;
    for (std::size_t r = 0; r < table.rows; ++r) marks.present[j] += !std::isnan(table(r, scope.targets[j]));
  }
  std::uint64_t asked = 0;
  for (const std::uint64_t n : planned->counts) asked += n;
  if (asked == 0) return {};
  LiteralOutages pass(table, scope, params, *planned, rng, marks, info);
  // Every group is checked before any is placed, so a refusal here comes before any outage is
  // marked or drawn.
  for (std::size_t g = 0; g < planned->groups(); ++g) {
    if (const std::uint64_t most = pass.capacity(g); planned->counts[g] > most) {
      const std::size_t column = scope.targets[planned->per_target ? g : 0];
      return std::unexpected(outages::beyond_capacity(*planned, params.lengths, g, column, most));
    }
  }
  // The groups share one generator, so their order is part of the result.
  for (std::size_t g = 0; g < planned->groups(); ++g) pass.place_group(g);
  return {};
}

}  // namespace gapforge::engine::reference
