// The fast BLOCK and BLOB passes against the literal ones: every block_size shape and blob count,
// tables with missing cells already, narrow and tall tables, second calls on the same generator and
// targets that cannot be met; blanked tables, generator states and errors must agree bit for bit.
// Also the missing-cell map against a literal scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/fast/blob_draws.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/missing_map.hpp"
#include "engine/reference/patterns.hpp"
#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::random_table;
using test_tables::same_bits;

struct Outcome {
  Matrix table;
  SeededRng rng;
  std::string result;  // "ok" or the error of the call that failed
};

using Drop = DropResult (*)(Matrix&, const Mode&, double, double, SeededRng&, CallContext&);

// `calls` calls on one generator, as one object would make them; stops at the first error.
Outcome observe(Drop drop, const Matrix& before, const Mode& mode, double share, double rate,
                std::uint64_t seed, int calls) {
  Outcome out{before.clone(), SeededRng::from_seed(seed), "ok"};
  RecordingContext ctx;
  for (int call = 0; call < calls && out.result == "ok"; ++call) {
    const DropResult result = drop(out.table, mode, share, rate, out.rng, ctx);
    if (!result) out.result = std::to_string(static_cast<int>(result.error().kind)) + ": " + result.error().text;
  }
  return out;
}

// Returns the reference's result.
std::string expect_same(const Matrix& before, const Mode& mode, double rate, std::uint64_t seed, int calls = 2,
                        double share = 0.8) {
  const Outcome expected = observe(&reference::drop_mnar, before, mode, share, rate, seed, calls);
  const Outcome actual = observe(&fast::drop_mnar, before, mode, share, rate, seed, calls);
  const std::string what = std::string(mode_name(mode)) + " " + std::to_string(before.rows()) + " x " +
                           std::to_string(before.cols()) + " rate " + std::to_string(rate) + " seed " +
                           std::to_string(seed);
  EXPECT_EQ(actual.result, expected.result) << what;
  EXPECT_TRUE(actual.rng == expected.rng) << what << ": the generators differ afterwards";
  EXPECT_TRUE(same_bits(actual.table, expected.table)) << what << ": the tables differ";
  return expected.result;
}

const Block kBlockShapes[] = {Block{0.5, 0.5}, Block{0.1, 0.1}, Block{1.0, 1.0}, Block{0.02, 0.9}};

struct Shape {
  std::size_t rows, cols;
};
const Shape kShapes[] = {{10, 10}, {1, 6}, {2, 2}, {40, 3}, {200, 2}, {600, 4}, {5, 40}, {130, 7}};

TEST(FastPatterns, BlocksOfEveryShapeMatchTheLiteralPass) {
  std::uint64_t seed = 0;
  for (const Block& block : kBlockShapes) {
    for (const Shape& shape : kShapes) {
      for (const double nan_share : {0.0, 0.1, 0.5}) {
        const Matrix before = random_table(shape.rows, shape.cols, 700 + seed, nan_share);
        for (const double rate : {0.05, 0.3}) expect_same(before, block, rate, ++seed);
      }
    }
  }
}

TEST(FastPatterns, BlocksThatRunOutOfRoomStopTheSameWay) {
  // Rates far beyond the cells left (a share of 5 lifts the rate cap), tables mostly missing.
  std::uint64_t seed = 50;
  int stopped = 0;
  for (const Block& block : kBlockShapes) {
    for (const Shape& shape : {Shape{12, 5}, Shape{60, 3}, Shape{4, 9}}) {
      const Matrix before = random_table(shape.rows, shape.cols, seed, 0.6);
      stopped += expect_same(before, block, 0.9, ++seed, 2, 5.0) != "ok";
    }
  }
  EXPECT_EQ(stopped, 12);
}

TEST(FastPatterns, BlobsMatchTheLiteralPass) {
  std::uint64_t seed = 100;
  for (const std::uint32_t blobs : {1u, 3u, 20u}) {
    for (const Shape& shape : kShapes) {
      for (const double nan_share : {0.0, 0.3}) {
        const Matrix before = random_table(shape.rows, shape.cols, 900 + seed, nan_share);
        expect_same(before, Blob{blobs}, 0.3, ++seed);
      }
    }
  }
}

TEST(FastPatterns, LargeBlobsDrawnInBatchesMatchTheLiteralPass) {
  // Blobs of tens of thousands of cells: placed one at a time in a copy of the cell-state map,
  // their draws made ahead on the pool.
  const Matrix before = random_table(60000, 6, 77, 0.1);
  for (const std::uint32_t blobs : {1u, 2u}) expect_same(before, Blob{blobs}, 0.4, 10 + blobs, 1);
}

TEST(FastPatterns, LargeBlobsOnALargeTableMatchTheLiteralPass) {
  // Blobs that hold little of the table read it directly rather than through a map of it.
  const Matrix before = random_table(200000, 10, 78, 0.1);
  expect_same(before, Blob{1}, 0.01, 31, 1);
}

