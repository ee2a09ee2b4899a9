// Tables from Python into a Matrix: recognition by type name, a strided copy for 2-D float64 arrays,
// and the element-wise scan that label-encodes text columns. Numeric NumPy arrays are cast as whole
// arrays and object arrays read through their data pointer (in row blocks when no cell can run
// Python code); other sources cost one item lookup per cell. All Python calls happen here, on the
// calling thread, before any work goes to the pool.
#define GAPFORGE_NUMPY_API_OWNER
#include "interchange/py/numpy_api.hpp"

#include "binding/args.hpp"
#include "binding/py_call_context.hpp"
#include "binding/py_text.hpp"
#include "engine/errors.hpp"
#include "engine/large_buffer.hpp"
#include "engine/number_format.hpp"
#include "engine/pool.hpp"
#include "interchange/label_encode.hpp"
#include "interchange/parallel_copy.hpp"
#include "interchange/py/array_storage.hpp"
#include "interchange/py/table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gapforge::interchange {

void ensure_numpy() {
  if (PyArray_API == nullptr && PyArray_ImportNumPyAPI() < 0) throw binding::PythonErrorSet{};
}

namespace {

using binding::clear_ordinary_error;
using binding::fail_with_python_error;
using binding::PyRef;
using binding::PythonErrorSet;
using binding::utf8_of;

constexpr std::size_t kScanBlockRows = 512;  // rows of matrix (and texts) kept hot by the scan

// The table is held by a new float64 array from the start (array_storage.hpp): when the result is
// a float64 table, that array is the result, with no copy out of the engine.
engine::Matrix allocate_matrix(std::size_t rows, std::size_t cols) {
  try {
    return array_backed_matrix(rows, cols);
  } catch (const std::bad_alloc&) {
    engine::fail("memory allocation of " + std::to_string(rows) + " x " + std::to_string(cols) +
                 " doubles failed");
  }
}

// ---- recognising the container ------------------------------------------------------------------

// The bare type name (__name__, no module) as a str. New reference.
PyRef type_name_of(PyObject* obj) {
  PyRef name = PyRef::checked(PyType_GetName(Py_TYPE(obj)));
  return PyRef::checked(PyObject_Str(name.get()));
}

// The labels when they are a sequence of str; nullopt (no error set) otherwise.
std::optional<std::vector<std::string>> labels_as_texts(PyObject* columns) {
  if (PyUnicode_Check(columns) || !PySequence_Check(columns)) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(columns));
  if (!iterator) {
    clear_ordinary_error();
    return std::nullopt;
  }
  std::vector<std::string> labels;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &size) : nullptr;
    if (data == nullptr) {
      if (PyErr_Occurred()) clear_ordinary_error();  // a str that is not valid UTF-8 (lone surrogates)
      return std::nullopt;
    }
    labels.emplace_back(data, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) {
    clear_ordinary_error();
    return std::nullopt;
  }
  return labels;
}

// Why label `item` at `position` cannot be read, for the note on the error of its conversion.
std::string label_problem(PyObject* item, std::size_t position, bool multi_index) {
  std::string shown = "?";
  if (PyRef repr = PyRef::steal(PyObject_Repr(item))) {
    shown = binding::utf8_of(repr.get());
  } else {
    clear_ordinary_error();
  }
  std::string text = "column label " + shown + " at position " + std::to_string(position);
  if (multi_index) {
    return text + " is a tuple of a MultiIndex: gapforge takes one level of column labels, all str "
                  "or all integers (join the levels into str labels first)";
  }
  if (PyUnicode_Check(item)) {
    if (PyUnicode_AsUTF8AndSize(item, nullptr) == nullptr) {
      PyErr_Clear();
      return text + " holds a lone surrogate, which is not text: column labels must be valid text";
    }
    return text + " is a str while other labels are not: column labels must be all str or all integers";
  }
  if (PyLong_Check(item)) return text + " does not fit a 64-bit signed integer";
  return text + " is a " + Py_TYPE(item)->tp_name + ": column labels must be all str or all integers";
}

// The labels from `tolist()` as 64-bit integers, in decimal. Errors are the interpreter's own; a
// label that fails carries a note naming it and why.
std::vector<std::string> labels_as_integers(PyObject* list, bool multi_index) {
  if (PyUnicode_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PythonErrorSet{};
  }
  if (!PySequence_Check(list)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(list)->tp_name);
    throw PythonErrorSet{};
  }
  PyRef iterator = PyRef::checked(PyObject_GetIter(list));
  std::vector<std::string> labels;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    const long value = index ? PyLong_AsLong(index.get()) : -1;
    if (value == -1 && PyErr_Occurred()) {
      if (binding::error_must_propagate()) throw PythonErrorSet{};
      PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &error, &traceback);  // set aside while the note is written
      PyRef held_type = PyRef::steal(type), held_error = PyRef::steal(error), held_traceback = PyRef::steal(traceback);
      const std::string note = label_problem(item.get(), labels.size(), multi_index);
      PyErr_Restore(held_type.release(), held_error.release(), held_traceback.release());
      binding::rethrow_with_note_text(note);
    }
    static_assert(sizeof(long) == sizeof(std::int64_t), "labels are read as 64-bit integers");
    labels.push_back(std::to_string(value));
  }
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return labels;
}

