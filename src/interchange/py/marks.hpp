// What gapkit's entries hand back to Python: the marks as a NumPy bool array (rows x targets,
// Fortran order: a column per target, as engine::Marks holds them), the present-before counts as
// an int64 array, and the holed table, the caller's table converted back with NaN in the marked
// cells, as a direct call returns it.
#pragma once

#include "binding/pyref.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "interchange/py/table.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace gapforge::interchange {

// A zeroed rows x targets bool array in Fortran order, and the engine's view of it.
struct MarksArray {
  binding::PyRef array;
  engine::Marks marks;
};
MarksArray new_marks(std::size_t rows, std::size_t targets);

// A zeroed int64 array of `n` counts; `counts` views it (the counts fit 63 bits).
binding::PyRef new_counts(std::size_t n, std::span<std::uint64_t>& counts);

// `table` back in the caller's kind, with NaN in every marked cell of the targets. Consumes it.
binding::PyRef holed_table(Converted&& table, std::span<const std::size_t> targets, const engine::Marks& marks,
                           const engine::Poll& poll);

}  // namespace gapforge::interchange
