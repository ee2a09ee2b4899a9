// gather_columns and scatter_columns: a round trip in any column order, on tables tall enough to
// be split over the pool, and columns out of range refused.
#include <gtest/gtest.h>

#include <vector>

#include "engine/column_subset.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

TEST(ColumnSubset, GatherThenScatterRestoresTheListedColumns) {
  // With 0 rows both loops are skipped, so that size only checks that the gathered part still has
  // 3 columns and that neither call fails.
  for (const std::size_t rows : {std::size_t{0}, std::size_t{7}, std::size_t{40000}}) {
    const Matrix table = test_tables::random_table(rows, 5, 3, 0.1);
    const std::vector<std::size_t> columns = {4, 1, 2};
    Matrix part = gather_columns(table, columns);
    ASSERT_EQ(part.cols(), 3u);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t j = 0; j < 3; ++j) {
        // One-cell tables let same_bits compare the cells; EXPECT_EQ would fail on a correctly
        // copied NaN, since a NaN never equals itself.
        ASSERT_TRUE(test_tables::same_bits(test_tables::table_of({{part(r, j)}}),
                                           test_tables::table_of({{table(r, columns[j])}})));
      }
    }
    // Running numbers give part(r, j) the value r * 3 + j. Column 4 is listed first and column 2
    // third, so row 2 of the target must hold 6 and 8 there.
    for (std::size_t i = 0; i < part.size(); ++i) part.data()[i] = static_cast<double>(i);
    Matrix target = table.clone();
    scatter_columns(part, columns, target);
    for (std::size_t r = 0; r < rows; ++r) {
      EXPECT_EQ(target(r, 4), static_cast<double>(r * 3));
      EXPECT_EQ(target(r, 2), static_cast<double>(r * 3 + 2));
      // Columns 0 and 3 are not in the list, so scattering must leave their bits as they were.
      EXPECT_TRUE(test_tables::same_bits(test_tables::table_of({{target(r, 0), target(r, 3)}}),
                                         test_tables::table_of({{table(r, 0), table(r, 3)}})));
    }
  }
}

TEST(ColumnSubset, ColumnsOutOfRangeAreInternalFailures) {
  const Matrix table = test_tables::random_table(3, 2, 1);
  // The table has columns 0 and 1, so 2 is the first index out of range.
  const std::vector<std::size_t> columns = {2};
  EXPECT_THROW((void)gather_columns(table, columns), InternalFailure);
  Matrix target = table.clone();
  // The 3 x 1 part fits both the table's rows and the one-entry list, leaving the column index as
  // the only reason to refuse.
  EXPECT_THROW(scatter_columns(Matrix(3, 1), columns, target), InternalFailure);
}

}  // namespace
}  // namespace gapforge::engine
