// The fast passes of the three mechanisms. Which cells go, the values, the warnings and errors,
// and every draw from the generator are those of the reference passes (reference/reference.hpp).
// MAR and MNAR replay their passes on counts alone, then pick each column from an ordering
// (pass_skeleton.hpp); MCAR counts, draws into a bitmap and writes on the pool. Tables taller than
// kMaxRows never come here: the entries (mechanisms.cpp) send them to the reference passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "engine/call_setup.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {

// Same contract, and so the same declarations, as mechanisms.hpp and reference/reference.hpp.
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

// The tallest table the fast passes take: rows are held as 32-bit numbers (one value is reserved).
inline constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace gapforge::engine::fast
