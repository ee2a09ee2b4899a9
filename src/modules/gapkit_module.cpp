// gapkit's native part, the module gapkit._core: the MCAR generator (with MCAR._holes, a call on
// the float64 columns of a polars or pyarrow table that returns the cells it blanked), and for gapkit.amputate
// mcar_in, mcar_each, mnar_in, mnar_each and mar_in, which run an MCAR, gapforge.MNAR or
// gapforge.MAR object on chosen columns of a table converted once. It lives in the same shared
// object as gapforge and datashim, so one worker pool and one set of table conversions serve all
// three; python/gapkit/_native.py loads it. The binding binds and converts, takes the borrow and
// hands the table to the engine (mcar.hpp, mnar_each.hpp, mechanisms.hpp); every function body
// runs inside the entry guard.
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/py_call_context.hpp"
#include "engine/column_subset.hpp"
#include "engine/mcar.hpp"
#include "engine/mnar_each.hpp"
#include "engine/mechanisms.hpp"
#include "engine/pool.hpp"
#include "modules/gapkit_probabilistic.hpp"
#include "engine/rng.hpp"
#include "interchange/py/numpy_api.hpp"
#include "interchange/py/table.hpp"
#include "modules/generator_state.hpp"

#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

// The state of one MCAR object. Holds no Python references.
struct Mcar {
  binding::BorrowFlag borrow;
  engine::SeededRng rng;
};

using McarObject = binding::Instance<Mcar>;

constexpr std::array<const char*, 1> kNewParams = {"random_seed"};
constexpr std::array<const char*, 2> kCallParams = {"data", "missing_rate"};

PyObject* mcar_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    binding::bind_arguments("MCAR.__new__()", kNewParams, 0, args, kwargs, bound);
    std::optional<std::uint64_t> seed;
    if (bound[0] != nullptr && bound[0] != Py_None) seed = binding::to_u64(bound[0], "random_seed");
    engine::SeededRng rng = engine::build_rng(seed);
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) throw PythonErrorSet{};
    new (&McarObject::of(self)) Mcar{{}, rng};
    return self;
  });
}

// The frame of MAR and MNAR calls: bind, borrow, the rate before the table, the engine, the table
// back in the caller's kind.
PyObject* mcar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> bound{};
    binding::bind_arguments("MCAR.__call__()", kCallParams, 2, args, kwargs, bound);
    Mcar& m = McarObject::of(self);
    binding::BorrowFlag::Exclusive borrow(m.borrow);
    const double missing_rate = binding::to_double(bound[1], "missing_rate");
    auto table = interchange::pyany_to_vec(bound[0], interchange::StringEncoding::Label);
    binding::PyCallContext ctx;
    const auto dropped = engine::drop_mcar(table.matrix, missing_rate, m.rng, ctx);
    if (!dropped) throw binding::ErrorsRaised(dropped.error());
    return interchange::arr_to_out(table.matrix, std::move(table.out), table.info ? &*table.info : nullptr)
        .release();
  });
}

