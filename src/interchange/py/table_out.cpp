// A Matrix back to Python in the caller's container kind, categorical columns decoded to texts.
// Numbers move as whole arrays, except into an object array, which gets one Python float per cell;
// decoding makes one Python str per distinct label of a column and shares it between that
// column's cells. Runs on the calling thread only; the per-cell loops check for Ctrl-C.
#include "interchange/py/numpy_api.hpp"

#include "binding/py_call_context.hpp"
#include "engine/errors.hpp"
#include "interchange/parallel_copy.hpp"
#include "interchange/py/array_storage.hpp"
#include "interchange/py/table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gapforge::interchange {

namespace {

using binding::PyRef;
using binding::PythonErrorSet;

PyRef new_str(const std::string& text) {
  return PyRef::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A label from a cell value: truncation toward zero, saturating; NaN has none.
std::optional<std::uint64_t> label_of(double x) {
  if (std::isnan(x)) return std::nullopt;
  if (x <= 0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The texts of one categorical column as Python str objects, made once per distinct label.
class ColumnTexts {
 public:
  explicit ColumnTexts(const TextMap& texts) : texts_(texts) {}

  // Borrowed reference, or NULL when the cell has no text.
  PyObject* get(double value) {
    const std::optional<std::uint64_t> label = label_of(value);
    if (!label) return nullptr;
    auto [it, added] = cache_.try_emplace(*label);
    if (added) {
      auto found = texts_.find(*label);
      if (found != texts_.end()) it->second = new_str(found->second);
    }
    return it->second.get();
  }

 private:
  const TextMap& texts_;
  std::unordered_map<std::uint64_t, PyRef> cache_;  // an empty PyRef: the label has no text
};

const TextMap& text_map_of(const EncodingInfo& info, std::size_t column) {
  auto it = info.text_maps.find(column);
  if (it == info.text_maps.end()) {
    engine::fail("no text map for categorical column " + std::to_string(column));
  }
  return it->second;
}

[[noreturn]] void column_out_of_range(std::size_t column, std::size_t cols) {
  engine::fail("index out of bounds: categorical column " + std::to_string(column) +
               " of a table with " + std::to_string(cols) + " columns");
}

// The float64 array of the matrix's values: the array that holds the matrix's cells when there is
// one (a table from pyany_to_vec), else a new one with a copy.
PyRef float64_array(const engine::Matrix& m) {
  if (PyRef own = array_of(m)) return own;
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(m.rows()), static_cast<npy_intp>(m.cols())};
  PyRef array = PyRef::checked(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  // The new array is not yet visible to any Python code.
  parallel_copy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), m.data(),
                m.size() * sizeof(double));
  return array;
}

// The object array of a result: the values as Python floats (what numpy.array(values).astype(object)
// holds: a new C-ordered array of its own), each cell of a categorical column its text instead ("NaN"
// when it has none). Built cell by cell with a check for Ctrl-C every few thousand cells: 40 million
// cells take seconds. The internal failures of a categorical column (no text map; with rows, an
// index out of range) come first, in list order, before any cell is made.
PyRef array_out(const engine::Matrix& m, const EncodingInfo* info) {
  if (info == nullptr) return float64_array(m);
  const std::size_t rows = m.rows(), cols = m.cols();
  std::vector<ColumnTexts> column_texts;
  column_texts.reserve(info->categorical_columns.size());
  std::vector<ColumnTexts*> texts_of(cols, nullptr);
  for (std::size_t c : info->categorical_columns) {
    const TextMap& map = text_map_of(*info, c);
    if (rows == 0) continue;
    if (c >= cols) column_out_of_range(c, cols);
    texts_of[c] = &column_texts.emplace_back(map);
  }

  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyRef objects = PyRef::checked(PyArray_SimpleNew(2, dims, NPY_OBJECT));
  auto* array = reinterpret_cast<PyArrayObject*>(objects.get());
  PyRef nan_text = new_str("NaN");
  binding::PyCallContext ctx;  // Ctrl-C while the cells become objects
  engine::PollEvery<binding::kCellsPerSignalPoll> ticks(ctx);
  for (std::size_t r = 0; r < rows; ++r) {
    char* row = PyArray_BYTES(array) + static_cast<npy_intp>(r) * PyArray_STRIDE(array, 0);
    for (std::size_t c = 0; c < cols; ++c) {
      ticks.tick();
      PyObject* cell;
      if (ColumnTexts* texts = texts_of[c]) {
        cell = texts->get(m(r, c));
        cell = Py_NewRef(cell != nullptr ? cell : nan_text.get());
      } else {
        cell = PyRef::checked(PyFloat_FromDouble(m(r, c))).release();
      }
      // The slot holds None or NULL from the array's creation (a NULL reads as None).
      char* slot = row + static_cast<npy_intp>(c) * PyArray_STRIDE(array, 1);
      PyObject* old;
      std::memcpy(&old, slot, sizeof old);
      std::memcpy(slot, &cell, sizeof cell);
      Py_XDECREF(old);
    }
  }
  return objects;
}

// Which columns share their label with another column. Such a label addresses all of them at once,
// so their texts are put in by position.
std::vector<bool> shared_labels(const std::vector<std::string>& labels) {
  std::unordered_map<std::string_view, std::size_t> count;
  for (const std::string& label : labels) ++count[label];
  std::vector<bool> shared(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) shared[i] = count[labels[i]] > 1;
  return shared;
}

// Replaces column c of `frame` by position with an object Series of `values` (str or None): an
// object Series keeps the texts plain str where a list or array could be inferred into a string
// dtype. Its default index matches the frame's.
void set_texts_at(PyObject* pandas, PyObject* frame, std::size_t c, PyObject* values) {
  PyRef series_type = PyRef::checked(PyObject_GetAttrString(pandas, "Series"));
  PyRef args = PyRef::checked(PyTuple_Pack(1, values));
  PyRef kwargs = PyRef::checked(Py_BuildValue("{s:s}", "dtype", "object"));
  PyRef series = PyRef::checked(PyObject_Call(series_type.get(), args.get(), kwargs.get()));
  PyRef done = PyRef::checked(PyObject_CallMethod(frame, "isetitem", "nO", static_cast<Py_ssize_t>(c), series.get()));
}

PyRef dataframe_out(const engine::Matrix& m, const Out& out, const EncodingInfo* info) {
  PyRef pandas = PyRef::checked(PyImport_ImportModule("pandas"));
  PyRef labels = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(out.labels.size())));
  for (std::size_t i = 0; i < out.labels.size(); ++i) {
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(i), new_str(out.labels[i]).release());
  }
  PyRef kwargs = PyRef::checked(PyDict_New());
  binding::check(PyDict_SetItemString(kwargs.get(), "columns", labels.get()));
  PyRef constructor = PyRef::checked(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  // The frame takes the table's own array (pandas 3 would otherwise copy it, as it copies any
  // array it may not own; pandas 2 does not copy an array): nothing else holds it.
  binding::check(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  PyRef array = float64_array(m);
  PyRef args = PyRef::checked(PyTuple_Pack(1, array.get()));
  PyRef frame = PyRef::checked(PyObject_Call(constructor.get(), args.get(), kwargs.get()));
  if (info == nullptr || info->categorical_columns.empty()) return frame;

  PyRef all_rows = PyRef::checked(PySlice_New(nullptr, nullptr, nullptr));
  binding::PyCallContext ctx;  // Ctrl-C while the cells become objects
  engine::PollEvery<binding::kCellsPerSignalPoll> ticks(ctx);
  const std::vector<bool> shared = shared_labels(out.labels);
  for (std::size_t c : info->categorical_columns) {
    ColumnTexts texts(text_map_of(*info, c));
    if (c >= m.cols()) column_out_of_range(c, m.cols());
    PyRef values = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(m.rows())));
    for (std::size_t r = 0; r < m.rows(); ++r) {
      ticks.tick();
      PyObject* text = texts.get(m(r, c));
      if (text == nullptr) text = Py_None;
      Py_INCREF(text);
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(r), text);
    }
    if (c >= out.labels.size()) {
      engine::fail("index out of bounds: categorical column " + std::to_string(c) + " of " +
                   std::to_string(out.labels.size()) + " column labels");
    }
    if (shared[c]) {
      set_texts_at(pandas.get(), frame.get(), c, values.get());
      continue;
    }
    PyRef name = new_str(out.labels[c]);
    // Made an object column first, so that the texts stay plain str (and None stays None) rather
    // than being inferred into a string dtype.
    PyRef column = PyRef::checked(PyObject_GetItem(frame.get(), name.get()));
    PyRef converted = PyRef::checked(PyObject_CallMethod(column.get(), "astype", "s", "object"));
    {
      // `frame[name] = converted` from Python code holds one more reference to the frame (the
      // interpreter's value stack) than this call does; pandas 2.x counts references to detect
      // chained assignment and would warn without it.
      PyRef as_on_the_stack = PyRef::borrow(frame.get());
      binding::check(PyObject_SetItem(frame.get(), name.get(), converted.get()));
    }
    PyRef loc = PyRef::checked(PyObject_GetAttrString(frame.get(), "loc"));
    PyRef key = PyRef::checked(PyTuple_Pack(2, all_rows.get(), name.get()));
    binding::check(PyObject_SetItem(loc.get(), key.get(), values.get()));
  }
  return frame;
}

}  // namespace

PyRef arr_to_out(const engine::Matrix& matrix, Out out, const EncodingInfo* info) {
  if (out.kind == Out::Kind::Array) return array_out(matrix, info);
  return dataframe_out(matrix, out, info);
}

}  // namespace gapforge::interchange
