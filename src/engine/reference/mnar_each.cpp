// MNAR with a count per column, the literal picks: a scan of the column per pick. The oracle of the
// fast picks (fast/fast_mnar_each.cpp); the setup both share is call_setup.hpp's.
#include <cmath>
#include <optional>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/reference/reference.hpp"

namespace gapforge::engine::reference {

DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place) {
  auto setup = prepare_mnar_each(table, mode, rates, rng, ctx, place);
  if (!setup) return std::unexpected(setup.error());
  const bool gm = std::holds_alternative<Gm>(mode);
  for (std::size_t c = 0; c < table.cols(); ++c) {
    for (std::uint64_t k = 0; k < setup->counts[c]; ++k) {
      const double sample = gm ? setup->samples[c][k] : 0.0;
      const std::optional<std::size_t> row = select_row(
          table.rows(), [&](std::size_t r) { return setup->may_blank(table, r, c); },
          [&](std::size_t r) { return table(r, c); }, setup->compare, sample);
      if (!row) fail("MNAR: a column ran out of candidates");
      table(*row, c) = missing_value();
    }
  }
  return {};
}

}  // namespace gapforge::engine::reference
