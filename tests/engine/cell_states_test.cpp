// The two-bit map of a table's cells against the table itself: every cell's state, on shapes whose
// cells straddle the map's words and whose rows are read in several pieces and tasks.
#include "engine/fast/cell_states.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/rng.hpp"
#include "test_tables.hpp"

namespace gapforge::engine::fast {
namespace {

TEST(CellStates, EveryCellReadsAsTheTableAndTheProtectedColumnsSay) {
  // 37 x 7 and 65 x 3: cells straddle words and the last word is partial; 70,000 x 3: many
  // pieces of 64 rows, split over the pool's tasks; one column: every cell protected.
  const struct {
    std::size_t rows, cols;
  } shapes[] = {{1, 1}, {1, 5}, {37, 7}, {65, 3}, {40, 1}, {70000, 3}};
  std::uint64_t seed = 0;
  for (const auto& shape : shapes) {
    const Matrix table = test_tables::flavored_table(shape.rows, shape.cols, ++seed, {.nan_share = 0.3});
    SeededRng rng = SeededRng::from_seed(seed);
    const std::vector<std::size_t> protected_cols = test_tables::random_protected_cols(shape.rows, shape.cols, rng);
    const CellStates states(table, protected_cols);
    ASSERT_EQ(states.rows(), shape.rows);
    ASSERT_EQ(states.cols(), shape.cols);
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < shape.rows; ++r) {
      for (std::size_t c = 0; c < shape.cols; ++c) {
        const bool guarded = protected_cols[r] == c;
        wrong += states.is_protected(r, c) != guarded;
        wrong += states.protected_or_missing(r, c) != (guarded || std::isnan(table(r, c)));
      }
    }
    EXPECT_EQ(wrong, 0u) << shape.rows << " x " << shape.cols;
    // Nothing is set past the last cell.
    const std::size_t cells = shape.rows * shape.cols;
    if (cells % 32 != 0) {
      EXPECT_EQ(states.words().back() >> (2 * (cells % 32)), 0u) << shape.rows << " x " << shape.cols;
    }
  }
}

}  // namespace
}  // namespace gapforge::engine::fast
