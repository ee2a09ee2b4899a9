// Summary-level bitmaps of missing rows. A query over [begin, end) tests the partial words at both
// ends of each level and hands the whole words between them to the level above, so it touches at
// most two words per level; a set writes the words it covers and marks them above.
#include "engine/fast/missing_map.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

constexpr std::size_t kBits = 64;

// Bits [from, to] of a word, both within 0..63.
std::uint64_t bits_between(std::size_t from, std::size_t to) {
  const std::uint64_t upto = to == kBits - 1 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to + 1)) - 1;
  return upto & (~std::uint64_t{0} << from);
}

// Whether any of n consecutive values is NaN: four pairs at a time where SSE2 is there.
bool any_missing(const double* values, std::size_t n) {
  std::size_t i = 0;
  bool any = false;
#if defined(__SSE2__)
  __m128d unordered = _mm_setzero_pd();
  for (; i + 8 <= n; i += 8) {
    const __m128d a = _mm_loadu_pd(values + i);
    const __m128d b = _mm_loadu_pd(values + i + 2);
    const __m128d c = _mm_loadu_pd(values + i + 4);
    const __m128d d = _mm_loadu_pd(values + i + 6);
    unordered = _mm_or_pd(unordered, _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)),
                                               _mm_or_pd(_mm_cmpunord_pd(c, c), _mm_cmpunord_pd(d, d))));
  }
  any = _mm_movemask_pd(unordered) != 0;
#endif
  for (; i < n; ++i) any |= std::isnan(values[i]);
  return any;
}

}  // namespace

RowBits::RowBits(std::size_t rows) {
  std::size_t words = (rows + kBits - 1) / kBits;
  levels_.emplace_back(std::max<std::size_t>(words, 1), 0);
  while (words > 4) {
    words = (words + kBits - 1) / kBits;
    levels_.emplace_back(words, 0);
  }
}

void RowBits::summaries() {
  for (std::size_t k = 0; k + 1 < levels_.size(); ++k) {
    std::vector<std::uint64_t>& above = levels_[k + 1];
    std::fill(above.begin(), above.end(), 0);
    for (std::size_t i = 0; i < levels_[k].size(); ++i) {
      if (levels_[k][i] != 0) above[i / kBits] |= std::uint64_t{1} << (i % kBits);
    }
  }
}

bool RowBits::any_at(std::size_t level, std::size_t begin, std::size_t end) const {
  const std::vector<std::uint64_t>& words = levels_[level];
  const std::size_t first = begin / kBits;
  const std::size_t last = (end - 1) / kBits;
  if (first == last) return (words[first] & bits_between(begin % kBits, (end - 1) % kBits)) != 0;
  if (words[first] & bits_between(begin % kBits, kBits - 1)) return true;
  if (words[last] & bits_between(0, (end - 1) % kBits)) return true;
  if (first + 1 == last) return false;
  if (level + 1 == levels_.size()) {
    for (std::size_t i = first + 1; i < last; ++i) {
      if (words[i] != 0) return true;
    }
    return false;
  }
  return any_at(level + 1, first + 1, last);
}

void RowBits::set_at(std::size_t level, std::size_t begin, std::size_t end) {
  std::vector<std::uint64_t>& words = levels_[level];
  const std::size_t first = begin / kBits;
  const std::size_t last = (end - 1) / kBits;
  if (first == last) {
    words[first] |= bits_between(begin % kBits, (end - 1) % kBits);
  } else {
    words[first] |= bits_between(begin % kBits, kBits - 1);
    for (std::size_t i = first + 1; i < last; ++i) words[i] = ~std::uint64_t{0};
    words[last] |= bits_between(0, (end - 1) % kBits);
  }
  if (level + 1 < levels_.size()) set_at(level + 1, first, last + 1);
}

MissingMap::MissingMap(const Matrix& table, std::size_t protected_col, const Poll& poll) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  columns_.reserve(cols);
  for (std::size_t c = 0; c < cols; ++c) columns_.emplace_back(rows);
  std::vector<std::uint64_t*> bits(cols);
  for (std::size_t c = 0; c < cols; ++c) bits[c] = columns_[c].words();
  std::mutex merge;
  // Tasks take whole words of rows, so that no two write the same word.
  const std::size_t words = (rows + kBits - 1) / kBits;
  const std::size_t words_per_task = std::max<std::size_t>(1, kCellsPerTask / (kBits * std::max<std::size_t>(cols, 1)));
  parallel_for(words, words_per_task, [&](std::size_t first_word, std::size_t end_word) {
    poll();
    const std::size_t begin = first_word * kBits;
    const std::size_t end = std::min(rows, end_word * kBits);
    std::uint64_t missing = 0;
    std::uint64_t missing_protected = 0;
    for (std::size_t r = begin; r < end; r += kBits) {
      // Most tables have few missing cells: 64 rows without one cost one vectorised test.
      const double* block = table.data() + r * cols;
      const std::size_t rows_here = std::min(kBits, end - r);
      if (!any_missing(block, rows_here * cols)) continue;
      for (std::size_t k = 0; k < rows_here; ++k) {
        const double* row = block + k * cols;
        for (std::size_t c = 0; c < cols; ++c) {
          if (std::isnan(row[c])) bits[c][(r + k) / kBits] |= std::uint64_t{1} << ((r + k) % kBits);
        }
      }
    }
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t w = first_word; w < end_word; ++w) {
        const auto n = static_cast<std::uint64_t>(std::popcount(bits[c][w]));
        missing += n;
        if (c == protected_col) missing_protected += n;
      }
    }
    std::lock_guard lock(merge);
    // Present cells outside the protected column.
    free_cells_ += (end - begin) * (cols - 1) - (missing - missing_protected);
  });
  parallel_for(cols, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) columns_[c].summaries();
  });
}

}  // namespace gapforge::engine::fast