// The columns of a polars or pyarrow table as gapkit._frames reads them: one buffer per column,
// held for the call, each 1-D, contiguous float64 and of the same length (NaN where missing).
class ColumnBuffers {
 public:
  explicit ColumnBuffers(PyObject* columns) {
    PyRef items = PyRef::checked(PySequence_Fast(columns, "data must be a list of float64 columns"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    views_.reserve(static_cast<std::size_t>(n));
    pointers_.reserve(static_cast<std::size_t>(n));
    try {
      for (Py_ssize_t j = 0; j < n; ++j) hold(PySequence_Fast_GET_ITEM(items.get(), j), j);
    } catch (...) {
      release();
      throw;
    }
  }
  ~ColumnBuffers() { release(); }
  ColumnBuffers(const ColumnBuffers&) = delete;
  ColumnBuffers& operator=(const ColumnBuffers&) = delete;

  std::size_t rows() const { return views_.empty() ? 0 : static_cast<std::size_t>(views_.front().shape[0]); }
  std::size_t cols() const { return views_.size(); }
  std::span<const double* const> pointers() const { return pointers_; }

 private:
  void hold(PyObject* column, Py_ssize_t j) {
    Py_buffer view;
    if (PyObject_GetBuffer(column, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw PythonErrorSet{};
    views_.push_back(view);
    pointers_.push_back(static_cast<const double*>(view.buf));
    const std::string_view format = view.format == nullptr ? "" : view.format;
    const bool float64 = view.ndim == 1 && view.itemsize == sizeof(double) &&
                         (format == "d" || format == "<d" || format == "=d");
    if (!float64 || view.shape[0] != views_.front().shape[0]) {
      PyErr_Format(PyExc_TypeError, "column %zd is not a float64 column of the table's length", j);
      throw PythonErrorSet{};
    }
  }
  void release() noexcept {
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
    views_.clear();
    pointers_.clear();
  }

  std::vector<Py_buffer> views_;
  std::vector<const double*> pointers_;  // each view's buffer
};

// MCAR._holes(data, missing_rate) -> mask: the call of mcar_call on a table given as a list of
// float64 columns (gapkit._frames, for polars and pyarrow tables), returning which cells it blanked
// (a rows x columns boolean array in column order) instead of the holed table: those tables take
// the holes as nulls, so the holed values themselves are not needed. The same arguments, checks,
// draws and errors as a call.
PyObject* mcar_holes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> bound{};
    binding::bind_arguments("MCAR.__call__()", kCallParams, 2, args, kwargs, bound);
    Mcar& m = McarObject::of(self);
    binding::BorrowFlag::Exclusive borrow(m.borrow);
    const double missing_rate = binding::to_double(bound[1], "missing_rate");
    const ColumnBuffers columns(bound[0]);
    interchange::ensure_numpy();
    npy_intp shape[2] = {static_cast<npy_intp>(columns.rows()), static_cast<npy_intp>(columns.cols())};
    PyRef mask = PyRef::checked(PyArray_ZEROS(2, shape, NPY_BOOL, /*fortran=*/1));
    auto* marks = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    binding::PyCallContext ctx;
    const auto dropped = engine::mark_mcar(columns.pointers(), columns.rows(), missing_rate, m.rng, ctx,
                                           {marks, columns.rows() * columns.cols()});
    if (!dropped) throw binding::ErrorsRaised(dropped.error());
    return mask.release();
  });
}

PyMethodDef kMcarMethods[] = {
    {"_holes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mcar_holes)),
     METH_VARARGS | METH_KEYWORDS,
     "_holes($self, data, missing_rate)\n--\n\n"
     "A call on a list of float64 columns that returns which cells it blanked: a rows x columns\n"
     "boolean array in column order. For gapkit's polars and pyarrow tables."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* mcar_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    binding::BorrowFlag::Shared borrow(McarObject::of(self).borrow);
    return PyUnicode_FromString("MCAR()");
  });
}

// The parameters of mcar_in and mar_in.
constexpr std::array<const char*, 4> kMarInParams = {"generator", "data", "missing_rate", "columns"};

// The state of `obj` if it is a gapforge.MAR or gapforge.MNAR (as `cls` names), else a TypeError.
Generator& generator_state(PyObject* obj, const char* cls, const char* caller) {
  PyRef gapforge_module = PyRef::checked(PyImport_ImportModule("gapforge"));
  PyRef type = PyRef::checked(PyObject_GetAttrString(gapforge_module.get(), cls));
  if (!PyType_Check(type.get()) || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type.get()))) {
    PyErr_Format(PyExc_TypeError, "%s needs a gapforge.%s object, not %s", caller, cls, Py_TYPE(obj)->tp_name);
    throw PythonErrorSet{};
  }
  return GeneratorObject::of(obj);
}

