// Outages: runs of consecutive missing cells along time. Rows are time steps in their order and
// columns are series; a table may also be a batch of samples stacked row-wise (ColumnTable::samples:
// a 3-D array of samples x steps x features seen as (samples x steps) rows), and runs never cross
// from one sample into the next. An outage blanks a run of one column; a blackout blanks the same run of
// steps in every chosen column of a sample (a station down).
//
// The model, which the fast pass (outages.cpp) and the literal one (reference/outages.cpp) share
// draw for draw:
//   Usable cells. A cell may start or lie in an outage when it is present, lies after the protected
//   start of its sample (the first ceil(protect_start x steps) steps), and neither step beside it
//   (within the sample) is missing. So an outage never overlaps a missing cell and never touches
//   one: a present cell always separates two outages, and an outage from cells missing before.
//   For blackouts the same holds for the steps of a sample, a step counting as missing when every
//   chosen cell of it is (steps missing only in some columns may be covered: their present cells
//   are blanked). A slot is a maximal stretch of usable steps of one series.
//   Groups. One rate: every chosen column (every sample of it) forms one group whose count is
//   ceil(rate x rows x columns) cells (blackouts: ceil(rate x rows) steps). One rate per column:
//   each column is a group of its own with ceil(rate x rows) cells, the columns in order.
//   Capacity. cap(m) is the most cells of a slot of m steps that outages with lengths in
//   [shortest, longest] can cover with a usable step between them (computed in closed form). A
//   group whose count exceeds the sum of cap over its slots is refused before any draw, with the
//   bound in the message; the check is exact but for one extra run shorter than `shortest` that a
//   leftover could hold, which it does not count.
//   Placement, one outage after another while cells remain:
//     1. its length L is drawn (a fixed length draws nothing; a range draws uniformly; a geometric
//        length with mean mu draws 1 + floor(log(1 - u) / log(1 - 1/mu)));
//     2. l = min(L, the cells still to blank, the longest slot left): the last outage is cut to
//        the count, and an outage longer than every slot left is cut to the longest one;
//     3. unless it is the last, the slack (capacity left - count still to blank) must absorb what
//        placing it anywhere can waste (cap(m) - l - cap(left part) - cap(right part), at most
//        2 x shortest: waste_matters); when it cannot, the request has come within a few cells
//        of what the slots can still hold, and the count left is packed into the slots in order
//        (cap(m) per slot, the runs of `packing`), which the capacity guarantees to meet exactly;
//     4. otherwise a position is drawn uniformly among the group's cells (series after series,
//        each of `steps` cells) and taken when a run of l fits there (its slot holds l steps from
//        it); after kAttempts refused draws, the positions where it fits are counted in the
//        order of slot length, then series and step, and one is drawn uniformly below their
//        number (there is one: l is at most the longest slot). Either way the position is uniform
//        over those where the run fits.
//   Every step blanks at least one cell, so there are at most count outages; each has at most
//   kAttempts draws and one count of the positions, and the packing is one pass: the placement
//   ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// How long an outage is: a fixed length, a length drawn uniformly from [shortest, longest], or a
// geometric length with the given mean (support 1, 2, ...; `longest` is then unbounded).
struct OutageLengths {
  enum class Kind { Fixed, Range, Geometric };
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  Kind kind = Kind::Fixed;
  std::uint64_t shortest = 1;
  std::uint64_t longest = 1;
  double mean = 1.0;

  static OutageLengths fixed(std::uint64_t length) { return {Kind::Fixed, length, length, 0.0}; }
  static OutageLengths range(std::uint64_t shortest, std::uint64_t longest) {
    return {Kind::Range, shortest, longest, 0.0};
  }
  static OutageLengths geometric(double mean) { return {Kind::Geometric, 1, kUnbounded, mean}; }
};

struct OutageParams {
  OutageLengths lengths;
  bool blackout = false;
  double protect_start = 0.0;  // share of each sample's leading steps never blanked, in [0, 1)
};

// What a call placed, for the report.
struct OutageInfo {
  // Per target (scope order), the length of every outage placed in its column, in placement order;
  // a blackout counts in every target column.
  std::vector<std::vector<std::uint64_t>> lengths;
  // Outages placed by the final packing (step 3 above), 0 on ordinary requests.
  std::uint64_t packed = 0;
};

