// ColumnBuffers: the buffer protocol, one view per column, released together.
#include "interchange/py/column_buffers.hpp"

#include <string_view>

namespace gapforge::interchange {

using binding::PyRef;
using binding::PythonErrorSet;

ColumnBuffers::ColumnBuffers(PyObject* columns, const char* caller) {
  PyRef items = PyRef::checked(PySequence_Fast(columns, "data must be a list of float64 columns"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // Reserved up front so that push_back in hold() cannot throw between taking a view and recording
  // it.
  views_.reserve(static_cast<std::size_t>(n));
  pointers_.reserve(static_cast<std::size_t>(n));
  try {
    for (Py_ssize_t j = 0; j < n; ++j) hold(PySequence_Fast_GET_ITEM(items.get(), j), j, caller);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the views taken so far are
    // released here.
    release();
    throw;
  }
}

ColumnBuffers::~ColumnBuffers() { release(); }

std::size_t ColumnBuffers::rows() const noexcept {
  // hold() has checked that every view is as long as the first.
  return views_.empty() ? 0 : static_cast<std::size_t>(views_.front().shape[0]);
}

engine::ColumnTable ColumnBuffers::table() const { return engine::ColumnTable::of(pointers_, rows()); }

void ColumnBuffers::hold(PyObject* column, Py_ssize_t j, const char* caller) {
  Py_buffer view;
  if (PyObject_GetBuffer(column, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw PythonErrorSet{};
  // Recorded before the checks, so that release() also covers a rejected column and column 0 finds
  // itself as front() to compare with.
  views_.push_back(view);
  pointers_.push_back(static_cast<const double*>(view.buf));
  const std::string_view format = view.format == nullptr ? "" : view.format;
  const bool float64 = view.ndim == 1 && view.itemsize == sizeof(double) &&
                       (format == "d" || format == "<d" || format == "=d");
  // A zero-dimensional view already fails float64, so its shape[0] is not read.
  if (!float64 || view.shape[0] != views_.front().shape[0]) {
    PyErr_Format(PyExc_TypeError, "%s: column %zd is not a float64 column of the table's length", caller, j);
    throw PythonErrorSet{};
  }
}

void ColumnBuffers::release() noexcept {
  for (Py_buffer& view : views_) PyBuffer_Release(&view);
  views_.clear();
  pointers_.clear();
}

}  // namespace gapforge::interchange