// The column positions of `columns`, a sequence of integers.
std::vector<std::size_t> positions_of(PyObject* columns) {
  PyRef items = PyRef::checked(PySequence_Fast(columns, "columns must be a sequence of integers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::size_t> positions;
  positions.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    positions.push_back(binding::to_u64(PySequence_Fast_GET_ITEM(items.get(), i), "columns"));
  }
  return positions;
}

// mar_in(generator, data, missing_rate, columns) -> (holed table, [(target, driver), ...]): a MAR
// call whose targets come from `columns` (positions, distinct; engine/call_setup.hpp, MarScope),
// in the frame of MAR.__call__: the generator's borrow, the rate before the table, its warning.
PyObject* mar_in(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    binding::bind_arguments("mar_in()", kMarInParams, 4, args, kwargs, bound);
    Generator& g = generator_state(bound[0], "MAR", "mar_in()");
    const std::vector<std::size_t> pool = positions_of(bound[3]);
    binding::BorrowFlag::Exclusive borrow(g.borrow);
    const double missing_rate = binding::to_double(bound[2], "missing_rate");
    auto table = interchange::pyany_to_vec(bound[1], interchange::StringEncoding::Label);
    binding::PyCallContext ctx;
    std::vector<engine::Pair> pairs;
    const auto dropped = engine::drop_mar_in(table.matrix, engine::MarScope{pool, &pairs}, g.mode,
                                             g.max_missing_per_column, missing_rate, g.rng, ctx);
    if (!dropped) throw binding::ErrorsRaised(dropped.error());
    PyRef out = interchange::arr_to_out(table.matrix, std::move(table.out), table.info ? &*table.info : nullptr);
    PyRef chosen = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(pairs[i].target),
                                     static_cast<Py_ssize_t>(pairs[i].driver));
      if (pair == nullptr) throw PythonErrorSet{};
      PyList_SET_ITEM(chosen.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return PyTuple_Pack(2, out.get(), chosen.get());
  });
}

// The rates of mcar_each and mnar_each: a sequence of numbers, one per column.
std::vector<double> rates_of(PyObject* rates, std::size_t columns, const char* caller) {
  PyRef items = PyRef::checked(PySequence_Fast(rates, "missing_rate must be a sequence of numbers"));
  if (PySequence_Fast_GET_SIZE(items.get()) != static_cast<Py_ssize_t>(columns)) {
    PyErr_Format(PyExc_ValueError, "%s: one rate per column", caller);
    throw PythonErrorSet{};
  }
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    out.push_back(binding::to_double(PySequence_Fast_GET_ITEM(items.get(), i), "missing_rate"));
  }
  return out;
}

// mcar_in(generator, data, missing_rate, columns) -> holed table: an MCAR call on the column
// positions `columns` (increasing) only, as if the table held only them (engine/mcar.hpp).
// mcar_each(generator, data, missing_rate, columns): the same with a list of rates, one per
// column, each column blanked by its own rate, one after the other.
template <bool PerColumn>
PyObject* mcar_in(PyObject* module, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    binding::bind_arguments(PerColumn ? "mcar_each()" : "mcar_in()", kMarInParams, 4, args, kwargs, bound);
    PyRef mcar_type = PyRef::checked(PyObject_GetAttrString(module, "MCAR"));
    if (!PyObject_TypeCheck(bound[0], reinterpret_cast<PyTypeObject*>(mcar_type.get()))) {
      PyErr_Format(PyExc_TypeError, "mcar_in() needs a gapkit.MCAR object, not %s", Py_TYPE(bound[0])->tp_name);
      throw PythonErrorSet{};
    }
    Mcar& m = McarObject::of(bound[0]);
    const std::vector<std::size_t> columns = positions_of(bound[3]);
    binding::BorrowFlag::Exclusive borrow(m.borrow);
    std::vector<double> rates;
    const bool per_column = PerColumn;
    if constexpr (PerColumn) {
      rates = rates_of(bound[2], columns.size(), "mcar_each()");
    } else {
      rates.push_back(binding::to_double(bound[2], "missing_rate"));
    }
    auto table = interchange::pyany_to_vec(bound[1], interchange::StringEncoding::Label);
    binding::PyCallContext ctx;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const std::span<const std::size_t> scope =
          per_column ? std::span<const std::size_t>(&columns[i], 1) : std::span<const std::size_t>(columns);
      const auto dropped = engine::drop_mcar_in(table.matrix, scope, rates[i], m.rng, ctx);
      if (!dropped) throw binding::ErrorsRaised(dropped.error());
    }
    return interchange::arr_to_out(table.matrix, std::move(table.out), table.info ? &*table.info : nullptr)
        .release();
  });
}

