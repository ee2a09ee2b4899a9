// The two missingness mechanisms. Each blanks cells of `table` in place (NaN), draws from `rng` in
// the documented order, and reports what a user must see as an Errors value; internal checks throw
// InternalFailure. `ctx` issues the rate warning and is polled for interruption between passes.
#pragma once

#include <cstddef>

#include "engine/call_setup.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// What the generators call: the observable results of the literal passes (reference/), reached
// by the fast passes (fast/) wherever they apply; mechanisms.cpp says which a call takes.
DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);
// MAR with its targets drawn from the scope's columns (call_setup.hpp); drop_mar is the scope of
// every column.
DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx);

// The tallest table the fast passes take; taller ones take the reference passes. It is
// fast::kMaxRows, except that a test may lower it (to send small tables down the fallback):
// set_fast_row_limit caps the limit at fast::kMaxRows and returns the previous one.
std::size_t fast_row_limit() noexcept;
std::size_t set_fast_row_limit(std::size_t rows) noexcept;

}  // namespace gapforge::engine
