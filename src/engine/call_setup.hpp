// The steps a MAR or MNAR call takes before its passes, shared by the reference and the fast
// engine so that both warn, count and draw the same way: MAR's random column order and the choice
// of each target's driver by Pearson correlation; MNAR's Gaussians and protected cells. The rate
// cap and the target count themselves are in common.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {


// The columns 0..cols-1 shuffled by Fisher-Yates in increasing order, with positions taken from a
// batched chooser that packs several small uniform choices into one 32-bit draw. Fewer than two
// columns are returned in order without a draw.
std::vector<std::size_t> column_permutation(std::size_t cols, SeededRng& rng);

// The Pearson coefficient of columns a and b over all rows; NaN when either column holds a NaN or
// has zero spread (all values equal). The table must have rows.
double pearson_correlation(const Matrix& table, std::size_t a, std::size_t b);

// For each target, the candidate with the strictly largest |coefficient|, visited in the given
// order; column 0 when none has a non-zero, non-NaN coefficient. A table without rows or columns
// is the internal failure "Failed to calculate pearson_correlation: EmptyInput".
std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates,
                                        const std::function<void()>& poll = [] {});

// A target column and the column whose values decide which of its rows go missing.
struct Pair {
  std::size_t target;
  std::size_t driver;
};

// `poll` is called between pieces of the work, on whichever thread runs them (CallerPoll).
using DriverChooser = std::vector<std::size_t> (*)(const Matrix& table,
                                                   std::span<const std::size_t> targets,
                                                   std::span<const std::size_t> candidates,
                                                   const std::function<void()>& poll);

// Where a MAR call may put its holes, and what it tells back. `targets_from` lists the columns
// targets are drawn from (distinct, any order; empty: every column): the counts then refer to
// those columns' cells (N = ceil(rate x rows x listed), K = ceil(rate x listed / W)), the
// permutation runs over them, and the drivers are chosen among the others (the rest of the
// permutation, then the columns outside the list in increasing order). The rate's cap stays the
// table's, W - W / columns: it keeps K within the listed columns, and a single listed column can
// still be a target (its drivers are the other columns). Listing every column in increasing order
// is the ordinary call. `chosen`, when given, receives the (target, driver) pairs (none when the
// call knows it cannot reach its target).
struct MarScope {
  std::span<const std::size_t> targets_from;
  std::vector<Pair>* chosen = nullptr;
};

// What a MAR call has settled before its passes.
struct MarSetup {
  std::uint64_t target = 0;                        // cells to blank
  // The passes cannot reach the target within the iteration limit, whatever the table holds: a
  // pass blanks at most one cell per target column, and target / targets passes exceed the limit.
  bool limit_certain = false;
  std::vector<std::size_t> targets;                // target columns, in permutation order
  std::vector<Pair> pairs;                         // (target, driver), in the same order
  Comparator compare = nullptr;
  std::optional<std::vector<Gauss>> distribution;  // GM only
};

// In this order: the rate warning, the counts, the column permutation (drawn even when nothing
// will be blanked, so the stream advances the same for every rate), the drivers (chosen by
// `choose`, which must give choose_drivers' result), the comparator and the Gaussians. When the
// limit is certain the drivers are not chosen (pairs is left empty): the call ends at the limit
// whatever they are, and the correlation cannot fail on a table that has cells to blank.
MarSetup prepare_mar(const Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx, DriverChooser choose,
                     const MarScope& scope = {});

// How far MAR's removal loop gets: `passes` to reach `target` cells when the i-th target column
// (in target order) has eligible[i] present cells, or none when it stalls at `reached` cells (the
// targets that the passes still use have no cell left). Counts only, O(targets).
struct MarPassCount {
  std::optional<std::uint64_t> passes;
  std::uint64_t reached = 0;
  bool at_least = false;  // `passes` is a lower bound (from the counts alone, the table unread)
};
MarPassCount count_mar_passes(std::vector<std::uint64_t> eligible, std::uint64_t target);

// The iteration-limit error, with a note that says why this table meets the limit (the passes it
// would need, or where the passes stall) and what changes it.
Errors mar_iteration_limit(const MarPassCount& count, std::uint64_t target, std::size_t targets);

// A call whose limit is certain (MarSetup::limit_certain), without its passes: the draws that the
// passes would make (GM: one sample per target and pass, each checked for NaN, which fails the
// call with "Sample is nan" at the pass that meets it), then the iteration-limit error. MAX and
// MIN draw nothing and end at once.
Errors run_out_certain_limit(const MarSetup& setup, SeededRng& rng, CallContext& ctx);

// What an MNAR call has settled before its passes.
struct MnarSetup {
  std::uint64_t target = 0;                         // cells to blank
  std::optional<Comparator> compare;                // none for BLOCK and BLOB
  std::optional<std::vector<Gauss>> distribution;   // GM only
  std::vector<std::size_t> protected_cols;          // one per row
};

// In this order: the rate warning, the target count, the refusal of BLOB without blobs (before
// anything is drawn), the Gaussians, then the protected cells (the first draws).
std::expected<MnarSetup, Errors> prepare_mnar(const Matrix& table, const Mode& mode,
                                              double max_missing_per_column, double missing_rate,
                                              SeededRng& rng, CallContext& ctx);

}  // namespace gapforge::engine
