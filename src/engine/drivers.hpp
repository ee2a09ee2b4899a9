// MAR's drivers: each target column is paired with the candidate column most strongly correlated
// with it (Pearson), whose values then decide which of the target's rows go missing.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/context.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine {

// A column's mean and sum of squared deviations from it, each summed in row order.
struct ColumnMoments {
  double mean;
  double sum_sq;
  // A NaN or zero spread: every coefficient with this column is NaN. Zero spread is tested on the
  // values themselves: a rounded mean of equal values leaves tiny deviations that would otherwise
  // give a coefficient.
  bool degenerate;
};

// Every column's moments. The table must have rows.
std::vector<ColumnMoments> column_moments(const Matrix& table, const Poll& poll = {});

// For each target, the candidate with the strictly largest |coefficient|, visited in the given
// order; `fallback` (column 0 unless the caller limits the drivers) when none has a non-zero,
// non-NaN coefficient. `moments`, when given, are the table's column_moments, read before. A table
// without rows or columns is the internal failure "Failed to calculate pearson_correlation:
// EmptyInput".
std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates, const Poll& poll = {},
                                        const std::vector<ColumnMoments>* moments = nullptr,
                                        std::size_t fallback = 0);

// For each target, the driver choose_drivers would give it as the only target of a call whose
// candidates are `candidates` without the target itself, in order (the fallback column 0, or with
// `first_as_fallback` the first of them): the drivers of a sequence of one-target calls, for one
// read of the table per 256 targets.
std::vector<std::size_t> choose_drivers_alone(const Matrix& table, std::span<const std::size_t> targets,
                                              std::span<const std::size_t> candidates, const Poll& poll = {},
                                              const std::vector<ColumnMoments>* moments = nullptr,
                                              bool first_as_fallback = false);

}  // namespace gapforge::engine
