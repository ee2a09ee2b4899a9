// mark_mar and mark_mnar on a gathered table of their scope, for either engine.
#include "engine/scoped_entries.hpp"

#include <algorithm>
#include <string>

#include "engine/drivers.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/reference/reference.hpp"
#include "engine/scope_table.hpp"

namespace gapforge::engine {

const Passes& fast_passes() noexcept {
  static constexpr Passes kFast{&fast::drop_mcar, &fast::mark_mcar, &fast::drop_mar_in, &fast::drop_mnar,
                                &fast::drop_mnar_each};
  return kFast;
}

const Passes& literal_passes() noexcept {
  static constexpr Passes kLiteral{&reference::drop_mcar, &reference::mark_mcar, &reference::drop_mar_in,
                                   &reference::drop_mnar, &reference::drop_mnar_each};
  return kLiteral;
}

namespace {

// The columns a MAR call gathers: every column (drivers by default come from anywhere), or the
// targets and the listed drivers.
std::vector<std::size_t> mar_columns(const ColumnTable& table, const ColumnScope& scope) {
  if (scope.drivers.empty()) return ColumnScope::all(table.cols()).targets;
  std::vector<std::size_t> columns;
  std::set_union(scope.targets.begin(), scope.targets.end(), scope.drivers.begin(), scope.drivers.end(),
                 std::back_inserter(columns));
  return columns;
}

// The positions in `columns` (sorted) of the listed columns, each among them.
std::vector<std::size_t> positions_in(const std::vector<std::size_t>& columns, std::span<const std::size_t> listed) {
  std::vector<std::size_t> out;
  for (const std::size_t c : listed) {
    out.push_back(static_cast<std::size_t>(std::lower_bound(columns.begin(), columns.end(), c) - columns.begin()));
  }
  return out;
}

// A scope without targets on a table with columns: nothing to blank, nothing drawn. (On a table
// without columns, no targets are every column: the call is the direct call, errors included.)
bool no_targets(const ColumnTable& table, const ColumnScope& scope) {
  return scope.targets.empty() && table.cols() > 0;
}

}  // namespace

DropResult mark_mar_with(const Passes& passes, const ColumnTable& table, const ColumnScope& scope,
                         const Mode& mode, double max_missing_per_column, const Rates& rates,
                         SeededRng& rng, CallContext& ctx, Marks& marks, std::vector<Pair>* drivers) {
  check_call(table, scope, rates, marks);
  if (!scope.drivers.empty() &&
      std::includes(scope.targets.begin(), scope.targets.end(), scope.drivers.begin(), scope.drivers.end())) {
    return std::unexpected(Errors::message("drivers: at least one column that may drive must not be a target"));
  }
  if (no_targets(table, scope)) return {};
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  const std::vector<std::size_t> columns = mar_columns(table, scope);
  ScopeTable part = gather_scope(table, columns, scope.targets, marks);
  const std::vector<std::size_t> listed_drivers = positions_in(columns, scope.drivers);
  std::vector<Pair> chosen;
  std::vector<Pair> pairs;
  if (!rates.per_target) {
    const DropResult result = passes.drop_mar_in(part.table, MarScope{part.targets, &pairs, listed_drivers},
                                                 mode, max_missing_per_column, rates.values.front(), rng, ctx);
    settle_all(part, marks, !result);
    if (!result) return result;
    chosen = pairs;
  } else {
    // One call per target, each on the table as the caller gave it: what a call reads of the whole
    // table is read once, and each target's column is restored after its call.
    MarReads reads;
    const ScopeTable& gathered = part;
    if (gathered.table.rows() > 0 && !gathered.targets.empty()) {
      // Each target's driver, from one read of the table (drivers.hpp, choose_drivers_alone).
      std::vector<std::size_t> candidates = listed_drivers;
      if (candidates.empty()) candidates = ColumnScope::all(gathered.table.cols()).targets;
      reads.moments = column_moments(gathered.table, poll);
      const std::vector<std::size_t> alone = choose_drivers_alone(gathered.table, gathered.targets, candidates, poll,
                                                                  &reads.moments, !listed_drivers.empty());
      reads.alone_drivers.assign(gathered.table.cols(), 0);
      for (std::size_t i = 0; i < alone.size(); ++i) reads.alone_drivers[gathered.targets[i]] = alone[i];
    }
    for (std::size_t i = 0; i < part.targets.size(); ++i) {
      const MarScope one{std::span(part.targets).subspan(i, 1), &pairs, listed_drivers, &reads};
      const DropResult result =
          passes.drop_mar_in(part.table, one, mode, max_missing_per_column, rates.values[i], rng, ctx);
      if (!result) {
        settle_all(part, marks, true);
        return result;
      }
      settle_and_restore(part, i, marks, table);
      chosen.insert(chosen.end(), pairs.begin(), pairs.end());
    }
  }
  if (drivers != nullptr) {
    drivers->clear();
    for (const Pair& pair : chosen) drivers->push_back(Pair{columns[pair.target], columns[pair.driver]});
  }
  return {};
}

DropResult mark_mnar_with(const Passes& passes, const ColumnTable& table, const ColumnScope& scope,
                          const Mode& mode, double max_missing_per_column, const Rates& rates,
                          SeededRng& rng, CallContext& ctx, Marks& marks) {
  check_call(table, scope, rates, marks);
  if (rates.per_target && !comparator_for(mode)) {
    return std::unexpected(Errors::message(std::string("missing_rate: a rate per column has no meaning for mode ") +
                                           mode_name(mode) +
                                           ", which places its pattern over all chosen columns at once; "
                                           "pass one rate"));
  }
  if (no_targets(table, scope)) return {};
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  ScopeTable part = gather_scope(table, scope.targets, scope.targets, marks);
  const DropResult result =
      rates.per_target
          ? passes.drop_mnar_each(part.table, mode, rates.values, rng, ctx, Place{scope.targets, table.cols()})
          : passes.drop_mnar(part.table, mode, max_missing_per_column, rates.values.front(), rng, ctx);
  settle_all(part, marks, !result);
  return result;
}

namespace reference {

DropResult mark_mar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                    double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                    Marks& marks, std::vector<Pair>* drivers) {
  return mark_mar_with(literal_passes(), table, scope, mode, max_missing_per_column, rates, rng, ctx, marks,
                       drivers);
}

DropResult mark_mnar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                     double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                     Marks& marks) {
  return mark_mnar_with(literal_passes(), table, scope, mode, max_missing_per_column, rates, rng, ctx, marks);
}

}  // namespace reference
}  // namespace gapforge::engine
