// MNAR, the literal pass-by-pass algorithm: each pass picks up to `need` columns (reservoir
// sampling) and blanks in each the cell its own value ranks first, until the target count is met.
// A pass costs chosen columns x rows; BLOCK and BLOB hand over to drop_pattern.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/gauss.hpp"
#include "engine/pool.hpp"
#include "engine/reference/patterns.hpp"
#include "engine/reference/reference.hpp"

namespace gapforge::engine::reference {
namespace {

class ColumnPasses {
 public:
  ColumnPasses(const Matrix& table, std::span<const std::size_t> protected_cols, Comparator compare)
      : table_(table),
        protected_(protected_cols),
        compare_(compare),
        exhausted_(table.cols(), false) {}

  // The candidate of column c that the comparator ranks first for `sample`: rows whose value is
  // present and whose protected column is not c.
  std::optional<std::size_t> select(std::size_t c, double sample) const {
    if (std::isnan(sample)) fail("Sample is nan");
    return select_row(
        table_.rows(), [&](std::size_t r) { return is_candidate(r, c); },
        [&](std::size_t r) { return table_(r, c); }, compare_, sample);
  }

  // One pass's selection, in list order; columns that give nothing are remembered as exhausted
  // (cells only ever go missing, so they stay so).
  std::vector<Cell> select_all(std::span<const std::size_t> columns,
                               std::span<const double> samples) {
    std::vector<std::optional<std::size_t>> chosen(columns.size());
    parallel_for(columns.size(), grain_for(table_.rows()), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) chosen[i] = select(columns[i], samples[i]);
    });
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (chosen[i]) {
        cells.push_back(Cell{*chosen[i], columns[i]});
      } else {
        exhausted_[columns[i]] = true;
      }
    }
    return cells;
  }

  // Whether some column, chosen or not, still has a candidate. Only asked after a pass that
  // selected nothing; stops at the first candidate found.
  bool any_candidate_left() {
    for (std::size_t c = 0; c < table_.cols(); ++c) {
      if (exhausted_[c]) continue;
      for (std::size_t r = 0; r < table_.rows(); ++r) {
        if (is_candidate(r, c)) return true;
      }
      exhausted_[c] = true;
    }
    return false;
  }

 private:
  bool is_candidate(std::size_t r, std::size_t c) const {
    return !std::isnan(table_(r, c)) && protected_[r] != c;
  }

  const Matrix& table_;
  std::span<const std::size_t> protected_;
  Comparator compare_;
  std::vector<bool> exhausted_;
};

}  // namespace

DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx) {
  const std::size_t cols = table.cols();

  auto setup = prepare_mnar(table, mode, max_missing_per_column, missing_rate, rng, ctx);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const std::uint64_t target = setup->target;
  const std::optional<Comparator> compare = setup->compare;
  const std::optional<std::vector<Gauss>>& distribution = setup->distribution;
  const std::vector<std::size_t>& protected_cols = setup->protected_cols;

  if (!compare) return drop_pattern(table, protected_cols, target, rng, mode, ctx);

  ColumnPasses passes(table, protected_cols, *compare);
  std::uint64_t tally = 0;
  std::vector<std::size_t> columns;
  const Poll poll(ctx);
  while (tally < target) {
    poll();
    const std::uint64_t need = target - tally;
    choose_columns(need, cols, rng, columns);
    const std::vector<double> samples = get_samples(distribution, columns, rng);
    const std::vector<Cell> cells = passes.select_all(columns, samples);
    const std::size_t removed = remove(table, cells);
    tally += removed;
    // A pass that finds nothing may just have chosen exhausted columns; the loop can only never
    // end once no column at all has a candidate, and only then does it stop.
    if (removed == 0 && !passes.any_candidate_left()) {
      return std::unexpected(Errors::unreachable(tally, target));
    }
  }
  return {};
}

}  // namespace gapforge::engine::reference