std::vector<std::string> dataframe_labels(PyObject* frame) {
  PyRef columns = PyRef::checked(PyObject_GetAttrString(frame, "columns"));
  if (auto texts = labels_as_texts(columns.get())) return std::move(*texts);
  PyRef list = PyRef::checked(PyObject_CallMethod(columns.get(), "tolist", nullptr));
  const bool multi_index = std::string_view(Py_TYPE(columns.get())->tp_name).ends_with("MultiIndex");
  return labels_as_integers(list.get(), multi_index);
}

Out recognise(PyObject* obj) {
  PyRef name = type_name_of(obj);
  if (PyUnicode_CompareWithASCIIString(name.get(), "ndarray") == 0 ||
      PyUnicode_CompareWithASCIIString(name.get(), "memmap") == 0) {
    return Out{Out::Kind::Array, {}};
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "DataFrame") == 0) {
    return Out{Out::Kind::DataFrame, dataframe_labels(obj)};
  }
  // Through sys.stdout, so that whatever the caller redirects or captures sees it.
  PySys_FormatStdout("%U\n", name.get());
  PyErr_Format(PyExc_TypeError,
               "Unsupported type: '%U'. Supported types are: numpy.ndarray, pandas.DataFrame",
               name.get());
  throw PythonErrorSet{};
}

// ---- the direct path ----------------------------------------------------------------------------

bool is_2d_float64(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 2) return false;
  PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
  // A byte-swapped float64 is not equivalent and takes the element-wise path.
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64);
  Py_DECREF(float64);
  return equivalent;
}

engine::Matrix copy_float64(PyArrayObject* array) {
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  engine::Matrix m = allocate_matrix(rows, cols);
  if (m.size() == 0) return m;
  const char* base = PyArray_BYTES(array);
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    // Ctrl-C during a large copy (a few tenths of a second per GB): the calling thread checks for
    // signals between the pieces it copies and while it waits for the pool's; a piece on a worker
    // is not started once the copy is abandoned.
    binding::PyCallContext ctx;
    const engine::Poll poll(ctx);
    const engine::WaitPoll waiting(poll);
    parallel_copy(m.data(), base, m.size() * sizeof(double), poll);
    return m;
  }
  // Any order, including negative strides and unaligned data.
  const npy_intp s0 = PyArray_STRIDE(array, 0), s1 = PyArray_STRIDE(array, 1);
  double* out = m.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<npy_intp>(r) * s0;
    for (std::size_t c = 0; c < cols; ++c) {
      std::memcpy(out++, row + static_cast<npy_intp>(c) * s1, sizeof(double));
    }
  }
  return m;
}

// ---- the element-wise path ----------------------------------------------------------------------

std::pair<std::size_t, std::size_t> read_shape(PyObject* obj) {
  PyRef shape = PyRef::steal(PyObject_GetAttrString(obj, "shape"));
  if (!shape) fail_with_python_error("cannot read the table's shape");
  if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) {
    engine::fail(std::string("the table's shape is not a pair of non-negative integers (a ") +
                 Py_TYPE(shape.get())->tp_name +
                 (PyTuple_Check(shape.get()) ? " of " + std::to_string(PyTuple_GET_SIZE(shape.get())) + " items)"
                                             : ")"));
  }
  std::size_t dims[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyRef index = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(shape.get(), i)));
    const std::size_t value = index ? PyLong_AsSize_t(index.get()) : static_cast<std::size_t>(-1);
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
      fail_with_python_error("the table's shape is not a pair of non-negative integers");
    }
    dims[i] = value;
  }
  return {dims[0], dims[1]};
}

// A plain ndarray (not a subclass with its own item lookup) of the given 2-D shape, whose cells can
// therefore be read from memory with the same result as `array[r, c]`.
PyArrayObject* plain_array(PyObject* source, std::size_t rows, std::size_t cols) {
  if (!PyArray_Check(source)) return nullptr;
  PyMappingMethods* own = Py_TYPE(source)->tp_as_mapping;
  if (own == nullptr || own->mp_subscript != PyArray_Type.tp_as_mapping->mp_subscript) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(source);
  if (PyArray_NDIM(array) != 2 || static_cast<std::size_t>(PyArray_DIM(array, 0)) != rows ||
      static_cast<std::size_t>(PyArray_DIM(array, 1)) != cols) {
    return nullptr;
  }
  return array;
}

