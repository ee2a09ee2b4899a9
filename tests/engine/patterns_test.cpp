// BLOCK and BLOB: block caps and shapes pass by pass, exact block targets that avoid missing
// cells, blob sizes and draws, blob placement limits, and the stops when no placement can exist.
#include "engine/reference/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/gauss.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using reference::drop_pattern;
using reference::place_blob;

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

// The attempt rules written out once more, plainly: per pass the caps are recomputed; an attempt
// draws c0, r0, w, h; a block larger than the need is redrawn with the caps unchanged; one over
// the protected column or a missing cell lowers both caps; otherwise it is blanked.
void replay_blocks(Matrix& table, const std::vector<std::size_t>& protected_cols, std::uint64_t target,
                   SeededRng& rng, const Block& block) {
  const std::size_t rows = table.rows(), cols = table.cols();
  for (std::uint64_t tally = 0; tally < target;) {
    std::uint64_t wcap = saturating_count(block.max_width * cols);
    std::uint64_t hcap = saturating_count(block.max_height * rows);
    hcap = hcap == 0 ? 0 : hcap - 1;
    for (;;) {
      const std::size_t c0 = rng.range_index(0, cols - 1), r0 = rng.range_index(0, rows - 1);
      const std::size_t w = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(cols - c0, wcap)));
      const std::size_t h = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows - r0, hcap)));
      if (h * w > target - tally) continue;
      bool bad = false;
      for (std::size_t r = r0; r < r0 + h; ++r) {
        for (std::size_t c = c0; c < c0 + w; ++c) bad |= std::isnan(table(r, c)) || protected_cols[r] == c;
      }
      if (bad) {
        wcap = wcap == 0 ? 0 : wcap - 1;
        hcap = hcap == 0 ? 0 : hcap - 1;
        continue;
      }
      for (std::size_t r = r0; r < r0 + h; ++r) {
        for (std::size_t c = c0; c < c0 + w; ++c) table(r, c) = missing_value();
      }
      tally += h * w;
      break;
    }
  }
}

TEST(Blocks, AttemptsFollowTheDrawRules) {
  const struct {
    std::size_t rows, cols;
    Block block;
    std::uint64_t target;
  } cases[] = {{10, 10, Block{0.5, 0.5}, 37}, {30, 6, Block{0.9, 0.3}, 60}, {7, 25, Block{0.2, 1.0}, 90}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      const Matrix before = random_table(c.rows, c.cols, seed, 0.15);
      const std::vector<std::size_t> protected_cols(c.rows, (seed * 3) % c.cols);
      Matrix table = before.clone(), expected_table = before.clone();
      SeededRng rng = SeededRng::from_seed(seed), expected_rng = rng;
      RecordingContext ctx;
      ASSERT_TRUE(drop_pattern(table, protected_cols, c.target, rng, c.block, ctx));
      replay_blocks(expected_table, protected_cols, c.target, expected_rng, c.block);
      EXPECT_TRUE(test_tables::same_bits(table, expected_table)) << c.rows << "x" << c.cols << " seed " << seed;
      EXPECT_EQ(rng, expected_rng) << c.rows << "x" << c.cols << " seed " << seed;
    }
  }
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
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    const auto cells = place_blob(table, protected_cols, Cell{2, 1}, 5, seed);
    ASSERT_TRUE(cells);
    EXPECT_EQ(*cells, (std::vector<Cell>{{2, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}})) << "seed " << seed;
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
  const struct {
    const char* name;
    const Matrix* table;
    std::uint64_t size;
  } cases[] = {
      {"more cells than unprotected ones", &small, 11},
      {"nothing drawable", &all_missing, 1},
      {"rings cannot reach the rest", &tall, 12},
  };
  for (const auto& c : cases) {
    const std::vector<std::size_t> protected_cols(c.table->rows(), 0);
    EXPECT_FALSE(place_blob(*c.table, protected_cols, Cell{3, 1}, c.size, 7)) << c.name;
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
  RecordingContext ctx;
  const DropResult result = drop_pattern(table, protected_cols, 5, rng, Blob{2}, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Errors::Kind::Unreachable);
  EXPECT_EQ(drop_pattern(table, protected_cols, 5, rng, Blob{0}, ctx).error().kind, Errors::Kind::Message);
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
