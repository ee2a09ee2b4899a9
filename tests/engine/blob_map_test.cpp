// A large blob's own copy of the cell-state map against the cell set over the table that a small
// blob uses: the same answers to every draw, ring cell and row search, the same count, and the
// same cells blanked. Rows of more than 32 cells make a row search cross the map's words.
#include "engine/fast/blob_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/common.hpp"
#include "engine/fast/cell_states.hpp"
#include "engine/patterns/blob_placer.hpp"
#include "engine/rng.hpp"
#include "test_tables.hpp"

namespace gapforge::engine::fast {
namespace {

using patterns::SetHoldings;
using patterns::TableCells;

TEST(BlobMap, AnswersAsTheCellSetOverTheTable) {
  const struct {
    std::size_t rows, cols;
  } shapes[] = {{9, 1}, {30, 5}, {12, 70}, {3, 100}};
  std::uint64_t seed = 40;
  for (const auto& shape : shapes) {
    const Matrix table = test_tables::flavored_table(shape.rows, shape.cols, ++seed, {.nan_share = 0.25});
    SeededRng rng = SeededRng::from_seed(seed);
    const std::vector<std::size_t> protected_cols = test_tables::random_protected_cols(shape.rows, shape.cols, rng);
    const CellStates states(table, protected_cols);
    const TableCells cells(table, protected_cols);
    BlobMap map(states);
    SetHoldings<TableCells> set(cells, shape.rows * shape.cols);

    std::size_t differences = 0;
    for (int step = 0; step < 3000 && set.size() < shape.rows * shape.cols; ++step) {
      const std::size_t row = rng.below_index(shape.rows);
      const std::size_t col = rng.below_index(shape.cols);
      switch (rng.below(3)) {
        case 0:
          differences += map.draw(row, col) != set.draw(row, col);
          break;
        case 1:
          differences += map.take(row, col) != set.take(row, col);
          break;
        default: {
          const std::size_t right = col + rng.below_index(shape.cols - col);
          differences += map.take_first(row, col, right) != set.take_first(row, col, right);
        }
      }
      differences += map.size() != set.size();
    }
    EXPECT_EQ(differences, 0u) << shape.rows << " x " << shape.cols;

    // The held cells that were present are blanked; nothing else changes.
    Matrix from_map = table.clone();
    map.blank_held(from_map);
    Matrix from_set = table.clone();
    const std::vector<Cell> held = std::move(set).take_set().take();
    remove(from_set, held);
    EXPECT_TRUE(test_tables::same_bits(from_map, from_set)) << shape.rows << " x " << shape.cols;
  }
}

}  // namespace
}  // namespace gapforge::engine::fast
