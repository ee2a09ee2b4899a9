// NumPy-held Matrix storage: the cells are the data of a float64 array made by PyArray_SimpleNew,
// which allocates them with NumPy's current data allocator (PyDataMem_UserNEW through the
// array's memory handler), sets OWNDATA and frees them with the array. Nothing else (capsule, base
// object) is attached, so the result is indistinguishable from a fresh copy.
#include "interchange/py/numpy_api.hpp"

#include "interchange/py/array_storage.hpp"

#include "engine/errors.hpp"
#include "engine/large_buffer.hpp"

#include <memory>
#include <string>

namespace gapforge::interchange {

namespace {

using binding::PyRef;

class ArrayStorage final : public engine::MatrixStorage {
 public:
  explicit ArrayStorage(PyRef array) : array_(std::move(array)) {}
  double* data() noexcept override {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.get())));
  }
  PyObject* array() const noexcept { return array_.get(); }

 private:
  PyRef array_;  // released with the Matrix, on the interpreter's thread
};

std::unique_ptr<engine::MatrixStorage> new_array_storage(std::size_t rows, std::size_t cols) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  if (!array) {
    PyErr_Clear();  // NumPy's MemoryError: reported as the internal failure of any allocation
    engine::fail("memory allocation of " + std::to_string(rows) + " x " + std::to_string(cols) +
                 " doubles failed");
  }
  auto storage = std::make_unique<ArrayStorage>(std::move(array));
  // Every producer writes the whole table right away: 2 MiB pages make that first touch cost
  // about what a copy into memory already faulted in costs (NumPy advises them too, from 4 MiB).
  engine::advise_huge_pages(storage->data(), rows * cols * sizeof(double));
  return storage;
}

}  // namespace

engine::Matrix array_backed_matrix(std::size_t rows, std::size_t cols) {
  return engine::Matrix(rows, cols, &new_array_storage);
}

PyRef array_of(const engine::Matrix& matrix) {
  const auto* storage = dynamic_cast<const ArrayStorage*>(matrix.storage());
  return storage != nullptr ? PyRef::borrow(storage->array()) : PyRef();
}

}  // namespace gapforge::interchange