// float16 to float64 bit for bit as NumPy does it (sign and NaN payload kept): the engine orders
// values by IEEE total order, which sees both.
double half_to_double(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000u) << 48;
  std::uint32_t exponent = h & 0x7c00u;
  std::uint64_t bits;
  if (exponent == 0) {
    std::uint32_t significand = h & 0x03ffu;
    if (significand == 0) {
      bits = sign;
    } else {  // subnormal half: normalise
      significand <<= 1;
      while ((significand & 0x0400u) == 0) {
        significand <<= 1;
        ++exponent;
      }
      bits = sign + (static_cast<std::uint64_t>(1023 - 15 - exponent) << 52) +
             (static_cast<std::uint64_t>(significand & 0x03ffu) << 42);
    }
  } else if (exponent == 0x7c00u) {
    bits = sign + 0x7ff0000000000000ull + (static_cast<std::uint64_t>(h & 0x03ffu) << 42);
  } else {
    bits = sign + ((static_cast<std::uint64_t>(h & 0x7fffu) + 0xfc000u) << 42);
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// How a stored element becomes a double. bool and float16 share their C types with uint8 and
// uint16, so the conversion is chosen by tag, not by type.
enum class Element { Plain, Bool, Half };

template <class T, Element E>
double element_to_double(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (E == Element::Half) return half_to_double(value);
  else if constexpr (E == Element::Bool) return value != 0 ? 1.0 : 0.0;
  else return static_cast<double>(value);
}

// Polls before each chunk of rows, a fraction of a millisecond of work.
template <class T, Element E = Element::Plain>
void cast_into(PyArrayObject* array, engine::Matrix& m, const engine::Poll& poll) {
  const std::size_t cols = m.cols();
  const char* base = PyArray_BYTES(array);
  const npy_intp s0 = PyArray_STRIDE(array, 0), s1 = PyArray_STRIDE(array, 1);
  double* out = m.data();
  engine::parallel_for(m.rows(), engine::grain_for(cols), [&](std::size_t begin, std::size_t end) {
    poll();
    for (std::size_t r = begin; r < end; ++r) {
      const char* row = base + static_cast<npy_intp>(r) * s0;
      double* dst = out + r * cols;
      for (std::size_t c = 0; c < cols; ++c) {
        dst[c] = element_to_double<T, E>(row + static_cast<npy_intp>(c) * s1);
      }
    }
  });
}

// Every cell of a native-order boolean, integer or float array reads as a double, so no column can
// turn textual: the whole array is cast at once, with the values float(array[r, c]) would give.
bool cast_numeric(PyArrayObject* array, engine::Matrix& m) {
  if (!PyArray_ISNOTSWAPPED(array)) return false;
  binding::PyCallContext ctx;
  const engine::Poll poll(ctx);
  const engine::WaitPoll waiting(poll);
  switch (PyArray_TYPE(array)) {
    case NPY_BOOL: cast_into<npy_bool, Element::Bool>(array, m, poll); return true;
    case NPY_BYTE: cast_into<npy_byte>(array, m, poll); return true;
    case NPY_UBYTE: cast_into<npy_ubyte>(array, m, poll); return true;
    case NPY_SHORT: cast_into<npy_short>(array, m, poll); return true;
    case NPY_USHORT: cast_into<npy_ushort>(array, m, poll); return true;
    case NPY_INT: cast_into<npy_int>(array, m, poll); return true;
    case NPY_UINT: cast_into<npy_uint>(array, m, poll); return true;
    case NPY_LONG: cast_into<npy_long>(array, m, poll); return true;
    case NPY_ULONG: cast_into<npy_ulong>(array, m, poll); return true;
    case NPY_LONGLONG: cast_into<npy_longlong>(array, m, poll); return true;
    case NPY_ULONGLONG: cast_into<npy_ulonglong>(array, m, poll); return true;
    case NPY_HALF: cast_into<npy_half, Element::Half>(array, m, poll); return true;
    case NPY_FLOAT: cast_into<npy_float>(array, m, poll); return true;
    case NPY_DOUBLE: cast_into<npy_double>(array, m, poll); return true;
    default: return false;
  }
}

// Cells by (row, column): straight from an object array's memory when possible (what item lookup
// would return), else by item lookup with a (row, column) tuple.
class CellReader {
 public:
  CellReader(PyObject* source, std::size_t rows, std::size_t cols)
      : source_(source), rows_(rows), cols_(cols) {
    PyArrayObject* array = plain_array(source, rows, cols);
    if (array != nullptr && PyArray_TYPE(array) == NPY_OBJECT) objects_ = array;
  }

  bool direct() const { return objects_ != nullptr; }

  // The object in cell (r, c) of an object array, borrowed; NULL when cells are looked up instead.
  PyObject* peek(std::size_t r, std::size_t c) const {
    if (objects_ == nullptr || PyArray_NDIM(objects_) != 2 ||
        static_cast<std::size_t>(PyArray_DIM(objects_, 0)) != rows_ ||
        static_cast<std::size_t>(PyArray_DIM(objects_, 1)) != cols_) {
      return nullptr;
    }
    PyObject* item;
    std::memcpy(&item, PyArray_BYTES(objects_) + static_cast<npy_intp>(r) * PyArray_STRIDE(objects_, 0) +
                           static_cast<npy_intp>(c) * PyArray_STRIDE(objects_, 1),
                sizeof item);
    return item != nullptr ? item : Py_None;  // NumPy reads a NULL slot as None
  }

  // New reference. A failed lookup is an internal failure.
  PyRef get(std::size_t r, std::size_t c) const {
    // Re-checked per cell (in peek): a cell's __float__ or __str__ may have reshaped the array.
    if (PyObject* item = peek(r, c)) return PyRef::borrow(item);
    PyRef row = PyRef::steal(PyLong_FromSize_t(r));
    PyRef col = PyRef::steal(PyLong_FromSize_t(c));
    PyRef key = row && col ? PyRef::steal(PyTuple_Pack(2, row.get(), col.get())) : PyRef();
    PyRef item = key ? PyRef::steal(PyObject_GetItem(source_, key.get())) : PyRef();
    if (!item) {
      fail_with_python_error("cannot read cell (" + std::to_string(r) + ", " + std::to_string(c) +
                             ") of the table");
    }
    return item;
  }

 private:
  PyObject* source_;
  std::size_t rows_, cols_;
  PyArrayObject* objects_ = nullptr;
};

// pandas' missing value NA. NAType has one instance, so its type identifies it; the type is
// recognised once (by name, then against pandas.NA) and kept for the life of the process.
bool is_pandas_na(PyObject* cell) {
  static PyTypeObject* na_type = nullptr;
  if (na_type != nullptr) return Py_TYPE(cell) == na_type;
  if (!std::string_view(Py_TYPE(cell)->tp_name).ends_with("NAType")) return false;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* pandas = modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, "pandas") : nullptr;
  if (pandas == nullptr) return false;
  PyRef na = PyRef::steal(PyObject_GetAttrString(pandas, "NA"));
  if (!na) clear_ordinary_error();
  if (na.get() != cell) return false;
  na_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(cell))));
  return true;
}

