// Matrix: a dense rows x cols table of doubles, row-major (cell (r, c) at r * cols + c); NaN marks a
// missing cell. Owns its storage; moves, never copies implicitly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "engine/errors.hpp"

namespace gapforge::engine {

class Matrix {
 public:
  Matrix() = default;
  // Storage is left uninitialised: every producer writes every cell.
  Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
      fail("allocation size overflow: " + std::to_string(rows) + " x " + std::to_string(cols) +
           " doubles");
    }
    data_ = std::make_unique_for_overwrite<double[]>(rows * cols);
  }
  static Matrix zeros(std::size_t rows, std::size_t cols) {
    Matrix m(rows, cols);
    std::fill_n(m.data(), m.size(), 0.0);
    return m;
  }
  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(Matrix&&) noexcept = default;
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
  double* data() noexcept { return data_.get(); }
  const double* data() const noexcept { return data_.get(); }
  double& operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
  double operator()(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::unique_ptr<double[]> data_;
};

}  // namespace gapforge::engine