TEST(BlobDraws, BatchesFollowTheStreamWhoeverMakesThem) {
  // A helper thread makes batches ahead; with a wrong plan of words per draw every batch it makes
  // starts at the wrong word, and the placing thread must notice and draw the rest in order.
  const patterns::BlobSampler sampler(1000, 7, Cell{500, 3});
  for (const std::uint64_t planned : {8u, 7u}) {
    fast::BlobDraws draws(sampler, 5, 64, planned);
    std::thread helper([&] { draws.help([] { return false; }); });
    SeededRng rng = SeededRng::from_seed(5);
    for (std::uint64_t k = 0; k < 50; ++k) {
      const std::span<const Cell> batch = draws.batch(k);
      ASSERT_EQ(batch.size(), 64u);
      for (const Cell& cell : batch) {
        const Cell expected = sampler.draw(rng);
        ASSERT_TRUE(cell.row == expected.row && cell.col == expected.col) << "plan " << planned << ", batch " << k;
      }
    }
    draws.stop();
    helper.join();
  }
}

TEST(FastPatterns, OrdinaryBlobsNeverTripTheBound) {
  // One blob holding a fifth of 1,000,000 x 20: placed in full.
  {
    Matrix table = Matrix::zeros(1000000, 20);
    SeededRng rng = SeededRng::from_seed(8);
    RecordingContext ctx;
    ASSERT_TRUE(fast::drop_mnar(table, Blob{1}, 0.8, 0.2, rng, ctx));
    EXPECT_EQ(std::count_if(table.data(), table.data() + table.size(), [](double v) { return std::isnan(v); }), 4000000);
  }
}

TEST(FastPatterns, BlobsOnAFiveByTwoTableArePlacedWhereverTheyCanBe) {
  // 5 x 2 with every other row protecting column 0: whatever the centre, the five cells outside
  // the protected ones can all be reached by draws and rings.
  const Matrix small = random_table(5, 2, 6);
  const std::vector<std::size_t> protected_cols = {0, 1, 0, 1, 0};
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t size = 1; size <= 5; ++size) {
          EXPECT_TRUE(reference::place_blob(small, protected_cols, Cell{r, c}, size, seed)) << r << ", " << c << ": " << size;
        }
      }
    }
  }
}

TEST(FastPatterns, SeekingTheGeneratorLandsWhereDrawingDoes) {
  for (const std::uint64_t word : {0u, 1u, 63u, 64u, 65u, 1000u, 262144u}) {
    SeededRng drawn = SeededRng::from_seed(21);
    for (std::uint64_t i = 0; i < word; ++i) drawn.next_u32();
    SeededRng sought = SeededRng::from_seed(21);
    sought.seek(word);
    EXPECT_EQ(drawn.words_drawn(), word);
    EXPECT_EQ(sought.words_drawn(), word);
    // Equal as objects too (a buffer's end included), as the differential tests compare them.
    if (word > 0) {
      EXPECT_TRUE(sought == drawn) << word;
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(sought.next_u32(), drawn.next_u32()) << word << " + " << i;
  }
}

TEST(FastPatterns, UnplaceableBlobsStopTheSameWay) {
  // The first column missing on narrow tables: blobs centred there place nothing.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    Matrix before = random_table(100, 4, seed);
    for (std::size_t r = 0; r < 100; ++r) before(r, 0) = std::nan("");
    const std::string result = expect_same(before, Blob{3}, 0.2, seed, 1);
    if (seed == 6 || seed == 7) {
      EXPECT_NE(result.find("draws in a row near its centre"), std::string::npos) << result;
    }
  }
}

TEST(MissingMap, AnswersLikeAScanOfTheCells) {
  for (const std::size_t rows : {1u, 63u, 64u, 65u, 4097u, 300000u}) {
    Matrix table = random_table(rows, 3, rows, 0.0);
    SeededRng rng = SeededRng::from_seed(rows);
    // A few scattered missing cells, so that most rectangles are clean.
    for (int i = 0; i < 6; ++i) table(rng.below_index(rows), rng.below_index(3)) = std::nan("");
    fast::MissingMap map(table, 1);
    std::uint64_t free_cells = 0;
    for (std::size_t r = 0; r < rows; ++r) free_cells += !std::isnan(table(r, 0)) + !std::isnan(table(r, 2));
    EXPECT_EQ(map.free_cells(), free_cells) << rows;
    for (int i = 0; i < 400; ++i) {
      const std::size_t r0 = rng.below_index(rows), c0 = rng.below_index(3);
      const std::size_t h = 1 + rng.below_index(rows - r0), w = 1 + rng.below_index(3 - c0);
      bool scanned = false;
      for (std::size_t r = r0; r < r0 + h; ++r) {
        for (std::size_t c = c0; c < c0 + w; ++c) scanned |= std::isnan(table(r, c));
      }
      ASSERT_EQ(map.any(r0, c0, h, w), scanned) << rows << ": rows " << r0 << "+" << h << ", cols " << c0 << "+" << w;
      if (!scanned && i % 8 == 0 && c0 + w <= 1) {  // record a clean block missing, as BLOCK does
        map.set(r0, c0, h, w);
        for (std::size_t r = r0; r < r0 + h; ++r) {
          for (std::size_t c = c0; c < c0 + w; ++c) table(r, c) = std::nan("");
        }
      }
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
