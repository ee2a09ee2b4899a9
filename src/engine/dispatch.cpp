// The entry points the generators call: the fast passes, whose observable results (cells, values,
// warnings, errors and draws) are those of the reference passes in mechanisms.hpp.
#include "engine/fast/fast_engine.hpp"
#include "engine/mechanisms.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // Ctrl-C while workers run
  return fast::drop_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });
  return fast::drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

}  // namespace gapforge::engine
