// A table given as a list of float64 columns (gapkit's polars and pyarrow tables, and any columns
// the Python side already holds as float64): one buffer per column, held for the call, each 1-D,
// C-contiguous float64 and of the same length; NaN marks a missing cell. The columns are read in
// place (engine::ColumnTable), never copied.
#pragma once

#include "binding/pyref.hpp"
#include "engine/column_scope.hpp"

#include <cstddef>
#include <vector>

namespace gapforge::interchange {

class ColumnBuffers {
 public:
  // `columns`: a sequence of objects with the buffer protocol. A TypeError names the first column
  // that is not a float64 column of the first one's length; `caller` opens the message.
  ColumnBuffers(PyObject* columns, const char* caller);
  ~ColumnBuffers();
  ColumnBuffers(const ColumnBuffers&) = delete;
  ColumnBuffers& operator=(const ColumnBuffers&) = delete;

  std::size_t rows() const noexcept;
  std::size_t cols() const noexcept { return views_.size(); }
  // The columns, read in place while this object lives.
  engine::ColumnTable table() const;

 private:
  void hold(PyObject* column, Py_ssize_t j, const char* caller);
  void release() noexcept;

  std::vector<Py_buffer> views_;
  std::vector<const double*> pointers_;  // each view's buffer
};

}  // namespace gapforge::interchange
