// The steps a MAR or MNAR call takes before its passes, shared by the reference and the fast
// engine so that both warn, count and draw the same way: MAR's random column order and each
// target's driver (drivers.hpp); MNAR's Gaussians and protected cells. The rate cap, the target
// count and the protected cells themselves are in common.hpp.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/drivers.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// Passes run between two polls where a pass only changes counts or draws a few samples.
inline constexpr std::uint64_t kPassesPerPoll = 1 << 12;

// The columns 0..cols-1 shuffled by Fisher-Yates in increasing order, with positions taken from a
// batched chooser that packs several small uniform choices into one 32-bit draw. Fewer than two
// columns are returned in order without a draw.
std::vector<std::size_t> column_permutation(std::size_t cols, SeededRng& rng);

// A target column and the column whose values decide which of its rows go missing.
struct Pair {
  std::size_t target;
  std::size_t driver;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// Where a MAR call may put its holes, and what it tells back. `targets_from` lists the columns
// targets are drawn from (distinct, any order; empty: every column): the counts then refer to
// those columns' cells (N = ceil(rate x rows x listed), K = ceil(rate x listed / W)), the
// permutation runs over them, and the drivers are chosen among the others (the rest of the
// permutation, then the columns outside the list in increasing order). The rate's cap stays the
// table's, W - W / columns: it keeps K within the listed columns, and a single listed column can
// still be a target (its drivers are the other columns). Listing every column in increasing order
// is the ordinary call. `chosen`, when given, receives the (target, driver) pairs (none when the
// call knows it cannot reach its target).
//
// `drivers_from`, when not empty, lists the only columns that may drive (distinct, increasing, at
// least one outside `targets_from`): the candidates above keep only those, and a target that none
// of them correlates with is driven by the first remaining candidate (where the default is
// column 0). `reads`, when given, keeps what the call reads of the whole table before its passes
// for the next call on the same, unchanged table (gapkit's rate per column makes one call per
// column, each on the table as the caller gave it); the results are those of reading afresh.
struct MarReads;
struct MarScope {
  std::span<const std::size_t> targets_from;
  std::vector<Pair>* chosen = nullptr;
  std::span<const std::size_t> drivers_from = {};
  MarReads* reads = nullptr;
};

// What MarScope::reads keeps: each column's moments (drivers.hpp), its Gaussian (GM) and its
// present cells (the fast passes' eligible counts). Empty until the first call reads them.
// `alone_drivers[c]`, when filled by the caller (choose_drivers_alone), is the driver of column c
// as the one target of a call whose scope lists c alone: such a call takes it instead of reading
// the table for it.
struct MarReads {
  std::vector<ColumnMoments> moments;
  std::optional<std::vector<Gauss>> distribution;
  std::vector<std::uint64_t> present;
  std::vector<std::size_t> alone_drivers;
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
// will be blanked, so the stream advances the same for every rate), the drivers (drivers.hpp), the
// comparator and the Gaussians. When the
// limit is certain the drivers are not chosen (pairs is left empty): the call ends at the limit
// whatever they are, and the correlation cannot fail on a table that has cells to blank.
MarSetup prepare_mar(const Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx, const MarScope& scope = {});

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

// Where the columns of an MNAR call with a rate per column sit: column j of its table is column
// columns[j] of a table of `table_cols` columns. Empty: the table is the caller's whole table.
struct Place {
  std::span<const std::size_t> columns;
  std::size_t table_cols = 0;
};

// What an MNAR call with a rate per column has settled before its picks.
struct MnarEachSetup {
  std::vector<std::uint64_t> counts;
  Comparator compare = nullptr;
  std::vector<std::size_t> protected_cols;   // per row, a column of the caller's table
  std::vector<std::size_t> place;            // column j of the table is column place[j] there
  std::vector<std::vector<double>> samples;  // GM only: count_j samples of column j

  bool may_blank(const Matrix& table, std::size_t r, std::size_t c) const {
    return !std::isnan(table(r, c)) && protected_cols[r] != place[c];
  }
};

// MNAR with a count per column (gapkit's amputate with a rate per column): every column loses
// its own number of cells, each chosen by the mode's rule on that column's own values, never a
// row's protected cell. The protected cells are drawn over every column of the caller's table
// (`place`), so that every row keeps a cell of that table and a single chosen column can still
// lose cells. In this order: the counts, ceil(rate_j x rows) (NaN and negative rates give 0); the
// Gaussians (GM) of the chosen columns; the protected cells (fix over the caller's table, one draw
// per row); the refusal of a count above the column's cells that may be blanked (present, not
// protected); the samples (GM), column by column, count_j of them for column j, a NaN sample
// failing the call with "Sample is nan". Then column j gives up count_j cells one after the
// other: MAX the largest value (total order), MIN the smallest, GM the nearest to each sample in
// turn, the earliest row on ties (the selection rule of the passes). No rate cap: the share W of
// the generator is a whole-table share in MNAR. A mode without a comparator (BLOCK, BLOB) is
// refused by the caller.
std::expected<MnarEachSetup, Errors> prepare_mnar_each(const Matrix& table, const Mode& mode,
                                                       std::span<const double> rates, SeededRng& rng,
                                                       CallContext& ctx, const Place& place);

}  // namespace gapforge::engine
