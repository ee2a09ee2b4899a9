// gapkit's probabilistic generators: four heap types on one C++ state (the mechanism, its
// parameters, the seeded generator, the borrow flag) and the entry that runs one of them on a
// column scope of float64 columns read in place (buffers of 1-D columns, or one C-ordered 2-D
// table), returning the cells it blanked. Every body runs inside the entry guard; parameters are
// checked in __new__ and again by the engine before any draw.
#include "modules/gapkit_probabilistic.hpp"

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/py_call_context.hpp"
#include "engine/logistic.hpp"
#include "engine/number_format.hpp"
#include "engine/pool.hpp"
#include "engine/rng.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

enum class Mechanism { LogisticMar, LogisticMnar, SelfMasked, Quantile };

// What a generator is: its mechanism and parameters.
struct Setup {
  Mechanism mechanism = Mechanism::LogisticMar;
  engine::LogisticParams logistic;
  engine::SelfMaskParams self_mask;
  engine::QuantileParams quantile;
};

// The state of one generator. Holds no Python references.
struct Probabilistic {
  binding::BorrowFlag borrow;
  engine::SeededRng rng;
  Setup setup;
};

using ProbabilisticObject = binding::Instance<Probabilistic>;

constexpr const char* kTypeNames[] = {"LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR"};

[[noreturn]] void value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonErrorSet{};
}

bool to_bool(PyObject* value) {
  if (value == nullptr) return false;
  const int truth = PyObject_IsTrue(value);
  binding::check(truth);
  return truth == 1;
}

double to_finite(PyObject* value, const char* name, double fallback) {
  if (value == nullptr) return fallback;
  const double x = binding::to_double(value, name);
  if (!std::isfinite(x)) value_error(std::string(name) + " must be a finite number, got " + engine::format_number(x));
  return x;
}

// None, or a sequence of finite numbers (gapkit passes the weights flattened).
std::vector<double> to_weights(PyObject* value) {
  std::vector<double> out;
  if (value == nullptr || value == Py_None) return out;
  PyRef items = PyRef::checked(PySequence_Fast(value, "weights must be a sequence of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double w = binding::to_double(PySequence_Fast_GET_ITEM(items.get(), i), "weights");
    if (!std::isfinite(w)) value_error("weights must be finite numbers, got " + engine::format_number(w));
    out.push_back(w);
  }
  return out;
}

std::optional<std::uint64_t> to_seed(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return binding::to_u64(value, "random_seed");
}

PyObject* make(PyTypeObject* cls, Setup setup, PyObject* random_seed) {
  const engine::SeededRng rng = engine::build_rng(to_seed(random_seed));
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) throw PythonErrorSet{};
  new (&ProbabilisticObject::of(self)) Probabilistic{{}, rng, std::move(setup)};
  return self;
}

// ---- __new__ ---------------------------------------------------------------------------------------

template <Mechanism M>
PyObject* logistic_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    constexpr std::array<const char*, 5> kParams = {"obs_share", "weights", "strength", "exact", "random_seed"};
    const std::string name = std::string(kTypeNames[static_cast<int>(M)]) + ".__new__()";
    std::array<PyObject*, 5> bound{};
    binding::bind_arguments(name.c_str(), kParams, 0, args, kwargs, bound);
    Setup state;
    state.mechanism = M;
    state.logistic.obs_share = bound[0] == nullptr ? 0.3 : binding::to_double(bound[0], "obs_share");
    if (!(state.logistic.obs_share > 0.0 && state.logistic.obs_share < 1.0)) {
      value_error("obs_share must lie strictly between 0 and 1, got " + engine::format_number(state.logistic.obs_share));
    }
    state.logistic.weights = to_weights(bound[1]);
    state.logistic.strength = to_finite(bound[2], "strength", 1.0);
    state.logistic.exact = to_bool(bound[3]);
    return make(cls, std::move(state), bound[4]);
  });
}

PyObject* self_masked_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    constexpr std::array<const char*, 4> kParams = {"weights", "strength", "exact", "random_seed"};
    std::array<PyObject*, 4> bound{};
    binding::bind_arguments("SelfMaskedMNAR.__new__()", kParams, 0, args, kwargs, bound);
    Setup state;
    state.mechanism = Mechanism::SelfMasked;
    state.self_mask.weights = to_weights(bound[0]);
    state.self_mask.strength = to_finite(bound[1], "strength", 1.0);
    state.self_mask.exact = to_bool(bound[2]);
    return make(cls, std::move(state), bound[3]);
  });
}