// mnar_in(generator, data, missing_rate, columns) -> holed table: a gapforge.MNAR call that sees
// only the column positions `columns`, on one conversion of the whole table: the columns are
// gathered into a table of their own, blanked, and written back. mnar_each(generator, data,
// missing_rate, columns) the same with one rate per column (engine/mnar_each.hpp).
template <bool PerColumn>
PyObject* mnar_in(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    const char* name = PerColumn ? "mnar_each()" : "mnar_in()";
    std::array<PyObject*, 4> bound{};
    binding::bind_arguments(name, kMarInParams, 4, args, kwargs, bound);
    Generator& g = generator_state(bound[0], "MNAR", name);
    const std::vector<std::size_t> columns = positions_of(bound[3]);
    binding::BorrowFlag::Exclusive borrow(g.borrow);
    std::vector<double> rates;
    double missing_rate = 0.0;
    if constexpr (PerColumn) {
      rates = rates_of(bound[2], columns.size(), name);
    } else {
      missing_rate = binding::to_double(bound[2], "missing_rate");
    }
    auto table = interchange::pyany_to_vec(bound[1], interchange::StringEncoding::Label);
    binding::PyCallContext ctx;
    const engine::WaitPoll waiting{engine::Poll(ctx)};  // Ctrl-C while columns move
    engine::Matrix part = engine::gather_columns(table.matrix, columns);
    const auto dropped =
        PerColumn ? engine::drop_mnar_each(part, g.mode, rates, g.rng, ctx,
                                           engine::Place{columns, table.matrix.cols()})
                  : engine::drop_mnar(part, g.mode, g.max_missing_per_column, missing_rate, g.rng, ctx);
    if (!dropped) throw binding::ErrorsRaised(dropped.error());
    engine::scatter_columns(part, columns, table.matrix);
    return interchange::arr_to_out(table.matrix, std::move(table.out), table.info ? &*table.info : nullptr)
        .release();
  });
}

constexpr std::array<const char*, 3> kMissingParams = {"generator", "data", "columns"};

// The borrow flag of an MCAR, gapforge.MAR or gapforge.MNAR object, else a TypeError.
binding::BorrowFlag& borrow_flag_of(PyObject* module, PyObject* obj, const char* caller) {
  PyRef mcar_type = PyRef::checked(PyObject_GetAttrString(module, "MCAR"));
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(mcar_type.get()))) return McarObject::of(obj).borrow;
  PyRef gapforge_module = PyRef::checked(PyImport_ImportModule("gapforge"));
  for (const char* cls : {"MAR", "MNAR"}) {
    PyRef type = PyRef::checked(PyObject_GetAttrString(gapforge_module.get(), cls));
    if (PyType_Check(type.get()) && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type.get()))) {
      return GeneratorObject::of(obj).borrow;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s needs a gapkit.MCAR, gapforge.MAR or gapforge.MNAR object, not %s", caller,
               Py_TYPE(obj)->tp_name);
  throw PythonErrorSet{};
}

// missing_cells(generator, data, columns) -> bytes: which cells of the column positions `columns`
// the generators' conversion reads as missing (NaN, and texts such as "nan" or "<NA>" in text
// columns; None is the text "None"), one byte (0 or 1) per cell, row-major over rows x
// len(columns). amputate counts the cells present before a call by it and tells its own holes
// from them. The read holds the generator's borrow, as its call does: a cell's own conversion
// cannot call the generator in between.
PyObject* missing_cells(PyObject* module, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    binding::bind_arguments("missing_cells()", kMissingParams, 3, args, kwargs, bound);
    binding::BorrowFlag& flag = borrow_flag_of(module, bound[0], "missing_cells()");
    const std::vector<std::size_t> columns = positions_of(bound[2]);
    binding::BorrowFlag::Exclusive borrow(flag);
    auto table = interchange::pyany_to_vec(bound[1], interchange::StringEncoding::Label);
    const engine::Matrix& matrix = table.matrix;
    for (const std::size_t c : columns) {
      if (c >= matrix.cols()) {
        PyErr_Format(PyExc_IndexError, "missing_cells(): column %zu of a table of %zu columns", c, matrix.cols());
        throw PythonErrorSet{};
      }
    }
    const std::size_t k = columns.size();
    PyRef out = PyRef::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(matrix.rows() * k)));
    char* cells = PyBytes_AS_STRING(out.get());
    binding::PyCallContext ctx;
    engine::PollEvery<std::size_t{1} << 16> rows(ctx);  // Ctrl-C between runs of rows
    for (std::size_t r = 0; r < matrix.rows(); ++r) {
      rows.tick();
      for (std::size_t i = 0; i < k; ++i) cells[r * k + i] = std::isnan(matrix(r, columns[i])) ? 1 : 0;
    }
    return out.release();
  });
}

