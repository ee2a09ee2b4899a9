// What places one blob's cells, shared by the literal and the fast blob passes: the blob's cell
// set and the placement of one draw (held directly, or the first free cell on the rings around
// it). The passes differ only in how they feed the draws.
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

namespace gapforge::engine::blob {

// The set of cells a blob holds, sized for its final count before placement starts, with the
// cells kept in insertion order. A bitmap over the table when the table is small against the blob,
// otherwise an open-addressing hash of cell indices that is never rehashed.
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
    }
    cells_.reserve(capacity);
  }

  // Adds the cell; false when it was already held.
  bool insert(std::size_t row, std::size_t col) {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    if (!bits_.empty()) {
      std::uint64_t& word = bits_[index / 64];
      const std::uint64_t bit = std::uint64_t{1} << (index % 64);
      if (word & bit) return false;
      word |= bit;
    } else {
      const std::uint64_t key = index + 1;  // 0 marks an empty slot
      std::uint64_t slot = shift_ == 64 ? 0 : (key * 0x9E3779B97F4A7C15ULL) >> shift_;
      while (slots_[slot] != 0) {
        if (slots_[slot] == key) return false;
        slot = (slot + 1) & mask_;
      }
      slots_[slot] = key;
    }
    cells_.push_back(Cell{row, col});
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

  std::size_t size() const noexcept { return cells_.size(); }
  std::vector<Cell> take() && { return std::move(cells_); }

 private:
  std::size_t cols_;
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

class Placer {
 public:
  Placer(const Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t size)
      : table_(table), protected_(protected_cols), set_(size, table.rows(), table.cols()) {}

  // One draw at (row, col): held directly if free and new, otherwise the first cell on the rings
  // around it that is unprotected and not yet held (missing or not). False when nothing was added.
  bool place(std::size_t row, std::size_t col) {
    if (protected_[row] == col || std::isnan(table_(row, col))) return false;
    if (!dead_rows_.empty() && dead_rows_[row]) return false;
    if (set_.insert(row, col)) return true;
    const std::size_t rows = table_.rows();
    const std::size_t cols = table_.cols();
    for (std::size_t d = 0; d < cols; ++d) {
      const std::size_t top = row - std::min(row, d);
      const std::size_t bottom = std::min(row + d, rows - 1);
      const std::size_t left = col - std::min(col, d);
      const std::size_t right = std::min(col + d, cols - 1);
      for (std::size_t r = top; r <= bottom; ++r) {
        if (r == top || r == bottom) {
          for (std::size_t c = left; c <= right; ++c) {
            if (take(r, c)) return true;
          }
        } else if (take(r, left) || take(r, right)) {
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

  void prefetch(std::size_t row, std::size_t col) const { set_.prefetch(row, col); }
  std::size_t size() const noexcept { return set_.size(); }
  std::vector<Cell> take_cells() && { return std::move(set_).take(); }

 private:
  bool take(std::size_t r, std::size_t c) { return protected_[r] != c && set_.insert(r, c); }

  const Matrix& table_;
  std::span<const std::size_t> protected_;
  CellSet set_;
  // Rows from which a ring search has failed, allocated at the first failure. A draw there can
  // only be a held or unavailable cell, so it is discarded without repeating the search; draws
  // clipped onto the first or last row make this the common case once the edge has filled.
  std::vector<bool> dead_rows_;
};

}  // namespace gapforge::engine::blob