PyObject* quantile_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    constexpr std::array<const char*, 5> kParams = {"q", "cut", "share", "exact", "random_seed"};
    std::array<PyObject*, 5> bound{};
    binding::bind_arguments("QuantileMNAR.__new__()", kParams, 0, args, kwargs, bound);
    Setup state;
    state.mechanism = Mechanism::Quantile;
    state.quantile.q = bound[0] == nullptr ? 0.25 : binding::to_double(bound[0], "q");
    if (!(state.quantile.q > 0.0 && state.quantile.q < 1.0)) {
      value_error("q must lie strictly between 0 and 1, got " + engine::format_number(state.quantile.q));
    }
    if (bound[1] != nullptr) {
      PyObject* text = binding::require_str(bound[1], "cut");
      const char* cut = PyUnicode_AsUTF8(text);
      if (cut == nullptr) throw PythonErrorSet{};
      if (std::strcmp(cut, "upper") == 0) {
        state.quantile.cut = engine::Cut::Upper;
      } else if (std::strcmp(cut, "lower") == 0) {
        state.quantile.cut = engine::Cut::Lower;
      } else if (std::strcmp(cut, "both") == 0) {
        state.quantile.cut = engine::Cut::Both;
      } else {
        PyErr_Format(PyExc_ValueError, "cut must be 'upper', 'lower' or 'both', got %R", bound[1]);
        throw PythonErrorSet{};
      }
    }
    state.quantile.share = bound[2] == nullptr ? 1.0 : binding::to_double(bound[2], "share");
    if (!(state.quantile.share > 0.0 && state.quantile.share <= 1.0)) {
      value_error("share must lie in (0, 1], got " + engine::format_number(state.quantile.share));
    }
    state.quantile.exact = to_bool(bound[3]);
    return make(cls, std::move(state), bound[4]);
  });
}

// ---- repr and parameters ---------------------------------------------------------------------------

std::string text_of(bool b) { return b ? "True" : "False"; }

// The parameters as keyword arguments, as the constructor takes them (weights apart: gapkit shows them).
std::string parameters(const Setup& p) {
  using engine::format_number;
  switch (p.mechanism) {
    case Mechanism::LogisticMar:
    case Mechanism::LogisticMnar:
      return "obs_share=" + format_number(p.logistic.obs_share) + ", strength=" + format_number(p.logistic.strength) +
             ", exact=" + text_of(p.logistic.exact);
    case Mechanism::SelfMasked:
      return "strength=" + format_number(p.self_mask.strength) + ", exact=" + text_of(p.self_mask.exact);
    case Mechanism::Quantile: {
      const char* cuts[] = {"upper", "lower", "both"};
      return "q=" + format_number(p.quantile.q) + ", cut='" + cuts[static_cast<int>(p.quantile.cut)] +
             "', share=" + format_number(p.quantile.share) + ", exact=" + text_of(p.quantile.exact);
    }
  }
  return {};
}

PyObject* probabilistic_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    Probabilistic& p = ProbabilisticObject::of(self);
    binding::BorrowFlag::Shared borrow(p.borrow);
    const std::string text =
        std::string(kTypeNames[static_cast<int>(p.setup.mechanism)]) + "(" + parameters(p.setup) + ")";
    return PyUnicode_FromString(text.c_str());
  });
}

// _parameters(): the keyword text of repr, for gapkit's own repr.
PyObject* probabilistic_parameters(PyObject* self, PyObject* /*unused*/) {
  return binding::guard([&]() -> PyObject* {
    Probabilistic& p = ProbabilisticObject::of(self);
    binding::BorrowFlag::Shared borrow(p.borrow);
    return PyUnicode_FromString(parameters(p.setup).c_str());
  });
}

// ---- the entry ---------------------------------------------------------------------------------------

// The buffers of a call's columns, held for the call.
class Buffers {
 public:
  Buffers() = default;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
  }
  // A float64 buffer of `ndim` dimensions, C-contiguous (and writable when asked).
  const Py_buffer& get(PyObject* obj, int ndim, bool writable = false) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) < 0) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "the columns must be contiguous float64 arrays");
      throw PythonErrorSet{};
    }
    views_.push_back(view);
    const std::string format = view.format == nullptr ? "B" : view.format;
    if (view.ndim != ndim || view.itemsize != 8 || (format != "d" && format != "<d" && format != "=d")) {
      PyErr_SetString(PyExc_TypeError, "the columns must be contiguous float64 arrays");
      throw PythonErrorSet{};
    }
    return views_.back();
  }

 private:
  std::vector<Py_buffer> views_;
};

