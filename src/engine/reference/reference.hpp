// The literal pass-by-pass algorithms: the oracle that the fast passes are tested against, and the
// passes that tables too tall for the fast engine take. Same contract, and so the same
// declarations, as mechanisms.hpp and fast/fast_engine.hpp: each room has its own entry points.
// MCAR's pass is reference/mcar.cpp, MNAR's with a rate per column reference/mnar_each.cpp; the
// MAR and MNAR entries of gapkit (mark_mar, mark_mnar) run these passes on a table of their scope
// (scoped_entries.hpp).
#pragma once

#include "engine/call_setup.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

#include <span>
#include <vector>

namespace gapforge::engine::reference {

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place = {});
DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx);

DropResult mark_mcar(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, SeededRng& rng,
                     CallContext& ctx, Marks& marks);
DropResult mark_mar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                    double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                    Marks& marks, std::vector<Pair>* drivers = nullptr);
DropResult mark_mnar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                     double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                     Marks& marks);

}  // namespace gapforge::engine::reference