// Cells whose float conversion and str() are compiled code (the interpreter's, and pandas' for its
// NA): reading them runs no Python code, so they can be read without holding a reference (no
// refcount writes to the cells), and no cell is dropped while the table is read.
bool is_inert(PyObject* cell) {
  return PyFloat_CheckExact(cell) || PyUnicode_CheckExact(cell) || PyLong_CheckExact(cell) ||
         PyBool_Check(cell) || cell == Py_None || is_pandas_na(cell);
}

// The interpreter's float conversion; false when it refuses (the error is discarded). pandas' NA
// is a missing number and reads as NaN, so that a nullable numeric column stays numeric.
bool read_double(PyObject* cell, double& value) {
  if (PyFloat_CheckExact(cell)) {
    value = PyFloat_AS_DOUBLE(cell);
    return true;
  }
  if (PyUnicode_CheckExact(cell)) return false;  // str has no float conversion: skip the call
  if (is_pandas_na(cell)) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  value = PyFloat_AsDouble(cell);
  if (value == -1.0 && PyErr_Occurred()) {
    clear_ordinary_error();  // a refusal: the column turns textual
    return false;
  }
  return true;
}

// str() of a cell as UTF-8 (each lone surrogate becomes one U+FFFD). A str that stays alive while
// the table is encoded (`kept`: a cell the scan borrows from an array that holds it, while no
// Python code can run) is read in place; any other text is copied into the column's arena.
std::string_view cell_text(ColumnScan& column, PyObject* cell, bool kept) {
  if (PyUnicode_CheckExact(cell)) {
    if (kept) {
      if (PyUnicode_IS_COMPACT_ASCII(cell)) {
        return {static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))};
      }
      Py_ssize_t size = 0;
      if (const char* data = PyUnicode_AsUTF8AndSize(cell, &size)) return {data, static_cast<std::size_t>(size)};
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonErrorSet{};
      PyErr_Clear();  // lone surrogates: utf8_of replaces them
    }
    return column.made.add(utf8_of(cell));
  }
  PyRef text = PyRef::steal(PyObject_Str(cell));
  if (!text) fail_with_python_error("cant convert to str");
  return column.made.add(utf8_of(text.get()));
}