// A list of 1-D float64 columns of one length, or one 2-D C-ordered float64 table, read in place.
engine::ColumnTable read_columns(PyObject* data, Buffers& buffers, bool writable = false) {
  engine::ColumnTable table;
  if (PyList_Check(data) || PyTuple_Check(data)) {
    PyRef items = PyRef::checked(PySequence_Fast(data, "columns"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_buffer& view = buffers.get(PySequence_Fast_GET_ITEM(items.get(), i), 1, writable);
      const auto rows = static_cast<std::size_t>(view.shape[0]);
      if (i > 0 && rows != table.rows) value_error("the columns must all have the same length");
      table.rows = rows;
      table.columns.push_back({static_cast<const double*>(view.buf), 1});
    }
    return table;
  }
  const Py_buffer& view = buffers.get(data, 2, writable);
  table.rows = static_cast<std::size_t>(view.shape[0]);
  const auto cols = static_cast<std::size_t>(view.shape[1]);
  for (std::size_t c = 0; c < cols; ++c) {
    table.columns.push_back({static_cast<const double*>(view.buf) + c, static_cast<std::ptrdiff_t>(cols)});
  }
  return table;
}

// Column positions: distinct, increasing, inside the table. None gives `fallback`.
std::vector<std::size_t> to_positions(PyObject* value, const char* name, std::size_t cols,
                                      std::vector<std::size_t> fallback) {
  if (value == nullptr || value == Py_None) return fallback;
  PyRef items = PyRef::checked(PySequence_Fast(value, "column positions must be a sequence of integers"));
  std::vector<std::size_t> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::uint64_t c = binding::to_u64(PySequence_Fast_GET_ITEM(items.get(), i), name);
    if (c >= cols || (!out.empty() && c <= out.back())) {
      value_error(std::string(name) + " must be distinct column positions of the table in increasing order");
    }
    out.push_back(static_cast<std::size_t>(c));
  }
  return out;
}

std::vector<double> to_rates(PyObject* value, std::size_t targets) {
  if (PyFloat_Check(value) || PyLong_Check(value) || PyNumber_Check(value) != 0) {
    if (!PySequence_Check(value)) return std::vector<double>(targets, binding::to_double(value, "missing_rate"));
  }
  PyRef items = PyRef::checked(PySequence_Fast(value, "missing_rate must be a number or a sequence of numbers"));
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()));
  if (n != targets) {
    value_error("missing_rate holds " + std::to_string(n) + " rates for " + std::to_string(targets) + " columns");
  }
  std::vector<double> rates;
  for (std::size_t i = 0; i < n; ++i) {
    rates.push_back(binding::to_double(PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "missing_rate"));
  }
  return rates;
}

PyRef float_list(const std::vector<double>& values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyFloat_FromDouble(values[i])).release());
  }
  return list;
}

PyRef size_list(const std::vector<std::size_t>& values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyLong_FromSize_t(values[i])).release());
  }
  return list;
}

void set_item(PyObject* dict, const char* key, PyRef value) {
  binding::check(PyDict_SetItemString(dict, key, value.get()));
}

// {"drivers": [...], "columns": {position: {"role", "weights", "intercept", "eligible", "low", "high"}}}
PyRef info_dict(const engine::HolesInfo& info) {
  constexpr const char* kRoles[] = {"driven", "at random", "self-masked", "beyond cut"};
  PyRef out = PyRef::checked(PyDict_New());
  set_item(out.get(), "drivers", size_list(info.drivers));
  PyRef columns = PyRef::checked(PyDict_New());
  for (const engine::HoleColumnInfo& column : info.columns) {
    PyRef entry = PyRef::checked(PyDict_New());
    set_item(entry.get(), "role", PyRef::checked(PyUnicode_FromString(kRoles[static_cast<int>(column.role)])));
    set_item(entry.get(), "weights", float_list(column.weights));
    set_item(entry.get(), "intercept", PyRef::checked(PyFloat_FromDouble(column.intercept)));
    set_item(entry.get(), "eligible", PyRef::checked(PyLong_FromUnsignedLongLong(column.eligible)));
    if (column.role == engine::HoleRole::BeyondCut) {
      set_item(entry.get(), "low", PyRef::checked(PyFloat_FromDouble(column.low)));
      set_item(entry.get(), "high", PyRef::checked(PyFloat_FromDouble(column.high)));
    }
    PyRef key = PyRef::checked(PyLong_FromSize_t(column.column));
    binding::check(PyDict_SetItem(columns.get(), key.get(), entry.get()));
  }
  set_item(out.get(), "columns", std::move(columns));
  return out;
}

