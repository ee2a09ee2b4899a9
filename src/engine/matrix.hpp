// Matrix: a dense rows x cols table of doubles, row-major (cell (r, c) at r * cols + c); NaN marks a
// missing cell. Owns its storage; moves, never copies implicitly. Who provides the storage is the
// creator's choice (MatrixStorage): the C++ heap by default, a NumPy array when the interchange
// layer makes the table, so that the table becomes the result without a second copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "engine/errors.hpp"

namespace gapforge::engine {

// The cells of a Matrix, held by whoever allocated them; released with the Matrix. An
// implementation other than the heap's may need its creator's context to be released (a NumPy
// array needs the interpreter): the creator keeps its matrices within that context.
class MatrixStorage {
 public:
  virtual ~MatrixStorage() = default;
  // The first of rows x cols doubles, row-major; stays put for the storage's life.
  virtual double* data() noexcept = 0;
};

// Makes storage for rows x cols doubles, left uninitialised; throws on failure. The size has been
// checked not to overflow.
using StorageFactory = std::unique_ptr<MatrixStorage> (*)(std::size_t rows, std::size_t cols);

class Matrix {
 public:
  Matrix() = default;
  // Storage is left uninitialised: every producer writes every cell.
  Matrix(std::size_t rows, std::size_t cols) : Matrix(rows, cols, &heap_storage) {}
  Matrix(std::size_t rows, std::size_t cols, StorageFactory make) : rows_(rows), cols_(cols) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
      fail("allocation size overflow: " + std::to_string(rows) + " x " + std::to_string(cols) +
           " doubles");
    }
    storage_ = make(rows, cols);
    data_ = storage_->data();
  }
  static Matrix zeros(std::size_t rows, std::size_t cols) {
    Matrix m(rows, cols);
    std::fill_n(m.data(), m.size(), 0.0);
    return m;
  }
  // A moved-from Matrix is empty (0 x 0, no storage).
  Matrix(Matrix&& o) noexcept
      : rows_(std::exchange(o.rows_, 0)),
        cols_(std::exchange(o.cols_, 0)),
        storage_(std::move(o.storage_)),
        data_(std::exchange(o.data_, nullptr)) {}
  Matrix& operator=(Matrix&& o) noexcept {
    rows_ = std::exchange(o.rows_, 0);
    cols_ = std::exchange(o.cols_, 0);
    storage_ = std::move(o.storage_);
    data_ = std::exchange(o.data_, nullptr);
    return *this;
  }
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  Matrix clone() const {
    Matrix m(rows_, cols_);
    std::copy_n(data(), size(), m.data());
    return m;
  }

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return rows_ * cols_; }
  double* data() noexcept { return data_; }
  const double* data() const noexcept { return data_; }
  double& operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
  double operator()(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }
  // Who holds the cells (null for a default-constructed, empty Matrix).
  const MatrixStorage* storage() const noexcept { return storage_.get(); }

 private:
  class HeapStorage final : public MatrixStorage {
   public:
    explicit HeapStorage(std::size_t count) : cells_(std::make_unique_for_overwrite<double[]>(count)) {}
    double* data() noexcept override { return cells_.get(); }

   private:
    std::unique_ptr<double[]> cells_;
  };
  static std::unique_ptr<MatrixStorage> heap_storage(std::size_t rows, std::size_t cols) {
    return std::make_unique<HeapStorage>(rows * cols);
  }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::unique_ptr<MatrixStorage> storage_;
  double* data_ = nullptr;  // storage_->data(), kept at hand
};

// Asks for every cache line of rows [first, first + count), where those rows exist. For loops that
// go through a block of rows column by column: the hardware does not see that as a stream.
inline void prefetch_rows(const Matrix& table, std::size_t first, std::size_t count) {
  if (first >= table.rows()) return;
  count = std::min(count, table.rows() - first);
  const char* const start = reinterpret_cast<const char*>(table.data() + first * table.cols());
  const std::size_t bytes = count * table.cols() * sizeof(double);
  for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(start + b);
}

}  // namespace gapforge::engine
