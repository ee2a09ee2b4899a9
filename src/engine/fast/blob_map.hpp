// A large blob's holdings kept in a copy of the cell-state map: a cell it takes gets the high bit
// (a present cell becomes 10, held; a missing one 11, like a protected cell, which behaves the same
// from then on). A draw then costs one lookup in a map of 2 bits per cell instead of one in the map
// and one in a cell set, and a ring search tests a row's cells 32 at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fast/cell_states.hpp"
#include "engine/matrix.hpp"
#include "engine/patterns/blob_placer.hpp"

namespace gapforge::engine::fast {

class BlobMap {
 public:
  explicit BlobMap(const CellStates& states);

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::uint64_t size() const noexcept { return size_; }

  patterns::Found draw(std::size_t row, std::size_t col) {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    std::uint64_t& word = words_[index / 32];
    const unsigned shift = 2 * (index % 32);
    const unsigned state = static_cast<unsigned>(word >> shift) & 3;
    if (state == kFree) {
      word |= std::uint64_t{CellStates::kClosedBit} << shift;
      ++size_;
      return patterns::Found::Placed;
    }
    return state == kHeld ? patterns::Found::Held : patterns::Found::Closed;
  }
  bool take(std::size_t row, std::size_t col) {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    std::uint64_t& word = words_[index / 32];
    const std::uint64_t closed = std::uint64_t{CellStates::kClosedBit} << (2 * (index % 32));
    if (word & closed) return false;
    word |= closed;
    ++size_;
    return true;
  }
  bool take_first(std::size_t row, std::size_t left, std::size_t right);
  void prefetch(std::size_t row, std::size_t col) const {
    __builtin_prefetch(&words_[(std::uint64_t{row} * cols_ + col) / 32]);
  }

  // Writes the quiet NaN into every held cell that was present (the missing ones stay as they are),
  // words spread over the pool.
  void blank_held(Matrix& table) const;

 private:
  static constexpr unsigned kFree = 0;
  static constexpr unsigned kHeld = CellStates::kClosedBit;

  std::size_t rows_, cols_;
  std::vector<std::uint64_t> words_;
  std::uint64_t size_ = 0;
};

}  // namespace gapforge::engine::fast