engine::DropResult run_engine(Probabilistic& p, const engine::ColumnTable& table, const engine::ColumnScope& scope,
                              const std::vector<double>& rates, engine::CallContext& ctx, engine::Marks& marks,
                              engine::HolesInfo& info) {
  const Setup& s = p.setup;
  switch (s.mechanism) {
    case Mechanism::LogisticMar:
      return engine::mark_logistic_mar(table, scope, s.logistic, rates, p.rng, ctx, marks, &info);
    case Mechanism::LogisticMnar:
      return engine::mark_logistic_mnar(table, scope, s.logistic, rates, p.rng, ctx, marks, &info);
    case Mechanism::SelfMasked:
      return engine::mark_self_masked(table, scope, s.self_mask, rates, p.rng, ctx, marks, &info);
    case Mechanism::Quantile:
      return engine::mark_quantile(table, scope, s.quantile, rates, p.rng, ctx, marks, &info);
  }
  return {};
}

// Writes NaN into `out` (a table of the call's shape, its cells writable) at every marked cell of the
// targets, rows in parallel.
void write_holes(const engine::ColumnTable& out, const engine::ColumnScope& scope, const engine::Marks& marks,
                 engine::CallContext& ctx) {
  const engine::Poll poll(ctx);
  const engine::WaitPoll waiting(poll);
  constexpr std::size_t kRows = std::size_t{1} << 14;
  const std::size_t blocks = (out.rows + kRows - 1) / kRows;
  engine::parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      engine::stop_if_abandoned();
      const std::size_t last = std::min(out.rows, (b + 1) * kRows);
      for (std::size_t r = b * kRows; r < last; ++r) {
        for (std::size_t i = 0; i < scope.targets.size(); ++i) {
          if (marks.at(r, i) == 0) continue;
          const engine::ColumnView& column = out.columns[scope.targets[i]];
          const_cast<double*>(column.first)[static_cast<std::ptrdiff_t>(r) * column.stride] =
              std::numeric_limits<double>::quiet_NaN();
        }
      }
    }
  });
}

bool is_probabilistic(PyObject* module, PyObject* generator) {
  for (const char* name : kTypeNames) {
    PyRef type = PyRef::checked(PyObject_GetAttrString(module, name));
    if (PyObject_TypeCheck(generator, reinterpret_cast<PyTypeObject*>(type.get()))) return true;
  }
  return false;
}

// probabilistic_holes(generator, columns, missing_rate, targets=None, drivers=None, out=None)
//   -> (marks, present, info)
PyObject* probabilistic_holes(PyObject* module, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    constexpr std::array<const char*, 6> kParams = {"generator", "columns", "missing_rate", "targets", "drivers",
                                                    "out"};
    std::array<PyObject*, 6> bound{};
    binding::bind_arguments("probabilistic_holes()", kParams, 3, args, kwargs, bound);
    if (!is_probabilistic(module, bound[0])) {
      PyErr_Format(PyExc_TypeError,
                   "probabilistic_holes() needs a LogisticMAR, LogisticMNAR, SelfMaskedMNAR or QuantileMNAR "
                   "object, not %s",
                   Py_TYPE(bound[0])->tp_name);
      throw PythonErrorSet{};
    }
    Probabilistic& p = ProbabilisticObject::of(bound[0]);
    binding::BorrowFlag::Exclusive borrow(p.borrow);
    Buffers buffers;
    const engine::ColumnTable table = read_columns(bound[1], buffers);
    engine::ColumnScope scope;
    scope.targets = to_positions(bound[3], "targets", table.cols(), engine::ColumnScope::all(table.cols()).targets);
    scope.drivers = to_positions(bound[4], "drivers", table.cols(), {});
    const std::vector<double> rates = to_rates(bound[2], scope.targets.size());
    PyRef marks_bytes = PyRef::checked(
        PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(table.rows * scope.targets.size())));
    auto* cells = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(marks_bytes.get()));
    std::memset(cells, 0, table.rows * scope.targets.size());
    engine::Marks marks{{cells, table.rows * scope.targets.size()}, table.rows};
    engine::HolesInfo info;
    binding::PyCallContext ctx;
    const engine::DropResult result = run_engine(p, table, scope, rates, ctx, marks, info);
    if (!result) throw binding::ErrorsRaised(result.error());
    if (bound[5] != nullptr && bound[5] != Py_None) {
      const engine::ColumnTable out = read_columns(bound[5], buffers, true);
      if (out.rows != table.rows || out.cols() != table.cols()) value_error("out must have the shape of the columns");
      write_holes(out, scope, marks, ctx);
    }
    PyRef present = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(info.present.size())));
    for (std::size_t i = 0; i < info.present.size(); ++i) {
      PyList_SET_ITEM(present.get(), static_cast<Py_ssize_t>(i),
                      PyRef::checked(PyLong_FromUnsignedLongLong(info.present[i])).release());
    }
    PyRef described = info_dict(info);
    return PyTuple_Pack(3, marks_bytes.get(), present.get(), described.get());
  });
}