// The fast pass. `rates` holds one rate for all targets or one per target; a NaN, negative or 0
// rate blanks nothing and draws nothing. marks.present, when asked for, is filled before any draw. Errors before any draw: protect_start outside [0, 1),
// blackout with a rate per target, a count above the capacity. Lengths must be valid (shortest >= 1,
// shortest <= longest, mean >= 1): an internal failure otherwise.
// `info`, when given, is filled in.
DropResult mark_outages(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params,
                        const Rates& rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                        OutageInfo* info = nullptr);

namespace outages {

// The draws of step 1.
std::uint64_t draw_length(const OutageLengths& lengths, SeededRng& rng);

// cap(m).
std::uint64_t capacity(const OutageLengths& lengths, std::uint64_t m);

// What a run of l steps at offset `at` of a slot of m steps leaves usable on either side (the
// steps beside the run are no longer usable).
struct SlotSplit {
  std::uint64_t left;
  std::uint64_t right;
};
SlotSplit split(std::uint64_t m, std::uint64_t at, std::uint64_t l);

// The waste of a run of l steps at offset `at` of a slot of m steps (step 3), 0 where the parts
// hold more than cap(m) - l (only a run shorter than `shortest` can). What waste_matters bounds.
std::uint64_t waste(const OutageLengths& lengths, std::uint64_t m, std::uint64_t at, std::uint64_t l);

// The lengths of the runs that cover t <= cap(m) cells of a slot of m steps, placed from its start
// with one step between them: runs within [shortest, longest] but for a last one shorter than
// `shortest`, which only a t below cap(m) (the end of the count) needs.
std::vector<std::uint64_t> packing(const OutageLengths& lengths, std::uint64_t m, std::uint64_t t);

// Whether a placement may waste more than `slack` (step 3). An optimal packing of a slot loses, against
// the run placed and optimal packings of the two parts, at most the window of the run and its two
// gap steps (l + 2 cells, of which the run covers l) and the pieces of the two runs that cross
// that window's edges, each shorter than `shortest` where the part cannot keep it: so the waste is
// at most 2 x shortest, and below that slack no position needs checking.
inline bool waste_matters(const OutageLengths& lengths, std::uint64_t slack) {
  return slack < 2 * lengths.shortest;
}

// Refused draws before the positions are counted (step 4): where a run fits at one cell in a few,
// a draw finds it at once; where it fits rarely, counting them is cheaper than drawing on.
inline constexpr std::uint64_t kAttempts = 64;

// How the rows and the scope of a call divide into samples, series and groups.
struct Plan {
  std::size_t steps = 0;    // per sample
  std::size_t guarded = 0;  // protected leading steps per sample
  std::size_t samples = 1;
  std::size_t width = 0;    // targets
  bool blackout = false;
  bool per_target = false;  // one group per target
  std::vector<std::uint64_t> counts;  // cells (blackouts: steps) to blank, per group

  std::size_t groups() const noexcept { return counts.size(); }
  // Series are numbered target-major (target j, sample s) -> j x samples + s; blackouts have one
  // series per sample. A group is a consecutive range of them.
  std::size_t series() const noexcept { return blackout ? samples : width * samples; }
  std::size_t series_per_group() const noexcept { return per_target ? samples : series(); }
  std::size_t first_series(std::size_t group) const noexcept { return group * series_per_group(); }
};

// The plan of a call, or the error a user must see (before any draw).
std::expected<Plan, Errors> plan(std::size_t rows, std::size_t samples, std::size_t width,
                                 const OutageParams& params, const Rates& rates);

// The error for a group whose count exceeds its capacity; `column` is the group's column in the
// table when the call has a rate per target.
Errors beyond_capacity(const Plan& plan, const OutageLengths& lengths, std::size_t group,
                       std::size_t column, std::uint64_t capacity);

}  // namespace outages

namespace reference {
// The literal pass: a flag per usable step of each series, rescanned for every question.
DropResult mark_outages(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params,
                        const Rates& rates, SeededRng& rng, CallContext& ctx, Marks& marks,
                        OutageInfo* info = nullptr);
}  // namespace reference

}  // namespace gapforge::engine
