// The engine's entries: the three missingness mechanisms, as the generators' direct calls take them
// and as gapkit's entries take them. Each draws from `rng` in the documented order and reports what
// a user must see as an Errors value (returned before any draw where it can be); internal checks
// throw InternalFailure. `ctx` issues the rate warnings and is polled for interruption.
//
// Every entry gives the observable results of the literal passes (reference/), reached by the
// fast passes (fast/) wherever they apply; mechanisms.cpp makes that choice, once for all of them.
//
// The direct calls blank cells of a row-major `table` in place (NaN). gapkit's entries
// (mark_<mechanism>) read a ColumnTable in place and never write it: they set a mark for each cell
// they blank and count each target's present cells (column_scope.hpp says how); a rate per target
// gives each target its own count in the one call. A scope without targets blanks nothing and
// draws nothing, except on a table without columns, where it is the direct call on that table.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// MCAR: every present cell equally likely (mcar_draws.hpp). No rate cap; asking for more cells than
// are present is an Errors::message naming both counts.
DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx);
// MAR: the cells of a few target columns, ranked by a driver column's values (call_setup.hpp).
DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
// MAR with its targets drawn from the scope's columns (call_setup.hpp, MarScope); drop_mar is the
// scope of every column.
DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx);
// MNAR: cells ranked by their own values, or patterns (BLOCK, BLOB).
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);

// MCAR on the scope's targets: one rate is a call on a table of the targets alone (the positions
// number the targets' present cells row-major); a rate per target is a call per target in order,
// every target's count checked against its present cells before the first draw.
DropResult mark_mcar(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, SeededRng& rng,
                     CallContext& ctx, Marks& marks);

// MAR whose targets come from the scope's targets, as drop_mar_in on the whole table (MarScope),
// or with the scope's drivers, on a table of the targets and the drivers, whose drivers only
// those may be (MarScope::drivers_from). A rate per target is one such call per target, one after
// the other, each on the table as the caller gave it, with its own setup, warning and driver:
// the results, bit for bit, of those separate calls. `drivers`, when given, receives each target's
// (target, driver) pair, in the table's columns.
DropResult mark_mar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                    double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                    Marks& marks, std::vector<Pair>* drivers = nullptr);

// MNAR on a table of the scope's targets alone (the drivers play no part). A rate per target
// (GM, MAX, MIN only: a pattern has no per-column meaning, an Errors::message before any draw)
// blanks each target's own count by its own values, every row keeping one cell drawn over the
// whole table's columns (call_setup.hpp, prepare_mnar_each).
DropResult mark_mnar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                     double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                     Marks& marks);

}  // namespace gapforge::engine
