// The literal MCAR pass, the oracle of the fast one (mcar.cpp): the present cells listed in
// row-major order, one flag per listed cell, the rejection draws of mcar.hpp, then one write per
// blanked cell. Holds 9 bytes per present cell.
#include <cmath>
#include <vector>

#include "engine/common.hpp"
#include "engine/mcar.hpp"

namespace gapforge::engine::reference {

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& /*ctx*/) {
  if (target_count(missing_rate, table.rows(), table.cols()) == 0) return {};
  std::vector<std::size_t> present;  // linear indices of the present cells, in row-major order
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!std::isnan(table.data()[i])) present.push_back(i);
  }
  const auto planned = mcar::plan(missing_rate, table.rows(), table.cols(), present.size());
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
