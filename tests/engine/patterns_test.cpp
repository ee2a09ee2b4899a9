// BLOCK and BLOB: block caps and shapes pass by pass, exact block targets that avoid missing
// cells, blob sizes and draws, blob placement limits, and the stops when no placement can exist.
#include "engine/reference/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/gauss.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using reference::drop_pattern;
using reference::place_blob;
using patterns::BlobPlan;
using patterns::BlobShortfall;
using patterns::plan_blobs;

using test_tables::missing_cells;
using test_tables::newly_missing;
using test_tables::random_table;

// Records the missing cells of the table each time a pass begins, so that the cells of each
// accepted block (one per BLOCK pass) can be told apart afterwards.
class PassRecorder final : public CallContext {
 public:
  explicit PassRecorder(const Matrix& table) : table_(table) {}
  void warn(const std::string&) override {}
  void check_interrupt() override { snapshots.push_back(missing_cells(table_)); }

  // The cells each pass added, in pass order (the final state closes the last pass).
  std::vector<std::vector<Cell>> added_per_pass() const {
    std::vector<std::vector<Cell>> passes;
    auto states = snapshots;
    states.push_back(missing_cells(table_));
    for (std::size_t i = 1; i < states.size(); ++i) {
      std::vector<Cell> added;
      for (const Cell& cell : states[i]) {
        if (std::find(states[i - 1].begin(), states[i - 1].end(), cell) == states[i - 1].end()) added.push_back(cell);
      }
      if (!added.empty()) passes.push_back(added);
    }
    return passes;
  }

  std::vector<std::vector<Cell>> snapshots;

 private:
  const Matrix& table_;
};

struct Rect {
  std::size_t height = 0, width = 0;
  bool full = false;  // the cells fill their bounding box exactly
};

Rect bounding_rect(const std::vector<Cell>& cells) {
  std::size_t r0 = SIZE_MAX, r1 = 0, c0 = SIZE_MAX, c1 = 0;
  for (const Cell& cell : cells) {
    r0 = std::min(r0, cell.row), r1 = std::max(r1, cell.row);
    c0 = std::min(c0, cell.col), c1 = std::max(c1, cell.col);
  }
  Rect rect{r1 - r0 + 1, c1 - c0 + 1, false};
  rect.full = rect.height * rect.width == cells.size();
  return rect;
}

struct BlockCase {
  const char* name;
  std::size_t rows, cols;
  Block block;
  std::uint64_t target;
  double nan_share;
  std::size_t max_width, max_height;
};

TEST(Blocks, EveryAcceptedBlockIsAFullRectangleWithinTheCaps) {
  const BlockCase cases[] = {
      {"default caps on 10 x 10", 10, 10, Block{0.5, 0.5}, 40, 0.0, 5, 4},
      {"height under two rows", 30, 10, Block{0.5, 0.02}, 50, 0.0, 5, 1},
      {"caps of zero", 8, 8, Block{0.0, 0.0}, 10, 0.0, 1, 1},
      {"around missing cells", 12, 8, Block{0.5, 0.5}, 7, 0.2, 4, 5},
      {"wide caps", 20, 20, Block{1.0, 1.0}, 150, 0.05, 20, 19},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
      const Matrix before = random_table(c.rows, c.cols, seed + 100, c.nan_share);
      Matrix table = before.clone();
      const std::size_t protected_col = seed % c.cols;
      const std::vector<std::size_t> protected_cols(c.rows, protected_col);
      SeededRng rng = SeededRng::from_seed(seed);
      PassRecorder recorder(table);
      ASSERT_TRUE(drop_pattern(table, protected_cols, c.target, rng, c.block, recorder)) << c.name;
      // Exactly the target, all of it cells that were present.
      EXPECT_EQ(newly_missing(before, table).size(), c.target) << c.name;
      EXPECT_EQ(missing_cells(table).size(), missing_cells(before).size() + c.target) << c.name;
      for (const auto& block : recorder.added_per_pass()) {
        const Rect rect = bounding_rect(block);
        EXPECT_TRUE(rect.full) << c.name << ": a block with a hole held a missing cell";
        EXPECT_LE(rect.width, c.max_width) << c.name;
        EXPECT_LE(rect.height, c.max_height) << c.name;
        for (const Cell& cell : block) EXPECT_NE(cell.col, protected_col) << c.name;
      }
    }
  }
}

