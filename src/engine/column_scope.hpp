// How gapkit's entries see a table and say what they blanked: the table as columns read in place
// (a float64 column of a polars or pyarrow table, or a column of a row-major Matrix), the scope of
// a call (which columns may receive holes, and where a mechanism has drivers, which may drive),
// and the marks (one byte per cell of the scope's targets: 1 where the call blanked the cell).
// An entry never writes the table: the caller turns the marks into NaN or nulls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/errors.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine {

// One column, `stride` doubles between consecutive rows (1 for a column of its own, the column
// count for a column of a row-major table). NaN marks a missing cell.
struct ColumnView {
  const double* first = nullptr;
  std::ptrdiff_t stride = 1;
  double operator[](std::size_t row) const noexcept {
    return first[static_cast<std::ptrdiff_t>(row) * stride];
  }
};

// A table of columns, each `rows` long. Never owns the cells.
struct ColumnTable {
  std::vector<ColumnView> columns;
  std::size_t rows = 0;
  // The rows are `samples` tables of rows / samples rows each, stacked (the samples of a 3-D array
  // of samples x steps x features): a mechanism that runs along the rows (outages) never runs from
  // one into the next; the others see rows and ignore it.
  std::size_t samples = 1;

  std::size_t cols() const noexcept { return columns.size(); }
  double operator()(std::size_t row, std::size_t col) const noexcept { return columns[col][row]; }

  // The columns of a row-major Matrix, read in place.
  static ColumnTable of(const Matrix& table) {
    ColumnTable out;
    out.rows = table.rows();
    out.columns.reserve(table.cols());
    for (std::size_t c = 0; c < table.cols(); ++c) {
      out.columns.push_back({table.data() + c, static_cast<std::ptrdiff_t>(table.cols())});
    }
    return out;
  }
  // Separate columns, each contiguous.
  static ColumnTable of(std::span<const double* const> columns, std::size_t rows) {
    ColumnTable out;
    out.rows = rows;
    out.columns.reserve(columns.size());
    for (const double* column : columns) out.columns.push_back({column, 1});
    return out;
  }
};

// Which columns of a ColumnTable a call may blank (`targets`: distinct, increasing, each a column
// of the table) and which may drive the holes of others (`drivers`: distinct, increasing; empty
// means "the mechanism's own default", which each entry documents). A mechanism without drivers
// ignores them.
struct ColumnScope {
  std::vector<std::size_t> targets;
  std::vector<std::size_t> drivers;

  // Every column of a table of `cols` columns may receive holes.
  static ColumnScope all(std::size_t cols) {
    ColumnScope scope;
    scope.targets.reserve(cols);
    for (std::size_t c = 0; c < cols; ++c) scope.targets.push_back(c);
    return scope;
  }
};

// The rate of a call: one over all the targets (`values` holds one number), or one per target
// (`per_target`, `values` in target order), each target then losing its own count, ceil(rate x
// rows), in one call.
struct Rates {
  std::vector<double> values;
  bool per_target = false;

  static Rates one(double rate) { return Rates{{rate}, false}; }
  static Rates each(std::vector<double> rates) { return Rates{std::move(rates), true}; }
};

// What a call blanked: rows x targets bytes, column after column in the scope's target order,
// zeroed by the caller; an entry sets a byte to 1 for each cell it blanks and never touches a cell
// that was missing before the call. `present`, when not empty (one count per target), receives
// each target's cells present before the call, counted by the read the call makes anyway; an
// entry fills it before its first draw, so it holds the counts even when the call then fails.
struct Marks {
  std::span<std::uint8_t> cells;
  std::size_t rows = 0;
  std::span<std::uint64_t> present = {};

  std::uint8_t& at(std::size_t row, std::size_t target) noexcept { return cells[target * rows + row]; }
  std::uint8_t at(std::size_t row, std::size_t target) const noexcept { return cells[target * rows + row]; }
  std::span<std::uint8_t> column(std::size_t target) noexcept { return cells.subspan(target * rows, rows); }
};

// An internal failure unless the scope's targets and drivers are distinct columns of `table` in
// increasing order, `rates` holds one rate or one per target, and `marks` a byte per cell of the
// targets (and, when asked, one count per target). Every entry checks its call with it; the
// binding has refused what a user could get wrong, with the user's words, before.
void check_call(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, const Marks& marks);

}  // namespace gapforge::engine
