// Two bits per cell of a table, read from it once: whether the cell is its row's protected one and
// whether it is missing (with the protected columns themselves, for the searches around a cell). A blob's draws land anywhere in the table, and looking each one up in the
// table itself costs a trip to main memory; the map is 1/32 of the table's size, so its lookups
// mostly stay in cache. Cells blanked after the map was made are not in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/matrix.hpp"

namespace gapforge::engine::fast {

class CellStates {
 public:
  // One read of the table, rows spread over the pool; `poll` is called between pieces of the read
  // (on every thread: it must be safe there).
  CellStates(const Matrix& table, std::span<const std::size_t> protected_cols,
             const std::function<void()>& poll = [] {});

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t protected_col(std::size_t row) const { return protected_[row]; }
  bool protected_or_missing(std::size_t row, std::size_t col) const { return bits(row, col) != 0; }
  // The state of the cell, and the row's protected column for a search around it.
  void prefetch(std::size_t row, std::size_t col) const {
    __builtin_prefetch(&words_[(row * cols_ + col) / 32]);
    __builtin_prefetch(&protected_[row]);
  }

 private:
  static constexpr unsigned kProtected = 1;
  static constexpr unsigned kMissing = 2;

  unsigned bits(std::size_t row, std::size_t col) const {
    const std::size_t index = row * cols_ + col;
    return static_cast<unsigned>(words_[index / 32] >> (2 * (index % 32))) & 3;
  }

  std::size_t rows_, cols_;
  std::span<const std::size_t> protected_;
  std::vector<std::uint64_t> words_;  // cell i in bits 2i (protected) and 2i + 1 (missing)
};

}  // namespace gapforge::engine::fast
