// A table of some columns of another, and the way back: what a mechanism that sees only chosen
// columns (gapkit's amputate with MNAR) runs on. Both read and write row blocks on the pool; each
// costs one pass over the chosen cells.
#pragma once

#include <cstddef>
#include <span>

#include "engine/matrix.hpp"

namespace gapforge::engine {

// The listed columns of `table` (each a column of it), in the listed order, as a new table.
Matrix gather_columns(const Matrix& table, std::span<const std::size_t> columns);

// Writes column j of `part` into column columns[j] of `table` (same rows).
void scatter_columns(const Matrix& part, std::span<const std::size_t> columns, Matrix& table);

}  // namespace gapforge::engine
