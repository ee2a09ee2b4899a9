// Two bits per cell of a table, read from it once: 00 a present cell, 01 a missing one, 11 its row's
// protected cell. A blob's draws land anywhere in the table, and looking each one up in the table
// itself costs a trip to main memory; the map is 1/32 of the table's size, so its lookups mostly
// stay in cache. Cells blanked after the map was made are not in it. A large blob places its
// cells in a copy of the map (BlobMap), which has room for a fourth state, 10: held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/context.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine::fast {

class CellStates {
 public:
  // One read of the table, rows spread over the pool; `poll` is called between pieces of the read
  // (on every thread: it must be safe there).
  CellStates(const Matrix& table, std::span<const std::size_t> protected_cols,
             const Poll& poll = {});

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  bool is_protected(std::size_t row, std::size_t col) const { return (state(row, col) & kClosedBit) != 0; }
  bool protected_or_missing(std::size_t row, std::size_t col) const { return (state(row, col) & kTakenBit) != 0; }
  void prefetch(std::size_t row, std::size_t col) const { __builtin_prefetch(&words_[(row * cols_ + col) / 32]); }
  // Cell i in bits 2i (low) and 2i + 1 (high).
  std::span<const std::uint64_t> words() const noexcept { return words_; }

  // The low bit: a draw cannot take the cell. The high bit: a ring search cannot take it.
  static constexpr unsigned kTakenBit = 1;
  static constexpr unsigned kClosedBit = 2;

 private:
  unsigned state(std::size_t row, std::size_t col) const {
    const std::size_t index = row * cols_ + col;
    return static_cast<unsigned>(words_[index / 32] >> (2 * (index % 32))) & 3;
  }

  std::size_t rows_, cols_;
  std::vector<std::uint64_t> words_;
};

}  // namespace gapforge::engine::fast