// Known answers: the blocks accepted pass by pass (top row, left column, height, width) on a
// 10 x 10 table with 15 % of its cells missing, column 3 protected, default caps, target 37; and
// the generator's next output afterwards, which pins the number of attempts and their draws.
TEST(Blocks, KnownBlocksPassByPass) {
  struct Placed {
    std::size_t row, col, height, width;
  };
  const Placed expected[] = {{0, 8, 2, 2}, {9, 8, 1, 1}, {4, 6, 2, 1}, {6, 8, 1, 2}, {7, 6, 1, 1}, {8, 2, 1, 1},
                             {2, 4, 1, 2}, {1, 0, 1, 1}, {5, 7, 1, 1}, {6, 1, 1, 2}, {2, 7, 1, 1}, {9, 5, 1, 2},
                             {7, 9, 1, 1}, {1, 4, 1, 1}, {8, 9, 1, 1}, {0, 1, 2, 2}, {3, 5, 1, 1}, {8, 4, 1, 2},
                             {0, 7, 1, 1}, {3, 0, 1, 2}, {5, 4, 2, 1}, {5, 8, 1, 2}};
  const Matrix before = random_table(10, 10, 0, 0.15);
  Matrix table = before.clone();
  const std::vector<std::size_t> protected_cols(10, 3);
  SeededRng rng = SeededRng::from_seed(0);
  PassRecorder recorder(table);
  ASSERT_TRUE(drop_pattern(table, protected_cols, 37, rng, Block{0.5, 0.5}, recorder));
  const auto passes = recorder.added_per_pass();
  ASSERT_EQ(passes.size(), std::size(expected));
  for (std::size_t i = 0; i < passes.size(); ++i) {
    std::vector<Cell> cells;
    for (std::size_t r = 0; r < expected[i].height; ++r) {
      for (std::size_t c = 0; c < expected[i].width; ++c) cells.push_back(Cell{expected[i].row + r, expected[i].col + c});
    }
    EXPECT_EQ(passes[i], cells) << "pass " << i;
  }
  EXPECT_EQ(rng.next_u64(), 7880727038133379367u);
}

TEST(Blocks, NoAcceptableBlockLeftStopsAsUnreachable) {
  const double nan = std::nan("");
  // Column 1 protected; three free cells in all.
  Matrix table = test_tables::table_of({{nan, 1, 2, nan}, {nan, 1, nan, nan}, {3, 1, nan, nan}, {nan, 1, nan, 4}, {nan, 1, nan, nan}});
  const std::vector<std::size_t> protected_cols(5, 1);
  SeededRng rng = SeededRng::from_seed(3);
  RecordingContext ctx;
  const DropResult result = drop_pattern(table, protected_cols, 8, rng, Block{}, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::Unreachable);
  EXPECT_NE(result.error().text.find("(3 of 8 cells removed)"), std::string::npos) << result.error().text;
  for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(table(r, 1), 1.0);
}

TEST(Blobs, OneBlobHoldsTheWholeTarget) {
  const Matrix before = random_table(50, 6, 4);
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    Matrix table = before.clone();
    SeededRng rng = SeededRng::from_seed(seed);
    SeededRng copy = rng;
    const std::size_t shape[] = {50, 6};
    const auto protected_cols = fix(shape, copy, Blob{1});
    SeededRng expected = copy;
    rng = copy;
    RecordingContext ctx;
    ASSERT_TRUE(drop_pattern(table, protected_cols, 90, rng, Blob{1}, ctx));
    // The cells of one blob are distinct and were present, so exactly the target goes missing.
    const auto blanked = newly_missing(before, table);
    EXPECT_EQ(blanked.size(), 90u);
    for (const Cell& cell : blanked) EXPECT_NE(cell.col, protected_cols[cell.row]);
    // Main draws of the one pass: centre column, centre row, seed (the last blob draws no size).
    expected.range_index(0, 5);
    expected.range_index(0, 49);
    expected.next_u64();
    EXPECT_EQ(rng, expected);
  }
}

