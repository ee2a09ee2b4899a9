// The cell-state map is made 64 rows at a time: 64 rows hold 128 x cols bits, a whole number of
// words, so pieces never share a word and need no locking.
#include "engine/fast/cell_states.hpp"

#include <algorithm>
#include <cmath>

#include "engine/pool.hpp"

namespace gapforge::engine::fast {

CellStates::CellStates(const Matrix& table, std::span<const std::size_t> protected_cols,
                       const Poll& poll)
    : rows_(table.rows()), cols_(table.cols()), words_((rows_ * cols_ + 31) / 32, 0) {
  constexpr std::size_t kRowsPerPiece = 64;
  const std::size_t cells = rows_ * cols_;
  const double* const data = table.data();
  const std::size_t pieces = (rows_ + kRowsPerPiece - 1) / kRowsPerPiece;
  parallel_for(pieces, std::max<std::size_t>(1, kRowsPerTask / kRowsPerPiece), [&](std::size_t begin, std::size_t end) {
    poll();
    const std::size_t first_row = begin * kRowsPerPiece;
    const std::size_t last_row = std::min(end * kRowsPerPiece, rows_);
    const std::size_t first_word = first_row * cols_ / 32;
    const std::size_t last_word = (last_row * cols_ + 31) / 32;
    for (std::size_t w = first_word; w < last_word; ++w) {
      const std::size_t first = 32 * w;
      const std::size_t count = std::min<std::size_t>(32, cells - first);
      std::uint64_t word = 0;
      for (std::size_t k = 0; k < count; ++k) {
        word |= std::uint64_t{std::isnan(data[first + k])} << (2 * k);
      }
      words_[w] = word;
    }
    for (std::size_t r = first_row; r < last_row; ++r) {
      const std::size_t index = r * cols_ + protected_cols[r];
      words_[index / 32] |= std::uint64_t{kTakenBit | kClosedBit} << (2 * (index % 32));
    }
  });
}

}  // namespace gapforge::engine::fast
