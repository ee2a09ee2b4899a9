// Which rows of each column are missing, as bitmaps with summary levels, so that "does this
// rectangle hold a missing cell" costs a few word tests per column whatever its height, and
// marking a block missing costs its height / 64 words per column. Built in one read of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/context.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine::fast {

// One column's rows as a bitmap (level 0) with summary levels above it: bit i of level k + 1 is
// set when word i of level k is not zero. The top level has at most a few words.
class RowBits {
 public:
  explicit RowBits(std::size_t rows);

  // Whether any row in [begin, end) is set; begin < end <= rows.
  bool any(std::size_t begin, std::size_t end) const { return any_at(0, begin, end); }
  // Sets rows [begin, end); begin < end <= rows.
  void set(std::size_t begin, std::size_t end) { set_at(0, begin, end); }
  // Level 0 word by word, for building; summaries() must follow before any query.
  std::uint64_t* words() noexcept { return levels_[0].data(); }
  void summaries();

 private:
  bool any_at(std::size_t level, std::size_t begin, std::size_t end) const;
  void set_at(std::size_t level, std::size_t begin, std::size_t end);

  std::vector<std::vector<std::uint64_t>> levels_;
};

// The missing cells of a table, column by column, and how many cells may still be blanked
// (present and not in the protected column).
class MissingMap {
 public:
  // One read of the table, rows spread over the pool; `poll` is called between pieces of the read
  // (on every thread: it must be safe there).
  MissingMap(const Matrix& table, std::size_t protected_col, const Poll& poll = {});

  bool any(std::size_t row, std::size_t col, std::size_t height, std::size_t width) const {
    for (std::size_t c = col; c < col + width; ++c) {
      if (columns_[c].any(row, row + height)) return true;
    }
    return false;
  }
  // Records a block of present cells as missing.
  void set(std::size_t row, std::size_t col, std::size_t height, std::size_t width) {
    for (std::size_t c = col; c < col + width; ++c) columns_[c].set(row, row + height);
    free_cells_ -= std::uint64_t{height} * width;
  }
  std::uint64_t free_cells() const noexcept { return free_cells_; }

 private:
  std::vector<RowBits> columns_;
  std::uint64_t free_cells_ = 0;
};

}  // namespace gapforge::engine::fast