TEST(Blobs, SizesAreDrawnInBlobOrderAndTheLastTakesTheRest) {
  const Matrix before = random_table(40, 5, 5);
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    Matrix table = before.clone();
    const std::vector<std::size_t> protected_cols(40, 2);
    SeededRng rng = SeededRng::from_seed(seed);
    SeededRng expected = rng;
    RecordingContext ctx;
    ASSERT_TRUE(drop_pattern(table, protected_cols, 30, rng, Blob{3}, ctx));
    std::uint64_t rem = 30, listed = 0;
    for (int j = 0; j < 3; ++j) {
      expected.range_index(0, 4);
      expected.range_index(0, 39);
      const std::uint64_t size = j == 2 ? rem : expected.range_index(0, std::max<std::uint64_t>(1, rem));
      rem = rem > size ? rem - size : 0;
      listed += size;
      expected.next_u64();
    }
    EXPECT_EQ(rng, expected) << "one pass; the main generator draws nothing during placement";
    EXPECT_GE(listed, 30u);
    // Blobs may overlap each other, so at most the listed count goes missing.
    const auto blanked = newly_missing(before, table);
    EXPECT_LE(blanked.size(), listed);
    EXPECT_GT(blanked.size(), 0u);
    for (const Cell& cell : blanked) EXPECT_NE(cell.col, 2u);
  }
}

TEST(Blobs, BlobsAfterTheNeedIsMetStillTakeZeroOrOneCell) {
  // Need 1 over four blobs: once the rest is 0, the middle blobs draw their size from 0..1 and
  // the last takes 0, so the tally can pass the target.
  const Matrix before = random_table(200, 10, 6);
  std::size_t most = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Matrix table = before.clone();
    const std::vector<std::size_t> protected_cols(200, 9);
    SeededRng rng = SeededRng::from_seed(seed);
    RecordingContext ctx;
    ASSERT_TRUE(drop_pattern(table, protected_cols, 1, rng, Blob{4}, ctx));
    const std::size_t blanked = newly_missing(before, table).size();
    EXPECT_LE(blanked, 3u);
    most = std::max(most, blanked);
  }
  EXPECT_GT(most, 1u);
}

TEST(PlaceBlob, FirstCellIsTheFirstDrawColumnFirst) {
  // Column Gaussian (centre col, 0.05 x cols), then row Gaussian (centre row, 0.25 x rows), each
  // truncated toward zero and capped at the last index.
  const Matrix table = random_table(80, 40, 7);
  const std::vector<std::size_t> protected_cols(80, 0);
  std::size_t checked = 0;
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    SeededRng rng = SeededRng::from_seed(seed);
    const double col = Gauss{30.0, 2.0}.sample(rng);
    const double row = Gauss{70.0, 20.0}.sample(rng);
    const Cell expected{std::min<std::size_t>(saturating_count(row), 79), std::min<std::size_t>(saturating_count(col), 39)};
    if (expected.col == 0) continue;  // protected: the blob would draw again
    const auto cells = place_blob(table, protected_cols, Cell{70, 30}, 1, seed);
    ASSERT_TRUE(cells);
    EXPECT_EQ(*cells, std::vector<Cell>{expected}) << "seed " << seed;
    ++checked;
  }
  EXPECT_GT(checked, 20u);
}

TEST(PlaceBlob, CellsAreDistinctUnprotectedAndReproducible) {
  const Matrix table = random_table(30, 7, 6, 0.1);
  const std::vector<std::size_t> protected_cols(30, 3);
  for (const std::uint64_t size : {0u, 1u, 17u, 150u}) {
    const auto cells = place_blob(table, protected_cols, Cell{12, 2}, size, 99);
    ASSERT_TRUE(cells) << size;
    EXPECT_EQ(cells->size(), size);
    std::set<std::pair<std::size_t, std::size_t>> distinct;
    for (const Cell& cell : *cells) {
      EXPECT_NE(cell.col, 3u);
      EXPECT_LT(cell.row, 30u);
      EXPECT_LT(cell.col, 7u);
      distinct.insert({cell.row, cell.col});
    }
    EXPECT_EQ(distinct.size(), size);
    EXPECT_EQ(*cells, *place_blob(table, protected_cols, Cell{12, 2}, size, 99));
  }
  // 150 of 180 unprotected cells: the neighbourhood search also takes missing cells.
}