struct EncodedTable {
  engine::Matrix matrix;
  EncodingInfo info;
};

// Cells read between two polls.
using CellTicks = engine::PollEvery<binding::kCellsPerSignalPoll>;

// One cell of column c at row r: a number goes straight into the matrix; a text (or the first
// non-number, which turns the column textual) into the column's texts.
void scan_cell(ColumnScan& column, PyObject* cell, std::size_t r, std::size_t c, engine::Matrix& m,
               bool kept) {
  if (column.textual) {
    column.texts.push_back(cell_text(column, cell, kept));
    return;
  }
  double value;
  if (read_double(cell, value)) {
    m(r, c) = value;
    return;
  }
  // The numbers before the first text are rewritten in the shortest decimal form.
  column.textual = true;
  column.texts.reserve(m.rows());
  for (std::size_t i = 0; i < r; ++i) column.texts.push_back(column.made.add(engine::format_number(m(i, c))));
  column.texts.push_back(cell_text(column, cell, kept));
}

// The scan in the order Python sees its calls: column by column, row by row. Python code may run
// here and drop cells the scan has passed, so every text is copied.
void scan_in_order(const CellReader& cells, std::vector<ColumnScan>& columns, engine::Matrix& m,
                   CellTicks& ticks) {
  for (std::size_t c = 0; c < m.cols(); ++c) {
    for (std::size_t r = 0; r < m.rows(); ++r) {
      ticks.tick();
      PyObject* cell = cells.peek(r, c);
      PyRef held;  // a cell that may run Python code must be held: that code could drop it
      if (cell == nullptr || !is_inert(cell)) {
        held = cells.get(r, c);
        cell = held.get();
      }
      scan_cell(columns[c], cell, r, c, m, false);
    }
  }
}

// The same scan over blocks of rows, which keeps the matrix rows being written in cache. Only valid
// while every cell is inert (then no Python code runs and the order is unobservable); returns false
// at the first cell that is not, and the caller scans again in order. The array holds every cell
// until the table is encoded, so str cells are read in place.
bool scan_in_blocks(const CellReader& cells, std::vector<ColumnScan>& columns, engine::Matrix& m,
                    CellTicks& ticks) {
  for (std::size_t first = 0; first < m.rows(); first += kScanBlockRows) {
    const std::size_t last = std::min(m.rows(), first + kScanBlockRows);
    for (std::size_t c = 0; c < m.cols(); ++c) {
      for (std::size_t r = first; r < last; ++r) {
        ticks.tick();
        PyObject* cell = cells.peek(r, c);
        if (cell == nullptr || !is_inert(cell)) return false;
        scan_cell(columns[c], cell, r, c, m, true);
      }
    }
  }
  return true;
}

// Column-major scan semantics: a column is numeric until its first cell that is not a number; the
// numbers before it are rewritten in the shortest decimal form, the cells after it by str().
EncodedTable encode_object_array(PyObject* source, std::size_t rows, std::size_t cols) {
  engine::Matrix matrix = allocate_matrix(rows, cols);
  if (PyArrayObject* array = plain_array(source, rows, cols); array != nullptr && cast_numeric(array, matrix)) {
    return {std::move(matrix), EncodingInfo{}};
  }
  CellReader cells(source, rows, cols);
  std::vector<ColumnScan> columns(cols);
  binding::PyCallContext ctx;  // Ctrl-C while the cells are read and while the texts are labelled
  CellTicks ticks(ctx);
  bool scanned = false;
  if (cells.direct()) {
    // A failure met out of order (say, a str() that fails further down an earlier column) may not
    // be the one the ordered scan meets first: any failure here means scanning again in order.
    try {
      scanned = scan_in_blocks(cells, columns, matrix, ticks);
    } catch (...) {
      if (ctx.interrupted()) throw;
      PyErr_Clear();
    }
  }
  if (!scanned) {
    columns.assign(cols, ColumnScan{});
    scan_in_order(cells, columns, matrix, ticks);
  }
  for (ColumnScan& column : columns) column.in_matrix = !column.textual;
  // Labelling runs on the pool: the calling thread polls in its own share and while it waits.
  const engine::Poll poll(ctx);
  const engine::WaitPoll waiting(poll);
  EncodingInfo info = fill_and_collect(columns, matrix, poll);
  return {std::move(matrix), std::move(info)};
}

// ---- a pandas DataFrame read column by column --------------------------------------------------
//
// `.values` of a frame with text columns is a new object array: one Python float per number, and
// for pandas' string dtype one new str per text. Read column by column instead, each in its own
// storage: float64 columns by their values, object columns by their cells (the objects `.values`
// would hold), pyarrow-backed string columns by their offsets and bytes. The result is what the
// scan of `.values` gives, cell for cell; a frame holding anything else (another dtype, a cell
// whose conversion is Python code) is read through `.values` as before.

