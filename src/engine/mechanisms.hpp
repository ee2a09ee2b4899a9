// The two missingness mechanisms. Each blanks cells of `table` in place (NaN), draws from `rng` in
// the documented order, and reports what a user must see as an Errors value; internal checks throw
// InternalFailure. `ctx` issues the rate warning and is polled for interruption between passes.
#pragma once

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// The literal pass-by-pass algorithms: the oracle that faster versions are tested against.
namespace reference {
DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);
}  // namespace reference

// What the generators call: identical observable results to the reference, faster.
DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);

}  // namespace gapforge::engine
