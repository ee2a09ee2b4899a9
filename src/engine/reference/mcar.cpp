// The literal MCAR pass, the oracle of the fast one (mcar.cpp): the present cells listed in
// row-major order, one flag per listed cell, the rejection draws of mcar.hpp, then one write per
// blanked cell. Holds 9 bytes per present cell.
#include <cmath>
#include <vector>

#include "engine/common.hpp"
#include "engine/mcar.hpp"

namespace gapforge::engine::reference {

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  return reference::drop_mcar_in(table, {}, missing_rate, rng, ctx);
}

DropResult drop_mcar_in(Matrix& table, std::span<const std::size_t> columns, double missing_rate,
                        SeededRng& rng, CallContext& /*ctx*/) {
  mcar::check_columns(table, columns);
  std::vector<std::size_t> scope(columns.begin(), columns.end());
  if (scope.empty()) {
    for (std::size_t c = 0; c < table.cols(); ++c) scope.push_back(c);
  }
  if (target_count(missing_rate, table.rows(), scope.size()) == 0) return {};
  std::vector<std::size_t> present;  // linear indices of the scope's present cells, row-major
  for (std::size_t r = 0; r < table.rows(); ++r) {
    for (const std::size_t c : scope) {
      if (!std::isnan(table(r, c))) present.push_back(r * table.cols() + c);
    }
  }
  const auto planned = mcar::plan(missing_rate, table.rows(), scope.size(), present.size());
  if (!planned) return std::unexpected(planned.error());

  std::vector<bool> chosen(present.size(), false);
  std::uint64_t taken = 0;
  std::uint64_t draws = 0;
  while (taken < planned->picks) {
    if (draws++ == mcar::max_draws(planned->picks)) fail("MCAR: the position draws exceeded their bound");
    const std::uint64_t u = mcar::draw_position(rng, present.size());
    if (!chosen[u]) {
      chosen[u] = true;
      ++taken;
    }
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (chosen[i] != planned->keep) table.data()[present[i]] = missing_value();
  }
  return {};
}

}  // namespace gapforge::engine::reference
