// What places one blob's cells, shared by the literal and the fast blob passes: the blob's cell
// set and the placement of one draw (held directly, or the first free cell on the rings around
// it). The passes differ in how they feed the draws and in where they look up whether a cell is
// protected or missing.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine::patterns {

// The set of cells a blob holds, sized for its final count before placement starts. A bitmap over
// the table's cells (row-major index) when the table is small against the blob, otherwise an
// open-addressing hash of cell indices that is never rehashed, with the cells listed as they come.
class CellSet {
 public:
  CellSet(std::uint64_t capacity, std::size_t rows, std::size_t cols) : cols_(cols) {
    const std::uint64_t cells = std::uint64_t{rows} * cols;
    if (cells <= 128 * capacity) {
      bits_.assign(cells / 64 + 1, 0);
    } else {
      const std::uint64_t slots = std::bit_ceil(2 * capacity);
      slots_.assign(slots, 0);
      mask_ = slots - 1;
      shift_ = 64 - std::countr_zero(slots);
      cells_.reserve(capacity);
    }
  }

  // Adds the cell; false when it was already held.
  bool insert(std::size_t row, std::size_t col) {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    if (!bits_.empty()) {
      std::uint64_t& word = bits_[index / 64];
      const std::uint64_t bit = std::uint64_t{1} << (index % 64);
      if (word & bit) return false;
      word |= bit;
      ++size_;
      return true;
    }
    {
      const std::uint64_t key = index + 1;  // 0 marks an empty slot
      std::uint64_t slot = shift_ == 64 ? 0 : (key * 0x9E3779B97F4A7C15ULL) >> shift_;
      while (slots_[slot] != 0) {
        if (slots_[slot] == key) return false;
        slot = (slot + 1) & mask_;
      }
      slots_[slot] = key;
    }
    cells_.push_back(Cell{row, col});
    ++size_;
    return true;
  }

  // Asks for the memory insert(row, col) will touch (a placement that knows its cells early).
  void prefetch(std::size_t row, std::size_t col) const {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    if (!bits_.empty()) {
      __builtin_prefetch(&bits_[index / 64]);
    } else {
      __builtin_prefetch(&slots_[shift_ == 64 ? 0 : ((index + 1) * 0x9E3779B97F4A7C15ULL) >> shift_]);
    }
  }

  std::size_t size() const noexcept { return size_; }
  // The held cells as a bitmap over the row-major cell index (empty for a hash), or as a list.
  std::span<const std::uint64_t> bitmap() const noexcept { return bits_; }
  std::span<const Cell> listed() const noexcept { return cells_; }
  // The held cells, row-major from a bitmap, in insertion order from a hash.
  std::vector<Cell> take() && {
    if (bits_.empty()) return std::move(cells_);
    std::vector<Cell> cells;
    cells.reserve(size_);
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        const std::uint64_t index = 64 * w + std::countr_zero(word);
        cells.push_back(Cell{index / cols_, index % cols_});
      }
    }
    return cells;
  }

 private:
  std::size_t cols_;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  int shift_ = 64;
  std::vector<Cell> cells_;
};

// Truncation toward zero with negative values and NaN giving 0, capped at the last index.
inline std::size_t to_index(double value, std::size_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(saturating_count(value), count - 1));
}

// Whether a cell may be held, read from the table and the protected columns themselves.
class TableCells {
 public:
  TableCells(const Matrix& table, std::span<const std::size_t> protected_cols)
      : table_(table), protected_(protected_cols) {}

  std::size_t rows() const noexcept { return table_.rows(); }
  std::size_t cols() const noexcept { return table_.cols(); }
  bool is_protected(std::size_t row, std::size_t col) const { return protected_[row] == col; }
  bool protected_or_missing(std::size_t row, std::size_t col) const {
    return protected_[row] == col || std::isnan(table_(row, col));
  }
  void prefetch(std::size_t row, std::size_t col) const {
    __builtin_prefetch(&protected_[row]);
    __builtin_prefetch(table_.data() + row * table_.cols() + col);
  }

