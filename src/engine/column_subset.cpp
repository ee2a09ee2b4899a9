// gather_columns and scatter_columns: row blocks of kRowsPerTask on the pool.
#include "engine/column_subset.hpp"

#include <string>

#include "engine/errors.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

// Only the range is checked, so a column may be listed twice: gathering copies it twice, and
// scattering leaves the value of the later one.
void check_shape(const Matrix& table, std::span<const std::size_t> columns) {
  for (const std::size_t c : columns) {
    if (c >= table.cols()) fail("column " + std::to_string(c) + " out of range");
  }
}

// Calls copy(row) for every row, in blocks on the pool.
template <class Copy>
void for_rows(std::size_t rows, Copy copy) {
  // Blocks may run at the same time and share `copy`, so a call must write only to cells of its
  // own row.
  parallel_for(rows, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    stop_if_abandoned();
    for (std::size_t r = begin; r < end; ++r) copy(r);
  });
}

}  // namespace

Matrix gather_columns(const Matrix& table, std::span<const std::size_t> columns) {
  check_shape(table, columns);
  Matrix part(table.rows(), columns.size());
  const std::size_t width = columns.size();
  for_rows(table.rows(), [&](std::size_t r) {
    // With columns {4, 1}, part column 0 takes table column 4 and part column 1 takes table column
    // 1.
    for (std::size_t j = 0; j < width; ++j) part(r, j) = table(r, columns[j]);
  });
  return part;
}

void scatter_columns(const Matrix& part, std::span<const std::size_t> columns, Matrix& table) {
  check_shape(table, columns);
  // Both checks come before the first write, so a mismatch is caught while `table` is still
  // untouched.
  if (part.rows() != table.rows() || part.cols() != columns.size()) fail("scatter_columns: shapes differ");
  const std::size_t width = columns.size();
  for_rows(table.rows(), [&](std::size_t r) {
    for (std::size_t j = 0; j < width; ++j) table(r, columns[j]) = part(r, j);
  });
}

}  // namespace gapforge::engine
