// Bookkeeping for candidates that are removed one by one from a sorted order: the live positions
// as a bitmap with summary levels (next and previous live position in O(log64 n), about 1/8 byte
// per position, so it stays in cache), and a tree of row minima over positions (O(log n) per query
// or removal) for the earliest row in a range.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace gapforge::engine::fast {

inline constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// Positions 0..n-1, all live at first. Level 0 holds one bit per position, each further level one
// bit per non-zero word of the level below, up to a level of a single word.
class AliveBits {
 public:
  AliveBits() = default;
  explicit AliveBits(std::size_t n) {
    std::size_t bits = n;
    do {
      const std::size_t words = (bits + 63) / 64;
      std::vector<std::uint64_t> level(words, ~std::uint64_t{0});
      if (bits % 64 != 0) level.back() = (std::uint64_t{1} << (bits % 64)) - 1;
      if (bits == 0) level.assign(1, 0);
      levels_.push_back(std::move(level));
      bits = words;
    } while (bits > 1);
  }

  // The smallest live position >= i, or kNoPosition.
  std::uint32_t next(std::size_t i) const { return static_cast<std::uint32_t>(next_set(0, i)); }
  // The largest live position < i, or kNoPosition.
  std::uint32_t prev(std::size_t i) const { return i == 0 ? kNoPosition : static_cast<std::uint32_t>(prev_set(0, i - 1)); }
  bool alive(std::size_t p) const { return (levels_[0][p / 64] >> (p % 64)) & 1; }
  void prefetch(std::size_t p) const { __builtin_prefetch(&levels_[0][p / 64]); }

  void kill(std::size_t p) {
    for (auto& level : levels_) {
      std::uint64_t& word = level[p / 64];
      word &= ~(std::uint64_t{1} << (p % 64));
      if (word != 0) return;
      p /= 64;  // this word is empty now: clear its bit one level up
    }
  }

 private:
  static constexpr std::size_t kNone = kNoPosition;

  std::size_t next_set(std::size_t level, std::size_t i) const {
    const auto& bits = levels_[level];
    const std::size_t w = i / 64;
    if (w >= bits.size()) return kNone;
    const std::uint64_t word = bits[w] & (~std::uint64_t{0} << (i % 64));
    if (word != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
    if (level + 1 == levels_.size()) return kNone;
    const std::size_t nw = next_set(level + 1, w + 1);
    if (nw == kNone) return kNone;
    return nw * 64 + static_cast<std::size_t>(std::countr_zero(bits[nw]));
  }

  // The largest set bit <= i.
  std::size_t prev_set(std::size_t level, std::size_t i) const {
    const auto& bits = levels_[level];
    const std::size_t w = i / 64;
    const std::uint64_t word = bits[w] & (~std::uint64_t{0} >> (63 - i % 64));
    if (word != 0) return w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word));
    if (level + 1 == levels_.size() || w == 0) return kNone;
    const std::size_t pw = prev_set(level + 1, w - 1);
    if (pw == kNone) return kNone;
    return pw * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits[pw]));
  }

  std::vector<std::vector<std::uint64_t>> levels_;
};

// The smallest live row over a range of positions. Leaves hold the row at each position
// (kNoPosition once removed); an inner node the minimum of its two children (bottom-up layout,
// any n).
class MinRowTree {
 public:
  MinRowTree() = default;
  explicit MinRowTree(std::vector<std::uint32_t> leaves) : n_(leaves.size()), tree_(2 * leaves.size()) {
    std::copy(leaves.begin(), leaves.end(), tree_.begin() + static_cast<std::ptrdiff_t>(n_));
    for (std::size_t i = n_; i-- > 1;) tree_[i] = std::min(tree_[2 * i], tree_[2 * i + 1]);
  }

  // Minimum row over positions lo..hi (both included); kNoPosition when all are removed.
  std::uint32_t min(std::size_t lo, std::size_t hi) const {
    std::uint32_t best = kNoPosition;
    for (lo += n_, hi += n_ + 1; lo < hi; lo >>= 1, hi >>= 1) {
      if (lo & 1) best = std::min(best, tree_[lo++]);
      if (hi & 1) best = std::min(best, tree_[--hi]);
    }
    return best;
  }

  void kill(std::size_t p) {
    std::size_t i = p + n_;
    tree_[i] = kNoPosition;
    // Rows are distinct, so an ancestor changes only while the removed row was its minimum.
    for (i >>= 1; i >= 1; i >>= 1) {
      const std::uint32_t merged = std::min(tree_[2 * i], tree_[2 * i + 1]);
      if (tree_[i] == merged) break;
      tree_[i] = merged;
    }
  }

 private:
  std::size_t n_ = 0;
  std::vector<std::uint32_t> tree_;
};

}  // namespace gapforge::engine::fast