using ArrowStrings = StoredTexts::Chunk;

// An attribute as a size, or nullopt (no error left set) when it is missing or not one.
std::optional<std::size_t> size_attribute(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value) {
    clear_ordinary_error();
    return std::nullopt;
  }
  const std::size_t size = PyLong_Check(value.get()) ? PyLong_AsSize_t(value.get()) : static_cast<std::size_t>(-1);
  if (size == static_cast<std::size_t>(-1)) {
    if (PyErr_Occurred()) clear_ordinary_error();
    return std::nullopt;
  }
  return size;
}

// The chunks of a pyarrow string or large_string ChunkedArray; nullopt for any other kind.
std::optional<std::vector<ArrowStrings>> arrow_strings(PyObject* chunked) {
  PyRef chunks = PyRef::steal(PyObject_GetAttrString(chunked, "chunks"));
  if (!chunks || !PyList_Check(chunks.get())) {
    if (!chunks) clear_ordinary_error();
    return std::nullopt;
  }
  std::vector<ArrowStrings> out;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(chunks.get()); ++k) {
    PyObject* chunk = PyList_GET_ITEM(chunks.get(), k);
    PyRef type = PyRef::steal(PyObject_GetAttrString(chunk, "type"));
    PyRef type_name = type ? PyRef::steal(PyObject_Str(type.get())) : PyRef();
    if (!type_name) {
      clear_ordinary_error();
      return std::nullopt;
    }
    ArrowStrings strings;
    if (PyUnicode_CompareWithASCIIString(type_name.get(), "string") == 0) strings.offset_width = 4;
    else if (PyUnicode_CompareWithASCIIString(type_name.get(), "large_string") == 0) strings.offset_width = 8;
    else return std::nullopt;
    const Py_ssize_t n = PyObject_Size(chunk);
    const auto offset = size_attribute(chunk, "offset");
    PyRef buffers = PyRef::steal(PyObject_CallMethod(chunk, "buffers", nullptr));
    if (n < 0 || !offset || !buffers || !PyList_Check(buffers.get()) || PyList_GET_SIZE(buffers.get()) != 3) {
      if (PyErr_Occurred()) clear_ordinary_error();
      return std::nullopt;
    }
    strings.length = static_cast<std::size_t>(n);
    strings.offset = *offset;
    std::size_t sizes[3] = {0, 0, 0};
    const char* addresses[3] = {nullptr, nullptr, nullptr};
    for (Py_ssize_t b = 0; b < 3; ++b) {
      PyObject* buffer = PyList_GET_ITEM(buffers.get(), b);
      if (buffer == Py_None) continue;
      const auto address = size_attribute(buffer, "address");
      const auto size = size_attribute(buffer, "size");
      if (!address || !size) return std::nullopt;
      addresses[b] = reinterpret_cast<const char*>(*address);
      sizes[b] = *size;
    }
    const std::size_t end = strings.offset + strings.length;
    if (strings.length == 0) {
      out.push_back(strings);
      continue;
    }
    if (addresses[1] == nullptr || sizes[1] < (end + 1) * strings.offset_width) return std::nullopt;
    if (addresses[0] != nullptr && sizes[0] * 8 < end) return std::nullopt;
    strings.validity = reinterpret_cast<const std::uint8_t*>(addresses[0]);
    strings.offsets = addresses[1];
    strings.bytes = addresses[2] != nullptr ? addresses[2] : "";
    strings.bytes_size = sizes[2];
    out.push_back(strings);
  }
  return out;
}

// One column of a frame and where its values are read from.
struct FrameColumn {
  enum class Kind { Float64, Objects, Arrow } kind;
  PyRef storage;                       // the ndarray, or the pyarrow ChunkedArray
  std::vector<ArrowStrings> chunks;    // Arrow
  std::string missing_text;            // Arrow: str() of the dtype's missing value
};

// The frame's column `c` as a Series (by position, whatever its label). New reference.
PyRef column_at(PyObject* iloc, std::size_t c) {
  PyRef all = PyRef::checked(PySlice_New(nullptr, nullptr, nullptr));
  PyRef index = PyRef::checked(PyLong_FromSize_t(c));
  PyRef key = PyRef::checked(PyTuple_Pack(2, all.get(), index.get()));
  return PyRef::steal(PyObject_GetItem(iloc, key.get()));
}

