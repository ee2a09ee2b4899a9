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

PyRef new_str(std::string_view text) {
  return PyRef::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A label from a cell value: truncation toward zero, saturating; NaN has none.
std::optional<std::uint64_t> label_of(double x) {
  if (std::isnan(x)) return std::nullopt;
  if (x <= 0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The texts of one categorical column as Python str objects, made once per distinct label. Labels
// below the map's size (all of them, for a map the encoder made: 0 .. k-1) are found by index,
// others by hash.
class ColumnTexts {
 public:
  explicit ColumnTexts(const TextMap& texts) : texts_(texts), dense_(texts.size()) {}

  // Makes the str of every label in label order, when the column has at least as many cells as
  // labels (nearly all of them are then used): the texts are read one after the other, where
  // making them cell by cell would jump through the texts at random.
  void make_all(std::size_t cells, engine::PollEvery<binding::kCellsPerSignalPoll>& ticks) {
    if (dense_.size() > cells) return;
    for (std::size_t label = 0; label < dense_.size(); ++label) {
      ticks.tick();
      if (!dense_[label].made) make(dense_[label], label);
    }
  }

  // Borrowed reference, or NULL when the cell has no text.
  PyObject* get(double value) {
    const std::optional<std::uint64_t> label = label_of(value);
    if (!label) return nullptr;
    if (*label < dense_.size()) {
      Slot& slot = dense_[*label];
      if (!slot.made) make(slot, *label);
      return slot.text.get();
    }
    auto [it, added] = sparse_.try_emplace(*label);
    if (added) make(it->second, *label);
    return it->second.text.get();
  }

 private:
  struct Slot {
    bool made = false;
    PyRef text;  // empty: the label has no text
  };

  void make(Slot& slot, std::uint64_t label) {
    if (std::optional<std::string_view> text = texts_.find(label)) slot.text = new_str(*text);
    slot.made = true;
  }

  const TextMap& texts_;
  std::vector<Slot> dense_;
  std::unordered_map<std::uint64_t, Slot> sparse_;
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

// A new 1-D object array of the texts of column c: a str per cell, None where a cell has none.
// Polls every few thousand cells.
PyRef text_column(const engine::Matrix& m, std::size_t c, ColumnTexts& texts,
                  engine::PollEvery<binding::kCellsPerSignalPoll>& ticks) {
  npy_intp dims[1] = {static_cast<npy_intp>(m.rows())};
  PyRef array = PyRef::checked(PyArray_SimpleNew(1, dims, NPY_OBJECT));
  auto* cells = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  for (std::size_t r = 0; r < m.rows(); ++r) {
    ticks.tick();
    PyObject* text = texts.get(m(r, c));
    if (text == nullptr) text = Py_None;
    // The slot holds None or NULL from the array's creation (a NULL reads as None).
    PyObject* old = cells[r];
    cells[r] = Py_NewRef(text);
    Py_XDECREF(old);
  }
  return array;
}

// Replaces column c of `frame` by position with an object Series of `values` (str or None): an
// object Series keeps the texts plain str where a list or array could be inferred into a string
// dtype. Its default index matches the frame's; it takes `values` without a copy.
void set_texts_at(PyObject* series_type, PyObject* frame, std::size_t c, PyObject* values) {
  PyRef args = PyRef::checked(PyTuple_Pack(1, values));
  PyRef kwargs = PyRef::checked(Py_BuildValue("{s:s,s:O}", "dtype", "object", "copy", Py_False));
  PyRef series = PyRef::checked(PyObject_Call(series_type, args.get(), kwargs.get()));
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

  ensure_numpy();
  PyRef series_type = PyRef::checked(PyObject_GetAttrString(pandas.get(), "Series"));
  binding::PyCallContext ctx;  // Ctrl-C while the cells become objects
  engine::PollEvery<binding::kCellsPerSignalPoll> ticks(ctx);
  for (std::size_t c : info->categorical_columns) {
    ColumnTexts texts(text_map_of(*info, c));
    if (c >= m.cols()) column_out_of_range(c, m.cols());
    if (c >= out.labels.size()) {
      engine::fail("index out of bounds: categorical column " + std::to_string(c) + " of " +
                   std::to_string(out.labels.size()) + " column labels");
    }
    texts.make_all(m.rows(), ticks);
    // By position: a label may name several columns.
    set_texts_at(series_type.get(), frame.get(), c, text_column(m, c, texts, ticks).get());
  }
  return frame;
}

}  // namespace

PyRef arr_to_out(const engine::Matrix& matrix, Out out, const EncodingInfo* info) {
  if (out.kind == Out::Kind::Array) return array_out(matrix, info);
  return dataframe_out(matrix, out, info);
}

}  // namespace gapforge::interchange
