// The entry points the generators call. For now they run the reference passes; a faster engine
// with identical observable results replaces these bodies without touching the callers.
#include "engine/mechanisms.hpp"

namespace gapforge::engine {

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  return reference::drop_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  return reference::drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

}  // namespace gapforge::engine
