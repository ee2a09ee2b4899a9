// check_call: what every gapkit entry asks of its arguments before it reads the table.
#include "engine/column_scope.hpp"

#include <string>

namespace gapforge::engine {
namespace {

// Comparing each index only with the one before it settles order and distinctness in one pass: {1,
// 3, 3} fails at the second 3. An empty list passes.
void check_columns(std::span<const std::size_t> columns, std::size_t cols, const char* what) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] >= cols || (i > 0 && columns[i] <= columns[i - 1])) {
      fail(std::string("the ") + what + " must be distinct columns of the table, in increasing order");
    }
  }
}

}  // namespace

void check_call(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, const Marks& marks) {
  // The zero test must come first, since a remainder by zero is undefined. With 3 samples, 12 rows
  // pass and 10 fail.
  if (table.samples == 0 || table.rows % table.samples != 0) fail("the rows are not whole samples");
  check_columns(scope.targets, table.cols(), "targets");
  check_columns(scope.drivers, table.cols(), "drivers");
  const std::size_t targets = scope.targets.size();
  if (rates.per_target ? rates.values.size() != targets : rates.values.size() != 1) {
    fail("a call takes one rate, or one rate per target");
  }
  // Marks::at steps by marks.rows from target to target, so the right byte count alone is not
  // enough.
  if (marks.rows != table.rows || marks.cells.size() != table.rows * targets) {
    fail("the marks do not hold a byte per cell of the targets");
  }
  if (!marks.present.empty() && marks.present.size() != targets) fail("the marks do not count every target");
}

}  // namespace gapforge::engine
