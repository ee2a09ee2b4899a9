// gather_scope, settle_all and settle_and_restore: blocks of kRowsPerTask rows on the pool.
#include "engine/scope_table.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/errors.hpp"
#include "engine/large_buffer.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

// Rows of a tile of the gathering: a tile of a wide table stays within the first-level caches.
constexpr std::size_t kTileRows = 256;

// A mark's note, between the gathering and the settling: the cell was missing before the call.
constexpr std::uint8_t kMissingBefore = 2;

// A gathered table's cells, mapped with huge pages advised (large_buffer.hpp): it is filled at
// once, and faulting it in 4 KiB pages would cost more than the copy.
class LargeStorage final : public MatrixStorage {
 public:
  explicit LargeStorage(std::size_t count) { cells_.resize(count); }
  double* data() noexcept override { return cells_.data(); }

 private:
  LargeVector<double> cells_;
};

std::unique_ptr<MatrixStorage> large_storage(std::size_t rows, std::size_t cols) {
  return std::make_unique<LargeStorage>(rows * cols);
}

// Calls work(b, first, last) for every block b of rows [first, last), on the pool.
template <class Work>
void for_row_blocks(std::size_t rows, Work work) {
  const std::size_t blocks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      work(b, b * kRowsPerTask, std::min(rows, (b + 1) * kRowsPerTask));
    }
  });
}

}  // namespace

ScopeTable gather_scope(const ColumnTable& source, std::span<const std::size_t> columns,
                        std::span<const std::size_t> targets, Marks& marks) {
  const std::size_t rows = source.rows;
  ScopeTable scope{Matrix(rows, columns.size(), &large_storage), {columns.begin(), columns.end()}, {}};
  for (const std::size_t t : targets) {
    const auto at = std::lower_bound(columns.begin(), columns.end(), t);
    if (at == columns.end() || *at != t) fail("a target is not among the gathered columns");
    scope.targets.push_back(static_cast<std::size_t>(at - columns.begin()));
  }
  const std::size_t width = columns.size();
  const std::size_t blocks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<std::uint64_t> present(blocks * targets.size(), 0);  // per block, per target
  Matrix& part = scope.table;
  // Every column of a row-major table, in order: its rows are copied whole.
  bool whole = width == source.cols() && width > 0;
  for (std::size_t j = 0; whole && j < width; ++j) {
    whole = columns[j] == j && source.columns[j].stride == static_cast<std::ptrdiff_t>(width) &&
            source.columns[j].first == source.columns[0].first + j;
  }
  // The marks' notes column by column, counts per block; the cells row by row, so that a row of
  // the gathered table is read once while it is in cache.
  std::vector<std::uint8_t*> notes(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) notes[i] = marks.column(i).data();
  for_row_blocks(rows, [&](std::size_t b, std::size_t first, std::size_t last) {
    if (whole) {
      std::copy(source.columns[0].first + first * width, source.columns[0].first + last * width, &part(first, 0));
    } else {
      // Tiles of kTileRows rows, so that the rows written stay in cache while the columns are read.
      for (std::size_t top = first; top < last; top += kTileRows) {
        const std::size_t bottom = std::min(last, top + kTileRows);
        for (std::size_t j = 0; j < width; ++j) {
          const ColumnView column = source.columns[columns[j]];
          for (std::size_t r = top; r < bottom; ++r) part(r, j) = column[r];
        }
      }
    }
    std::uint64_t* counts = present.data() + b * targets.size();
    for (std::size_t r = first; r < last; ++r) {
      const double* row = &part(r, 0);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool missing = std::isnan(row[scope.targets[i]]);
        notes[i][r] = missing ? kMissingBefore : 0;
        counts[i] += !missing;
      }
    }
  });
  if (!marks.present.empty()) {
    std::fill(marks.present.begin(), marks.present.end(), 0);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < targets.size(); ++i) marks.present[i] += present[b * targets.size() + i];
    }
  }
  return scope;
}

void settle_all(const ScopeTable& scope, Marks& marks, bool failed) {
  if (failed) {
    std::fill(marks.cells.begin(), marks.cells.end(), 0);
    return;
  }
  // Row by row: each row of the gathered table read once.
  const std::size_t targets = scope.targets.size();
  std::vector<std::uint8_t*> cells(targets);
  for (std::size_t i = 0; i < targets; ++i) cells[i] = marks.column(i).data();
  for_row_blocks(scope.table.rows(), [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const double* row = scope.table.data() + r * scope.table.cols();
      for (std::size_t i = 0; i < targets; ++i) {
        cells[i][r] = cells[i][r] != kMissingBefore && std::isnan(row[scope.targets[i]]) ? 1 : 0;
      }
    }
  });
}

void settle_and_restore(ScopeTable& scope, std::size_t i, Marks& marks, const ColumnTable& source) {
  const std::size_t j = scope.targets[i];
  const ColumnView column = source.columns[scope.columns[j]];
  std::uint8_t* cells = marks.column(i).data();
  for_row_blocks(scope.table.rows(), [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const bool blanked = cells[r] != kMissingBefore && std::isnan(scope.table(r, j));
      cells[r] = blanked ? 1 : 0;
      if (blanked) scope.table(r, j) = column[r];  // the only cells the passes changed
    }
  });
}

}  // namespace gapforge::engine
