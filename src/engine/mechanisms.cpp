// Which engine a call takes, and why. Both engines give the same observable results (cells,
// values, warnings, errors and draws); the reference passes (reference/) scan the table once per
// pass, the fast passes (fast/) replay the passes on counts and pick each column from an ordering.
// Every call takes the fast passes, except on tables taller than fast::kMaxRows: the fast passes
// hold rows as 32-bit numbers, so such tables take the reference passes.
#include "engine/mechanisms.hpp"

#include <algorithm>
#include <atomic>

#include "engine/fast/fast_engine.hpp"
#include "engine/pool.hpp"
#include "engine/reference/reference.hpp"

namespace gapforge::engine {
namespace {

std::atomic<std::size_t> row_limit{fast::kMaxRows};

bool fits_fast_engine(const Matrix& table) noexcept { return table.rows() <= fast_row_limit(); }

}  // namespace

std::size_t fast_row_limit() noexcept { return row_limit.load(std::memory_order_relaxed); }

std::size_t set_fast_row_limit(std::size_t rows) noexcept {
  return row_limit.exchange(std::min(rows, fast::kMaxRows), std::memory_order_relaxed);
}

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mar_in(table, MarScope{}, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // Ctrl-C while workers run
  if (!fits_fast_engine(table)) {
    return reference::drop_mar_in(table, scope, mode, max_missing_per_column, missing_rate, rng, ctx);
  }
  return fast::drop_mar_in(table, scope, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });
  if (!fits_fast_engine(table)) {
    return reference::drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  }
  return fast::drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

}  // namespace gapforge::engine
