// The order statistics behind the fast passes and the Gaussian fits: radix selection of the k-th
// key (and how many keys lie below it), and the stable radix sort of (key, row) pairs.
#include "engine/order_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/rng.hpp"

namespace gapforge::engine {
namespace {

// A sorted copy is the model: the k-th key is sorted[k], and the number of keys below it is the
// index of its first occurrence. The shapes range from spread keys to a single repeated value.
TEST(OrderStats, RadixSelectionFindsTheKthKeyAndTheKeysBelow) {
  const struct {
    const char* name;
    std::uint64_t (*key)(SeededRng&, std::size_t);
  } shapes[] = {
      {"spread", [](SeededRng& rng, std::size_t) { return rng.next_u64(); }},
      {"few values", [](SeededRng& rng, std::size_t) { return std::uint64_t{rng.below(5)} << 40; }},
      {"one value", [](SeededRng&, std::size_t) { return std::uint64_t{42}; }},
      {"doubles in [0, 1)", [](SeededRng& rng, std::size_t) { return order_bits(rng.next_f64()); }},
      {"extremes", [](SeededRng& rng, std::size_t i) { return i % 3 == 0 ? ~std::uint64_t{0} : rng.below(3); }},
  };
  for (const auto& shape : shapes) {
    // 63, 64 and 65 sit on both sides of a power of two, and 1 is the smallest size for which a k
    // exists.
    for (const std::size_t n : {1, 2, 63, 64, 65, 1000, 100000}) {
      SeededRng rng = SeededRng::from_seed(n);
      std::vector<std::uint64_t> keys(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = shape.key(rng, i);
      std::vector<std::uint64_t> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      for (const std::size_t k : {std::size_t{0}, n / 3, n / 2, n - 1}) {
        // The same vector serves all four k. The answer depends on which keys are present, not on
        // their order.
        const Selected got = select_kth(keys, k);
        EXPECT_EQ(got.value, sorted[k]) << shape.name << " n " << n << " k " << k;
        // With duplicates this is less than k: 64 keys of 42 and k = 32 give value 42 and below 0.
        EXPECT_EQ(got.below, static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), sorted[k]) -
                                                      sorted.begin()))
            << shape.name << " n " << n << " k " << k;
      }
    }
  }
}

TEST(OrderStats, RadixSortOrdersByKeyThenRow) {
  SeededRng rng = SeededRng::from_seed(5);
  std::vector<KeyRow> items;
  for (std::uint32_t r = 0; r < 5000; ++r) {
    // About a quarter of the keys are spread over 64 bits; the rest share 50 values, roughly 75
    // rows each, so an unstable sort would show in the rows.
    const std::uint64_t key = rng.below(4) == 0 ? rng.next_u64() : rng.below(50) * 0x0123456789ABULL;
    items.push_back(KeyRow{key, r});
  }
  // Items are built in ascending row order, so a stable sort by key alone also leaves equal keys
  // ordered by row.
  std::vector<KeyRow> expected = items;
  std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.key < b.key; });
  std::vector<KeyRow> scratch;
  radix_sort(items, scratch);
  // Must hold before the loop, which indexes expected by the size of items.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].key, expected[i].key) << i;
    ASSERT_EQ(items[i].row, expected[i].row) << i;
  }
}

}  // namespace
}  // namespace gapforge::engine
