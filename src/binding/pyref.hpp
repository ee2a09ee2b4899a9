// PyRef: the one owner of a PyObject reference. Ownership is said at the call: steal() takes a new
// reference, borrow() adds one. Also the exception that says "a Python error is already set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace gapforge::binding {

// Thrown after a C-API call failed and set the Python error indicator; the guard returns NULL/-1.
struct PythonErrorSet final : std::exception {
  const char* what() const noexcept override { return "a Python exception is set"; }
};

class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }                 // new reference
  static PyRef borrow(PyObject* o) noexcept { Py_XINCREF(o); return PyRef(o); }  // borrowed one
  // A new reference from a C-API call; NULL means the call set an error, which is thrown on.
  static PyRef checked(PyObject* o) {
    if (o == nullptr) throw PythonErrorSet{};
    return PyRef(o);
  }
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    PyRef old(std::exchange(obj_, std::exchange(o.obj_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;  // a copy must be a visible borrow(get())
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  explicit PyRef(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Throws PythonErrorSet when a C-API call returned its failure value.
inline void check(int status) {
  if (status < 0) throw PythonErrorSet{};
}

}  // namespace gapforge::binding
