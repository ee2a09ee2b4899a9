// MAR, the literal pass-by-pass algorithm: blanks ceil(rate x cells) cells of a few target
// columns, each pass taking from every active target the row whose driver value ranks first.
// A pass costs active targets x rows; the setup before the passes is in call_setup.hpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/gauss.hpp"
#include "engine/pool.hpp"
#include "engine/reference/reference.hpp"

namespace gapforge::engine::reference {
namespace {

// One pass over the first pairs: for each, the row of its target that the comparator ranks first
// by driver value, among rows whose target cell is still present. At most one cell per pair, in
// pair order.
std::vector<Cell> drop_cols(const Matrix& table, std::span<const Pair> pairs,
                            std::span<const double> samples, Comparator compare) {
  const std::size_t rows = table.rows();
  std::vector<std::optional<std::size_t>> chosen(pairs.size());
  parallel_for(pairs.size(), grain_for(rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double sample = samples[i];
      if (std::isnan(sample)) fail("Sample is nan");
      const auto [t, d] = pairs[i];
      if (d >= table.cols()) {
        fail("drop_cols: driver column " + std::to_string(d) + " out of range");
      }
      chosen[i] = select_row(
          rows, [&](std::size_t r) { return !std::isnan(table(r, t)); },
          [&](std::size_t r) { return table(r, d); }, compare, sample);
    }
  });
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (chosen[i]) cells.push_back(Cell{*chosen[i], pairs[i].target});
  }
  return cells;
}

}  // namespace

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mar_in(table, MarScope{}, mode, max_missing_per_column, missing_rate, rng, ctx);
}

DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx) {
  const MarSetup setup = prepare_mar(table, mode, max_missing_per_column, missing_rate, rng, ctx,
                                     engine::choose_drivers, scope);
  const std::uint64_t n = setup.target;
  const std::vector<Pair>& pairs = setup.pairs;
  const std::size_t k = pairs.size();
  const std::span<const std::size_t> targets = setup.targets;
  const std::optional<std::vector<Gauss>>& distribution = setup.distribution;
  const Comparator compare = setup.compare;

  if (n == 0) return {};
  // A limit that the counts alone make certain ends the call without its passes (only their
  // draws): on the tall tables that take this engine the passes would take days.
  if (setup.limit_certain) return std::unexpected(run_out_certain_limit(setup, rng, ctx));
  std::vector<std::uint64_t> eligible(k, 0);  // for the note at the limit
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t r = 0; r < table.rows(); ++r) eligible[i] += !std::isnan(table(r, pairs[i].target));
  }
  std::uint64_t total = 0;
  for (std::uint64_t passes = 0;; ++passes) {
    if (passes == Errors::kIterationLimit) {
      return std::unexpected(mar_iteration_limit(count_mar_passes(eligible, n), n, k));
    }
    ctx.check_interrupt();
    const std::size_t m = std::min<std::uint64_t>(k, n - total);
    // In GM every target draws its sample every pass, also those beyond the active m.
    const std::vector<double> samples = get_samples(distribution, targets, rng);
    const std::vector<Cell> cells =
        drop_cols(table, std::span(pairs).first(m), std::span(samples).first(m), compare);
    total += remove(table, cells);
    if (total >= n) return {};
  }
}

}  // namespace gapforge::engine::reference