TEST(PlaceBlob, SearchRingsReachMissingCellsNearADrawnOne) {
  // One row of values and everything else missing: draws can only land on row 0's cells, and once
  // those are held the rings (up to cols - 1 = 2 rows away) take rows 1 and 2.
  Matrix table(40, 3);
  for (std::size_t i = 0; i < table.size(); ++i) table.data()[i] = std::nan("");
  table(0, 0) = table(0, 2) = 1.0;
  const std::vector<std::size_t> protected_cols(40, 1);
  const auto cells = place_blob(table, protected_cols, Cell{0, 1}, 6, 5);
  ASSERT_TRUE(cells);
  std::set<std::pair<std::size_t, std::size_t>> got;
  for (const Cell& cell : *cells) got.insert({cell.row, cell.col});
  EXPECT_EQ(got, (std::set<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 2}}));
}

TEST(PlaceBlob, RingsVisitTopRowThenLeftBeforeRight) {
  // Only (2, 1) can be drawn (everything else is missing or in protected column 3). Each further
  // draw of it takes the next cell of the ring around it: row 1 left to right, then row 2's
  // leftmost before its rightmost.
  Matrix table(5, 4);
  for (std::size_t i = 0; i < table.size(); ++i) table.data()[i] = std::nan("");
  table(2, 1) = 1.0;
  const std::vector<std::size_t> protected_cols(5, 3);
  // A blob of n cells holds the first n cells of that order, whatever its draws.
  const std::vector<Cell> order{{2, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 2}};
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    for (std::size_t n = 1; n <= order.size(); ++n) {
      auto cells = place_blob(table, protected_cols, Cell{2, 1}, n, seed);
      ASSERT_TRUE(cells);
      std::vector<Cell> expected(order.begin(), order.begin() + n);
      const auto row_major = [](const Cell& a, const Cell& b) { return std::pair(a.row, a.col) < std::pair(b.row, b.col); };
      std::sort(cells->begin(), cells->end(), row_major);
      std::sort(expected.begin(), expected.end(), row_major);
      EXPECT_EQ(*cells, expected) << "seed " << seed << ", " << n << " cells";
    }
  }
}

TEST(PlaceBlob, BlobsThatCanNeverFinish) {
  const double nan = std::nan("");
  Matrix all_missing(20, 4);
  for (std::size_t i = 0; i < all_missing.size(); ++i) all_missing.data()[i] = nan;
  // Values only in rows 0..9 of a tall table: the rings reach at most one row beyond them.
  Matrix tall(1000, 2);
  for (std::size_t r = 0; r < 1000; ++r) tall(r, 0) = tall(r, 1) = r < 10 ? 1.0 : nan;
  const Matrix small = random_table(5, 3, 1);
  using Why = BlobShortfall::Why;
  const struct {
    const char* name;
    const Matrix* table;
    std::uint64_t size;
    Why why;
    std::uint64_t placed;
  } cases[] = {
      {"more cells than unprotected ones", &small, 11, Why::TooLarge, 0},
      {"nothing drawable", &all_missing, 1, Why::Stalled, 0},
      {"rings cannot reach the rest", &tall, 12, Why::Stalled, 11},
  };
  for (const auto& c : cases) {
    const std::vector<std::size_t> protected_cols(c.table->rows(), 0);
    const auto placed = place_blob(*c.table, protected_cols, Cell{3, 1}, c.size, 7);
    ASSERT_FALSE(placed) << c.name;
    EXPECT_EQ(placed.error().why, c.why) << c.name;
    EXPECT_EQ(placed.error().placed, c.placed) << c.name;
  }
  const std::vector<std::size_t> protected_cols(1000, 0);
  EXPECT_TRUE(place_blob(tall, protected_cols, Cell{3, 1}, 11, 7));  // rows 0..10 of column 1
  EXPECT_TRUE(place_blob(small, std::vector<std::size_t>(5, 0), Cell{3, 1}, 10, 7));
}

