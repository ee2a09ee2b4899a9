// MCAR's plans: how many positions a call draws, and its refusal of a count above the present cells.
#include "engine/mcar_draws.hpp"

#include <string>
#include <vector>

#include "engine/common.hpp"

namespace gapforge::engine::mcar {

// Turns a missing rate into the number of positions to draw, choosing the smaller of the blanked
// and the kept set. A rate per column repeats the single plan on one column, stops at the first
// refusal and rewords it to name that column.
std::string too_many_cells(std::uint64_t asked, std::uint64_t present) {
  return "missing_rate asks for " + std::to_string(asked) + " cells to be blanked, but only " +
         std::to_string(present) + " cells are present";
}

std::expected<Plan, Errors> plan(double missing_rate, std::size_t rows, std::size_t cols,
                                 std::uint64_t present) {
  Plan p;
  p.target = target_count(missing_rate, rows, cols);
  if (p.target > present) return std::unexpected(Errors::message(too_many_cells(p.target, present)));
  // The refusal above keeps this subtraction from wrapping. With 10 present cells, a target of 7
  // draws the 3 to keep, while a target of 5 ties and draws the 5 to blank.
  p.keep = p.target > present - p.target;
  p.picks = p.keep ? present - p.target : p.target;
  return p;
}

std::expected<std::vector<Plan>, Errors> plans_each(std::span<const double> rates, std::size_t rows,
                                                    std::span<const std::uint64_t> present,
                                                    std::span<const std::size_t> columns) {
  std::vector<Plan> plans;
  plans.reserve(rates.size());
  for (std::size_t i = 0; i < rates.size(); ++i) {
    // `present` and `columns` are indexed without a check, so both need an entry for each rate.
    auto planned = plan(rates[i], rows, 1, present[i]);
    if (!planned) {
      return std::unexpected(Errors::message("missing_rate[" + std::to_string(columns[i]) + "] asks for " +
                                             std::to_string(target_count(rates[i], rows, 1)) +
                                             " cells to be blanked, but only " + std::to_string(present[i]) +
                                             " cells are present"));
    }
    plans.push_back(*planned);
  }
  return plans;
}

}  // namespace gapforge::engine::mcar
