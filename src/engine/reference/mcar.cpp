// The literal MCAR pass, the oracle of the fast one (fast/fast_mcar.cpp): the present cells listed
// in row-major order, one flag per listed cell, the rejection draws of mcar_draws.hpp, then one
// write (or mark) per blanked cell. Holds 9 bytes per present cell.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "engine/common.hpp"
#include "engine/mcar_draws.hpp"
#include "engine/reference/reference.hpp"

namespace gapforge::engine::reference {
namespace {

// The chosen positions among `present` listed cells: blanked where the flag differs from `keep`.
std::vector<bool> draw_flags(std::uint64_t present, const mcar::Plan& plan, SeededRng& rng) {
  std::vector<bool> chosen(present, false);
  std::uint64_t taken = 0;
  std::uint64_t draws = 0;
  while (taken < plan.picks) {
    if (draws++ == mcar::max_draws(plan.picks)) fail("MCAR: the position draws exceeded their bound");
    const std::uint64_t u = mcar::draw_position(rng, present);
    if (!chosen[u]) {
      chosen[u] = true;
      ++taken;
    }
  }
  return chosen;
}

// A cell (row, j) of the j-th listed column.
struct Listed {
  std::size_t row, column;
};

// The present cells of the listed columns, row-major.
std::vector<Listed> present_cells(std::size_t rows, std::size_t width,
                                  const std::function<bool(std::size_t, std::size_t)>& present) {
  std::vector<Listed> cells;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < width; ++j) {
      if (present(r, j)) cells.push_back({r, j});
    }
  }
  return cells;
}

}  // namespace

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& /*ctx*/) {
  if (target_count(missing_rate, table.rows(), table.cols()) == 0) return {};
  const std::vector<Listed> present = present_cells(
      table.rows(), table.cols(), [&](std::size_t r, std::size_t c) { return !std::isnan(table(r, c)); });
  const auto planned = mcar::plan(missing_rate, table.rows(), table.cols(), present.size());
  if (!planned) return std::unexpected(planned.error());
  const std::vector<bool> chosen = draw_flags(present.size(), *planned, rng);
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (chosen[i] != planned->keep) table(present[i].row, present[i].column) = missing_value();
  }
  return {};
}

DropResult mark_mcar(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, SeededRng& rng,
                     CallContext& /*ctx*/, Marks& marks) {
  check_call(table, scope, rates, marks);
  const std::size_t rows = table.rows;
  const std::vector<std::size_t>& targets = scope.targets;
  // The present cells of the targets `first` .. `first + width - 1`.
  const auto cells_of = [&](std::size_t first, std::size_t width) {
    return present_cells(rows, width, [&](std::size_t r, std::size_t j) {
      return !std::isnan(table(r, targets[first + j]));
    });
  };
  std::vector<std::uint64_t> present(targets.size(), 0);
  for (std::size_t j = 0; j < targets.size(); ++j) present[j] = cells_of(j, 1).size();
  if (!marks.present.empty()) std::copy(present.begin(), present.end(), marks.present.begin());
  // One call over `width` targets from `first`, as planned.
  const auto blank = [&](std::size_t first, std::size_t width, const mcar::Plan& plan) {
    const std::vector<Listed> listed = cells_of(first, width);
    const std::vector<bool> chosen = draw_flags(listed.size(), plan, rng);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (chosen[i] != plan.keep) marks.at(listed[i].row, first + listed[i].column) = 1;
    }
  };
  if (!rates.per_target) {
    const double rate = rates.values.front();
    if (target_count(rate, rows, targets.size()) == 0) return {};
    std::uint64_t total = 0;
    for (const std::uint64_t n : present) total += n;
    const auto planned = mcar::plan(rate, rows, targets.size(), total);
    if (!planned) return std::unexpected(planned.error());
    blank(0, targets.size(), *planned);
    return {};
  }
  const auto plans = mcar::plans_each(rates.values, rows, present, targets);
  if (!plans) return std::unexpected(plans.error());
  for (std::size_t j = 0; j < targets.size(); ++j) {
    if ((*plans)[j].target > 0) blank(j, 1, (*plans)[j]);
  }
  return {};
}

}  // namespace gapforge::engine::reference