TEST(Blobs, UnplaceableBlobStopsAsUnreachable) {
  Matrix table(20, 4);
  for (std::size_t i = 0; i < table.size(); ++i) table.data()[i] = std::nan("");
  const std::vector<std::size_t> protected_cols(20, 0);
  SeededRng rng = SeededRng::from_seed(1);
  SeededRng copy = rng;
  const std::size_t centre_col = copy.range_index(0, 3), centre_row = copy.range_index(0, 19);
  const std::uint64_t first_size = copy.range_index(0, 5);
  ASSERT_GT(first_size, 0u) << "pick a seed whose first blob asks for cells";
  RecordingContext ctx;
  const DropResult result = drop_pattern(table, protected_cols, 5, rng, Blob{2}, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::Unreachable);
  EXPECT_EQ(result.error().text,
            "The missing rate cannot be reached: blob 1 of 2 (centred on row " + std::to_string(centre_row) +
                ", column " + std::to_string(centre_col) + ") placed 0 of its " + std::to_string(first_size) +
                " cells, then 1048576 draws in a row near its centre found no cell it may take (0 of 5 cells removed).");
}

// Throws from the given call of check_interrupt on, as Ctrl-C would.
class InterruptAfter final : public CallContext {
 public:
  explicit InterruptAfter(int calls) : left_(calls) {}
  void warn(const std::string&) override {}
  void check_interrupt() override {
    if (--left_ <= 0) throw std::runtime_error("interrupted");
  }

 private:
  int left_;
};

TEST(Blobs, InterruptionStopsALongPlacement) {
  // Column 0 of 2000 x 5 is missing: a blob centred there needs a 4-deviation draw for each cell
  // (about 31,000 draws), several seconds for its hundreds of cells. Stopped at the third poll.
  Matrix table = random_table(2000, 5, 3);
  for (std::size_t r = 0; r < 2000; ++r) table(r, 0) = std::nan("");
  const std::vector<std::size_t> protected_cols(2000, 4);
  for (const std::uint32_t blobs : {1u, 3u}) {
    std::uint64_t seed = 0;
    for (;; ++seed) {
      SeededRng probe = SeededRng::from_seed(seed);
      const auto plans = plan_blobs(blobs, 1000, 2000, 5, probe);
      if (std::all_of(plans.begin(), plans.end(), [](const BlobPlan& p) { return p.centre.col == 0 && p.size >= 200; }) ||
          (blobs > 1 && plans[0].size < 5 && plans[0].centre.col > 0 && plans[1].centre.col == 0 && plans[1].size >= 200)) {
        break;
      }
    }
    SeededRng rng = SeededRng::from_seed(seed);
    InterruptAfter ctx(3);
    Matrix copy = table.clone();
    EXPECT_THROW((void)drop_pattern(copy, protected_cols, 1000, rng, Blob{blobs}, ctx), std::runtime_error) << blobs;
    EXPECT_TRUE(test_tables::same_bits(copy, table)) << "nothing is blanked";
  }
}

TEST(Blobs, OneBlobOfAFifthOfATallTable) {
  // 200000 x 20: one blob of 800000 cells, spread over rows by a wide Gaussian and over columns
  // by a narrow one, so that the ring searches do most of the work near the centre.
  const Matrix before = random_table(200000, 20, 12);
  Matrix table = before.clone();
  SeededRng rng = SeededRng::from_seed(13);
  const std::size_t shape[] = {200000, 20};
  const auto protected_cols = fix(shape, rng, Blob{1});
  RecordingContext ctx;
  ASSERT_TRUE(drop_pattern(table, protected_cols, 800000, rng, Blob{1}, ctx));
  EXPECT_EQ(newly_missing(before, table).size(), 800000u);
}

}  // namespace
}  // namespace gapforge::engine