PyMethodDef kFunctions[] = {
    {"missing_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&missing_cells)),
     METH_VARARGS | METH_KEYWORDS,
     "missing_cells($module, generator, data, columns)\n--\n\n"
     "Which cells of the column positions `columns` the generators read as missing: bytes, one\n"
     "0 or 1 per cell, row-major over rows x len(columns); holds the generator's borrow."},
    {"mnar_each", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mnar_in<true>)),
     METH_VARARGS | METH_KEYWORDS,
     "mnar_each($module, generator, data, missing_rate, columns)\n--\n\n"
     "mnar_in with one rate per column: each column loses its own count of cells."},
    {"mnar_in", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mnar_in<false>)),
     METH_VARARGS | METH_KEYWORDS,
     "mnar_in($module, generator, data, missing_rate, columns)\n--\n\n"
     "A call of the gapforge.MNAR object `generator` that sees only the column positions `columns`.\n"
     "Returns the holed table."},
    {"mcar_in", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mcar_in<false>)),
     METH_VARARGS | METH_KEYWORDS,
     "mcar_in($module, generator, data, missing_rate, columns)\n--\n\n"
     "A call of the MCAR object `generator` on the column positions `columns` (increasing) only.\n"
     "Returns the holed table."},
    {"mcar_each", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mcar_in<true>)),
     METH_VARARGS | METH_KEYWORDS,
     "mcar_each($module, generator, data, missing_rate, columns)\n--\n\n"
     "mcar_in with one rate per column, each column blanked by its own rate in turn."},
    {"mar_in", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mar_in)),
     METH_VARARGS | METH_KEYWORDS,
     "mar_in($module, generator, data, missing_rate, columns)\n--\n\n"
     "A call of the gapforge.MAR object `generator` whose targets come from the column positions\n"
     "`columns`; returns (holed table, [(target, driver), ...])."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&mcar_new)},
    {Py_tp_call, reinterpret_cast<void*>(&mcar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(&mcar_repr)},
    {Py_tp_methods, kMcarMethods},
    {Py_tp_doc, const_cast<char*>(
                    "MCAR(random_seed=None)\n--\n\n"
                    "Missing completely at random: every present cell is equally likely to go missing.\n\n"
                    "A call ``mcar(data, missing_rate)`` returns a copy of ``data`` (a NumPy array or a\n"
                    "pandas DataFrame) in which exactly ceil(missing_rate * rows * columns) further cells\n"
                    "are NaN, chosen uniformly among the cells that are not NaN already. A NaN, negative\n"
                    "or zero rate blanks nothing. There is no cap below 1 (MCAR keeps no column whole, so\n"
                    "unlike MAR and MNAR it gives no warning); asking for more cells than are present is\n"
                    "a ValueError that says how many were asked and how many were present.\n\n"
                    "random_seed: an integer gives the same holes on any machine and for any\n"
                    "GAPFORGE_NUM_THREADS; None draws a seed from the operating system. The object's\n"
                    "generator advances with every call.")},
    // Required by the interpreter for a collected heap type and for releasing the C++ state.
    {Py_tp_traverse, reinterpret_cast<void*>(&McarObject::traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&McarObject::dealloc)},
    {0, nullptr},
};

// Subclassable (BASETYPE): a Python subclass may widen the tables it accepts.
PyType_Spec kSpec = {
    "MCAR",
    static_cast<int>(sizeof(McarObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE,
    kSlots,
};

int gapkit_exec(PyObject* module) {
  return binding::guard_status([&] {
    PyRef mcar = binding::make_type(module, &kSpec, "gapkit");
    binding::check(PyModule_AddObjectRef(module, "MCAR", mcar.get()));
    binding::check(PyModule_AddFunctions(module, kFunctions));
    add_probabilistic_generators(module);
    return 0;
  });
}

// Multi-phase initialisation, as gapforge_module.cpp and datashim_module.cpp.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&gapkit_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "gapkit._core", "gapkit's native part: the MCAR generator.", 0, nullptr,
    kModuleSlots,          nullptr,        nullptr,                                     nullptr,
};

}  // namespace
}  // namespace gapforge

// The loader (python/gapkit/_native.py) imports this under the name gapkit._core.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return PyModuleDef_Init(&gapforge::kModule);
}