 private:
  const Matrix& table_;
  std::span<const std::size_t> protected_;
};

// What a draw found at its cell.
enum class Found { Placed, Held, Closed };  // taken now; held already; protected or missing

// A blob's cell set over a table whose cells say whether they are protected or missing (`Cells`:
// TableCells, or a map of the table made for the purpose).
template <class Cells>
class SetHoldings {
 public:
  SetHoldings(const Cells& cells, std::uint64_t size) : cells_(cells), set_(size, cells.rows(), cells.cols()) {}

  std::size_t rows() const noexcept { return cells_.rows(); }
  std::size_t cols() const noexcept { return cells_.cols(); }
  std::size_t size() const noexcept { return set_.size(); }
  Found draw(std::size_t row, std::size_t col) {
    if (cells_.protected_or_missing(row, col)) return Found::Closed;
    return set_.insert(row, col) ? Found::Placed : Found::Held;
  }
  // A cell on a ring: taken when it is not protected and not held (missing or not).
  bool take(std::size_t row, std::size_t col) { return !cells_.is_protected(row, col) && set_.insert(row, col); }
  // The first cell of row `row` in columns [left, right], left to right, that take() takes.
  bool take_first(std::size_t row, std::size_t left, std::size_t right) {
    for (std::size_t c = left; c <= right; ++c) {
      if (take(row, c)) return true;
    }
    return false;
  }
  void prefetch(std::size_t row, std::size_t col) const {
    cells_.prefetch(row, col);
    set_.prefetch(row, col);
  }
  CellSet take_set() && { return std::move(set_); }

 private:
  const Cells& cells_;
  CellSet set_;
};

// Places a blob's draws one by one into `Holdings` (SetHoldings, or a map of cell states that
// records the held cells itself).
template <class Holdings>
class Placer {
 public:
  explicit Placer(Holdings holdings) : holdings_(std::move(holdings)) {}

  // One draw at (row, col): held directly if free and new, otherwise the first cell on the rings
  // around it that is unprotected and not yet held (missing or not). False when nothing was added.
  bool place(std::size_t row, std::size_t col) {
    const Found found = holdings_.draw(row, col);
    if (found != Found::Held) return found == Found::Placed;
    if (!dead_rows_.empty() && dead_rows_[row]) return false;
    const std::size_t rows = holdings_.rows();
    const std::size_t cols = holdings_.cols();
    for (std::size_t d = 0; d < cols; ++d) {
      const std::size_t top = row - std::min(row, d);
      const std::size_t bottom = std::min(row + d, rows - 1);
      const std::size_t left = col - std::min(col, d);
      const std::size_t right = std::min(col + d, cols - 1);
      for (std::size_t r = top; r <= bottom; ++r) {
        if (r == top || r == bottom) {
          if (holdings_.take_first(r, left, right)) return true;
        } else if (holdings_.take(r, left) || holdings_.take(r, right)) {
          return true;
        }
      }
    }
    // The rings' union is every cell within cols - 1 rows, whatever the column: all of them are
    // held, and held cells stay held, so every later search from this row fails the same way.
    if (dead_rows_.empty()) dead_rows_.assign(rows, false);
    dead_rows_[row] = true;
    return false;
  }

  // Asks for the memory that placing a draw at (row, col) will touch first.
  void prefetch(std::size_t row, std::size_t col) const { holdings_.prefetch(row, col); }
  std::size_t size() const noexcept { return holdings_.size(); }
  Holdings take_holdings() && { return std::move(holdings_); }

 private:
  Holdings holdings_;
  // Rows from which a ring search has failed, allocated at the first failure. A draw there can
  // only be a held or unavailable cell, so it is discarded without repeating the search; draws
  // clipped onto the first or last row make this the common case once the edge has filled.
  std::vector<bool> dead_rows_;
};

}  // namespace gapforge::engine::patterns