// ---- the types -----------------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"_parameters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probabilistic_parameters)),
     METH_NOARGS, "_parameters($self)\n--\n\nThe parameters as repr shows them."},
    {nullptr, nullptr, 0, nullptr},
};

template <newfunc New>
PyType_Spec spec_of(const char* name, const char* doc) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(New)},
      {Py_tp_repr, reinterpret_cast<void*>(&probabilistic_repr)},
      {Py_tp_methods, kMethods},
      {Py_tp_doc, const_cast<char*>(doc)},
      // Required by the interpreter for a collected heap type and for releasing the C++ state.
      {Py_tp_traverse, reinterpret_cast<void*>(&ProbabilisticObject::traverse)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&ProbabilisticObject::dealloc)},
      {0, nullptr},
  };
  // Subclassable: gapkit's Python classes add the call on tables, drivers by name and the weights' shape.
  return PyType_Spec{name, static_cast<int>(sizeof(ProbabilisticObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE, slots};
}

PyType_Spec kLogisticMar = spec_of<&logistic_new<Mechanism::LogisticMar>>(
    "LogisticMAR",
    "LogisticMAR(obs_share=0.3, weights=None, strength=1.0, exact=False, random_seed=None)\n--\n\n"
    "The native state of gapkit.LogisticMAR (see its documentation).");
PyType_Spec kLogisticMnar = spec_of<&logistic_new<Mechanism::LogisticMnar>>(
    "LogisticMNAR",
    "LogisticMNAR(obs_share=0.3, weights=None, strength=1.0, exact=False, random_seed=None)\n--\n\n"
    "The native state of gapkit.LogisticMNAR (see its documentation).");
PyType_Spec kSelfMasked = spec_of<&self_masked_new>(
    "SelfMaskedMNAR",
    "SelfMaskedMNAR(weights=None, strength=1.0, exact=False, random_seed=None)\n--\n\n"
    "The native state of gapkit.SelfMaskedMNAR (see its documentation).");
PyType_Spec kQuantile = spec_of<&quantile_new>(
    "QuantileMNAR",
    "QuantileMNAR(q=0.25, cut='upper', share=1.0, exact=False, random_seed=None)\n--\n\n"
    "The native state of gapkit.QuantileMNAR (see its documentation).");

PyMethodDef kFunctions[] = {
    {"probabilistic_holes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probabilistic_holes)),
     METH_VARARGS | METH_KEYWORDS,
     "probabilistic_holes($module, generator, columns, missing_rate, targets=None, drivers=None, out=None)\n--\n\n"
     "One call of a LogisticMAR, LogisticMNAR, SelfMaskedMNAR or QuantileMNAR object on the column\n"
     "positions `targets` (increasing; None: every column) of `columns` (a list of 1-D contiguous\n"
     "float64 arrays of one length, or one C-ordered 2-D float64 array; NaN is missing; read in\n"
     "place, never written). missing_rate: one rate for every target, or one per target. drivers:\n"
     "the positions that drive (logistic mechanisms; None: drawn). out: a table of the same form\n"
     "and shape, writable, into which NaN is written at every blanked cell once the call succeeded.\n\n"
     "Returns (marks, present, info): marks a bytearray of rows x len(targets) bytes, target after\n"
     "target, 1 where the call blanked a cell; present the cells of each target present before the\n"
     "call; info what the call decided (drivers, and per blanked column its role, weights,\n"
     "intercept, eligible cells and, for quantile censoring, the cut values)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_probabilistic_generators(PyObject* module) {
  for (PyType_Spec* spec : {&kLogisticMar, &kLogisticMnar, &kSelfMasked, &kQuantile}) {
    PyRef type = binding::make_type(module, spec, "gapkit");
    binding::check(PyModule_AddObjectRef(module, spec->name, type.get()));
  }
  binding::check(PyModule_AddFunctions(module, kFunctions));
}

}  // namespace gapforge
