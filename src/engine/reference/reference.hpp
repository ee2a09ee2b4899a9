// The literal pass-by-pass algorithms: the oracle that the fast passes are tested against, and the
// passes that tables too tall for the fast engine take. Same contract, and so the same
// declarations, as mechanisms.hpp and fast/fast_engine.hpp: each room has its own entry points.
#pragma once

#include "engine/call_setup.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::reference {

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);

}  // namespace gapforge::engine::reference