// A 1-D ndarray of `rows` elements of the given type number, from series.to_numpy().
PyRef numpy_values(PyObject* series, std::size_t rows, int type) {
  PyRef values = PyRef::steal(PyObject_CallMethod(series, "to_numpy", nullptr));
  if (!values) return values;
  auto* array = reinterpret_cast<PyArrayObject*>(values.get());
  if (!PyArray_CheckExact(values.get()) || PyArray_NDIM(array) != 1 ||
      static_cast<std::size_t>(PyArray_DIM(array, 0)) != rows || PyArray_TYPE(array) != type ||
      !PyArray_ISNOTSWAPPED(array)) {
    return PyRef();
  }
  return values;
}

// How column `c` can be read, or nullopt when only `.values` serves. Python errors in these
// look-ups are not the caller's: they send the frame to `.values` (which then meets its own).
std::optional<FrameColumn> frame_column(PyObject* iloc, std::size_t c, std::size_t rows) {
  PyRef series = column_at(iloc, c);
  PyRef dtype = series ? PyRef::steal(PyObject_GetAttrString(series.get(), "dtype")) : PyRef();
  if (!dtype) {
    clear_ordinary_error();
    return std::nullopt;
  }
  std::optional<FrameColumn> column;
  if (PyArray_DescrCheck(dtype.get())) {
    const int type = reinterpret_cast<PyArray_Descr*>(dtype.get())->type_num;
    if (type == NPY_DOUBLE || type == NPY_OBJECT) {
      if (PyRef values = numpy_values(series.get(), rows, type)) {
        column = FrameColumn{type == NPY_DOUBLE ? FrameColumn::Kind::Float64 : FrameColumn::Kind::Objects,
                             std::move(values), {}, {}};
      }
    }
  } else if (std::string_view(Py_TYPE(dtype.get())->tp_name).ends_with("StringDtype")) {
    PyRef storage = PyRef::steal(PyObject_GetAttrString(dtype.get(), "storage"));
    PyRef na = PyRef::steal(PyObject_GetAttrString(dtype.get(), "na_value"));
    PyRef na_text = na ? PyRef::steal(PyObject_Str(na.get())) : PyRef();
    if (storage && na_text && PyUnicode_Check(storage.get())) {
      const std::string kind = utf8_of(storage.get());
      if (kind == "python") {
        if (PyRef values = numpy_values(series.get(), rows, NPY_OBJECT)) {
          column = FrameColumn{FrameColumn::Kind::Objects, std::move(values), {}, {}};
        }
      } else if (kind == "pyarrow" || kind == "pyarrow_numpy") {
        PyRef array = PyRef::steal(PyObject_GetAttrString(series.get(), "array"));
        PyRef chunked = array ? PyRef::steal(PyObject_CallMethod(array.get(), "__arrow_array__", nullptr)) : PyRef();
        std::optional<std::vector<ArrowStrings>> chunks;
        if (chunked) chunks = arrow_strings(chunked.get());
        std::size_t total = 0;
        if (chunks) for (const ArrowStrings& chunk : *chunks) total += chunk.length;
        const std::string missing = utf8_of(na_text.get());
        if (chunks && total == rows && is_missing_marker(missing)) {
          column = FrameColumn{FrameColumn::Kind::Arrow, std::move(chunked), std::move(*chunks), missing};
        }
      }
    }
  }
  if (PyErr_Occurred()) clear_ordinary_error();
  return column;
}

// An object column's cells, in row order, as the scan of `.values` reads them. False at the first
// cell that is not inert (its conversion could run Python code): the frame is then read through
// `.values`, in the order the scan must keep.
bool scan_objects(PyArrayObject* values, ColumnScan& column, std::size_t c, engine::Matrix& m, CellTicks& ticks) {
  const char* base = PyArray_BYTES(values);
  const npy_intp stride = PyArray_STRIDE(values, 0);
  for (std::size_t r = 0; r < m.rows(); ++r) {
    ticks.tick();
    PyObject* cell;
    std::memcpy(&cell, base + static_cast<npy_intp>(r) * stride, sizeof cell);
    if (cell == nullptr) cell = Py_None;
    if (!is_inert(cell)) return false;
    scan_cell(column, cell, r, c, m, true);
  }
  return true;
}

