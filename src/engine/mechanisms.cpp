// Which engine a call takes, and why: the one place where it is chosen, for every entry. Both
// engines give the same observable results (cells, values, warnings, errors and draws); the
// reference passes (reference/) scan the table once per pass, the fast passes (fast/) replay the
// passes on counts and pick each column from an ordering, or (MCAR) draw into a bitmap. Every call
// takes the fast passes, except on tables taller than fast::kMaxRows: the fast passes hold rows as
// 32-bit numbers, so such tables take the reference passes.
#include "engine/mechanisms.hpp"

#include <algorithm>
#include <atomic>

#include "engine/fast/fast_engine.hpp"
#include "engine/pool.hpp"
#include "engine/scoped_entries.hpp"
#include "engine/test_seams.hpp"

namespace gapforge::engine {
namespace {

std::atomic<std::size_t> row_limit{fast::kMaxRows};

const Passes& passes_for(std::size_t rows) noexcept {
  return rows <= fast_row_limit() ? fast_passes() : literal_passes();
}

}  // namespace

std::size_t fast_row_limit() noexcept { return row_limit.load(std::memory_order_relaxed); }

std::size_t set_fast_row_limit(std::size_t rows) noexcept {
  return row_limit.exchange(std::min(rows, fast::kMaxRows), std::memory_order_relaxed);
}

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  return passes_for(table.rows()).drop_mcar(table, missing_rate, rng, ctx);
}

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mar_in(table, MarScope{}, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx) {
  const WaitPoll waiting{Poll(ctx)};  // Ctrl-C while workers run
  return passes_for(table.rows()).drop_mar_in(table, scope, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting{Poll(ctx)};
  return passes_for(table.rows()).drop_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult mark_mcar(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, SeededRng& rng,
                     CallContext& ctx, Marks& marks) {
  return passes_for(table.rows).mark_mcar(table, scope, rates, rng, ctx, marks);
}

DropResult mark_mar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                    double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                    Marks& marks, std::vector<Pair>* drivers) {
  return mark_mar_with(passes_for(table.rows), table, scope, mode, max_missing_per_column, rates, rng, ctx,
                       marks, drivers);
}

DropResult mark_mnar(const ColumnTable& table, const ColumnScope& scope, const Mode& mode,
                     double max_missing_per_column, const Rates& rates, SeededRng& rng, CallContext& ctx,
                     Marks& marks) {
  return mark_mnar_with(passes_for(table.rows), table, scope, mode, max_missing_per_column, rates, rng, ctx,
                        marks);
}

}  // namespace gapforge::engine
