// Orderings of one column's candidates for the fast engine: the total order as unsigned bits, a
// stable LSD radix sort of (key, row) items (six counting passes of 11 bits, O(n)), and the
// threshold of the k smallest keys by radix selection (O(n)), which is all MAX and MIN need.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/common.hpp"

namespace gapforge::engine {

// IEEE totalOrder as an unsigned key (total_order_key with the sign bit flipped), so that radix
// digits and unsigned comparisons see the same order: -NaN < -inf < ... < -0 < +0 < ... < +NaN.
inline std::uint64_t order_bits(double x) noexcept {
  return static_cast<std::uint64_t>(total_order_key(x)) ^ (std::uint64_t{1} << 63);
}

// The double whose order_bits are `bits` (order_bits is a bijection).
inline double from_order_bits(std::uint64_t bits) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(
      total_order_key(std::bit_cast<double>(bits ^ (std::uint64_t{1} << 63)))));
}

// A candidate: its sort key and its table row. Rows fit 32 bits; the engine falls back to the
// reference passes for taller tables.
struct KeyRow {
  std::uint64_t key;
  std::uint32_t row;
};

// Sorts by key, stably: items handed over in ascending row order come out ordered by (key, row),
// which is the selection rule's tie break. `scratch` is resized and used as the second buffer.
inline void radix_sort(std::vector<KeyRow>& items, std::vector<KeyRow>& scratch) {
  constexpr int kDigitBits = 11;
  constexpr int kPasses = 6;  // 6 x 11 >= 64
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr std::uint64_t kMask = kBuckets - 1;
  const std::size_t n = items.size();
  if (n < 2) return;
  // All six histograms in one read of the data; a digit that every key shares skips its pass.
  std::vector<std::array<std::uint32_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const KeyRow& item : items) {
    for (int p = 0; p < kPasses; ++p) ++counts[p][(item.key >> (p * kDigitBits)) & kMask];
  }
  scratch.resize(n);
  KeyRow* src = items.data();
  KeyRow* dst = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    const int shift = p * kDigitBits;
    auto& count = counts[p];
    if (count[(src[0].key >> shift) & kMask] == n) continue;
    std::uint32_t offset = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) offset += std::exchange(count[b], offset);
    for (std::size_t i = 0; i < n; ++i) dst[count[(src[i].key >> shift) & kMask]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data()) items.swap(scratch);
}

// The k-th smallest of `keys` (0-based) and how many keys are below it. MSD radix selection: a
// histogram of the 16 bits below the prefix that all keys share, then only the keys of the bucket
// that holds rank k are looked at again (recursively while that bucket stays large). O(n)
// expected; `keys` is left as it was.
struct Selected {
  std::uint64_t value;
  std::size_t below;
};

// `lowest` and `highest`, when the caller knows them, spare the first read of the keys.
inline Selected select_kth(std::span<const std::uint64_t> keys, std::size_t k,
                           std::uint64_t lowest = ~std::uint64_t{0}, std::uint64_t highest = 0) {
  constexpr int kWindowBits = 16;
  std::vector<std::uint64_t> subset;  // the keys still in play once the first window is read
  std::size_t below = 0;
  std::span<const std::uint64_t> in_play = keys;
  std::vector<std::uint32_t> counts;
  for (bool known = lowest <= highest;; known = false) {
    std::uint64_t lo = lowest, hi = highest;
    if (!known) {
      lo = ~std::uint64_t{0};
      hi = 0;
      for (const std::uint64_t key : in_play) {
        lo = std::min(lo, key);
        hi = std::max(hi, key);
      }
    }
    if (lo == hi) return Selected{lo, below};
    if (in_play.size() <= 64) {
      std::vector<std::uint64_t> rest(in_play.begin(), in_play.end());
      std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k), rest.end());
      const std::uint64_t value = rest[k];
      for (const std::uint64_t key : in_play) below += key < value;
      return Selected{value, below};
    }
    const int top = 63 - std::countl_zero(lo ^ hi);  // highest bit in which keys differ
    const int shift = std::max(0, top + 1 - kWindowBits);
    const std::uint64_t base = lo >> shift;
    counts.assign((hi >> shift) - base + 1, 0);
    for (const std::uint64_t key : in_play) ++counts[(key >> shift) - base];
    std::size_t bucket = 0;
    while (k >= counts[bucket]) k -= counts[bucket++];
    std::vector<std::uint64_t> next;
    next.reserve(counts[bucket]);
    for (const std::uint64_t key : in_play) {
      const std::uint64_t b = (key >> shift) - base;
      below += b < bucket;
      if (b == bucket) next.push_back(key);
    }
    subset = std::move(next);
    in_play = subset;
  }
}

// Where the k smallest of `keys` end (0 < k < keys.size()): every key below `threshold` is among
// them, and so are the first `equal_taken` keys equal to it in the original order.
struct Threshold {
  std::uint64_t threshold;
  std::size_t equal_taken;
};

inline Threshold smallest_threshold(std::span<const std::uint64_t> keys, std::size_t k) {
  const Selected last = select_kth(keys, k - 1);
  return Threshold{last.value, k - last.below};
}

}  // namespace gapforge::engine