// A pyarrow string column as `.values` would show it: each text a str, each null the dtype's
// missing value, which is a missing number (NaN) until the column's first text and its str() after.
// Its texts are read where they are, when the column is labelled; a column without any text is
// numbers, all NaN.
void scan_arrow(const FrameColumn& source, ColumnScan& column, std::size_t c, engine::Matrix& m) {
  const std::size_t first = first_valid_row(source.chunks);
  if (first == m.rows()) {
    for (std::size_t r = 0; r < m.rows(); ++r) m(r, c) = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  column.textual = true;
  column.stored = StoredTexts{source.chunks, first, source.missing_text};
}

// Writes the float64 columns into the matrix, in parallel over rows.
void copy_float_columns(const std::vector<std::pair<std::size_t, PyArrayObject*>>& floats, engine::Matrix& m,
                        const engine::Poll& poll) {
  if (floats.empty() || m.rows() == 0) return;
  struct Source {
    std::size_t column;
    const char* base;
    npy_intp stride;
  };
  std::vector<Source> sources;
  for (const auto& [c, array] : floats) sources.push_back({c, PyArray_BYTES(array), PyArray_STRIDE(array, 0)});
  const std::size_t cols = m.cols();
  double* out = m.data();
  engine::parallel_for(m.rows(), engine::grain_for(sources.size()), [&](std::size_t begin, std::size_t end) {
    poll();
    for (const Source& source : sources) {
      for (std::size_t r = begin; r < end; ++r) {
        std::memcpy(out + r * cols + source.column, source.base + static_cast<npy_intp>(r) * source.stride,
                    sizeof(double));
      }
    }
  });
}

// The frame read column by column, or nullopt when it must be read through `.values`: it is not
// pandas' DataFrame itself (a subclass may have `.values` of its own), has no rows or columns, no
// column that holds texts (then `.values` is one numeric array, cast at once), a column of another
// dtype, or a cell whose conversion could run Python code.
std::optional<EncodedTable> encode_frame_columns(PyObject* frame, std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return std::nullopt;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* pandas = modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, "pandas") : nullptr;
  if (pandas == nullptr) return std::nullopt;
  PyRef frame_type = PyRef::steal(PyObject_GetAttrString(pandas, "DataFrame"));
  if (!frame_type) clear_ordinary_error();
  if (!frame_type || reinterpret_cast<PyObject*>(Py_TYPE(frame)) != frame_type.get()) return std::nullopt;
  PyRef iloc = PyRef::steal(PyObject_GetAttrString(frame, "iloc"));
  if (!iloc) {
    clear_ordinary_error();
    return std::nullopt;
  }
  std::vector<FrameColumn> sources;  // holds the storage of every text read in place
  bool any_text = false;
  for (std::size_t c = 0; c < cols; ++c) {
    std::optional<FrameColumn> column = frame_column(iloc.get(), c, rows);
    if (!column) return std::nullopt;
    any_text = any_text || column->kind != FrameColumn::Kind::Float64;
    sources.push_back(std::move(*column));
  }
  if (!any_text) return std::nullopt;

  engine::Matrix matrix = allocate_matrix(rows, cols);
  std::vector<ColumnScan> columns(cols);
  std::vector<std::pair<std::size_t, PyArrayObject*>> floats;
  binding::PyCallContext ctx;  // Ctrl-C while the cells are read and while the texts are labelled
  CellTicks ticks(ctx);
  for (std::size_t c = 0; c < cols; ++c) {
    const FrameColumn& source = sources[c];
    auto* array = reinterpret_cast<PyArrayObject*>(source.storage.get());
    switch (source.kind) {
      case FrameColumn::Kind::Float64: floats.emplace_back(c, array); break;
      case FrameColumn::Kind::Objects:
        if (!scan_objects(array, columns[c], c, matrix, ticks)) return std::nullopt;
        break;
      case FrameColumn::Kind::Arrow: scan_arrow(source, columns[c], c, matrix); break;
    }
  }
  for (ColumnScan& column : columns) column.in_matrix = !column.textual;
  // Copying and labelling run on the pool: the calling thread polls in its own share and while it
  // waits.
  const engine::Poll poll(ctx);
  const engine::WaitPoll waiting(poll);
  copy_float_columns(floats, matrix, poll);
  EncodingInfo info = fill_and_collect(columns, matrix, poll);
  return EncodedTable{std::move(matrix), std::move(info)};
}

}  // namespace

Converted pyany_to_vec(PyObject* obj, std::optional<StringEncoding> encoding) {
  Out out = recognise(obj);
  ensure_numpy();
  if (is_2d_float64(obj)) {
    return {copy_float64(reinterpret_cast<PyArrayObject*>(obj)), std::nullopt, std::move(out)};
  }
  if (!encoding) {
    PyErr_SetString(PyExc_Exception, "Provide a way to encode String!");
    throw PythonErrorSet{};
  }
  const auto [rows, cols] = read_shape(obj);
  PyRef source = PyRef::borrow(obj);
  if (out.kind == Out::Kind::DataFrame) {
    if (std::optional<EncodedTable> table = encode_frame_columns(obj, rows, cols)) {
      return {std::move(table->matrix), std::move(table->info), std::move(out)};
    }
    source = PyRef::steal(PyObject_GetAttrString(obj, "values"));
    if (!source) fail_with_python_error("cannot read the DataFrame's values");
  }
  EncodedTable table = encode_object_array(source.get(), rows, cols);
  return {std::move(table.matrix), std::move(table.info), std::move(out)};
}

}  // namespace gapforge::interchange
