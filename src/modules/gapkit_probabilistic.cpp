// gapkit's probabilistic generators: four heap types on one C++ state (the mechanism, its
// parameters, the seeded generator, the borrow flag), and their part in a holes() call. Every body
// runs inside the entry guard; parameters are checked in __new__ and again by the engine before any
// draw.
#include "modules/gapkit_probabilistic.hpp"

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "engine/logistic.hpp"
#include "engine/number_format.hpp"
#include "engine/rng.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

// The values are used as indexes into kTypeNames, so a new or moved enumerator needs the same
// change there. parameters() and run_engine() switch over them without a default case.
enum class Mechanism { LogisticMar, LogisticMnar, SelfMasked, Quantile };

// What a generator is: its mechanism and parameters.
struct Setup {
  // Selects which one of the parameter blocks below counts. The constructors fill only that block,
  // and the others keep their defaults and are not read.
  Mechanism mechanism = Mechanism::LogisticMar;
  engine::LogisticParams logistic;
  engine::SelfMaskParams self_mask;
  engine::QuantileParams quantile;
};

// The state of one generator. Holds no Python references.
struct Probabilistic {
  // run_holes holds this flag exclusively while a call uses the state; repr and _parameters() take
  // it shared.
  binding::BorrowFlag borrow;
  engine::SeededRng rng;
  Setup setup;
};

using ProbabilisticObject = binding::Instance<Probabilistic>;

// Indexed by the value of Mechanism: SelfMasked is 2 and gives "SelfMaskedMNAR".
constexpr const char* kTypeNames[] = {"LogisticMAR", "LogisticMNAR", "SelfMaskedMNAR", "QuantileMNAR"};

// PythonErrorSet carries no text of its own, so the Python exception has to be set before the
// throw.
[[noreturn]] void value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonErrorSet{};
}

// An argument that was not given counts as false. Otherwise Python's own truth rules apply, so 1
// and a non-empty string are true and None is false.
bool to_bool(PyObject* value) {
  if (value == nullptr) return false;
  const int truth = PyObject_IsTrue(value);
  // PyObject_IsTrue returns -1 when the object's truth test raises. Without this check that would
  // be returned as false with a Python error still pending.
  binding::check(truth);
  return truth == 1;
}

// The fallback stands in only for an argument that was not given, and is returned unchecked. NaN
// and both infinities are refused with the parameter's name in the message.
double to_finite(PyObject* value, const char* name, double fallback) {
  if (value == nullptr) return fallback;
  const double x = binding::to_double(value, name);
  if (!std::isfinite(x)) value_error(std::string(name) + " must be a finite number, got " + engine::format_number(x));
  return x;
}

// None, or a sequence of finite numbers (self-masking's weights, or one row of the logistic ones).
std::vector<double> to_weights(PyObject* value) {
  std::vector<double> out;
  // None, a missing argument and an empty sequence give the same empty vector, so a caller cannot
  // tell them apart.
  if (value == nullptr || value == Py_None) return out;
  // A list or tuple comes back as it is, and another iterable is first copied into a list. The
  // items read below are borrowed from it, so they are not released one by one.
  PyRef items = PyRef::checked(PySequence_Fast(value, "weights must be a sequence of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double w = binding::to_double(PySequence_Fast_GET_ITEM(items.get(), i), "weights");
    if (!std::isfinite(w)) value_error("weights must be finite numbers, got " + engine::format_number(w));
    out.push_back(w);
  }
  return out;
}

// None, or rows of finite numbers of one length (gapkit passes the (drivers, targets) matrix as a
// list of rows): the numbers row after row, and the number of rows.
std::pair<std::vector<double>, std::size_t> to_weight_rows(PyObject* value) {
  std::vector<double> out;
  if (value == nullptr || value == Py_None) return {out, 0};
  PyRef rows = PyRef::checked(PySequence_Fast(value, "weights must be a sequence of rows of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each row goes through to_weights, so the finite check applies to its numbers too, and a None
    // row reads as an empty one.
    const std::vector<double> row = to_weights(PySequence_Fast_GET_ITEM(rows.get(), i));
    // With i rows already stored, out holds i times the row length. For rows of 3, out has 6
    // numbers at i = 2: another row of 3 gives 3 * 2 = 6 and passes, a row of 2 gives 4 and
    // raises. The first row has nothing to be compared with.
    if (i > 0 && row.size() * static_cast<std::size_t>(i) != out.size()) {
      value_error("weights must be rows of one length");
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  // Rows without numbers count as no rows: [[], []] passes the length check but returns 0 rows,
  // the same as None.
  return {out, out.empty() ? 0 : static_cast<std::size_t>(n)};
}

// None and a missing argument both give an empty optional, which build_rng receives as "no seed
// given".
std::optional<std::uint64_t> to_seed(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return binding::to_u64(value, "random_seed");
}

// Builds the Python object around a finished Setup. The seed is converted before the allocation,
// so a bad seed throws while there is no half-built object to clean up.
PyObject* make(PyTypeObject* cls, Setup setup, PyObject* random_seed) {
  const engine::SeededRng rng = engine::build_rng(to_seed(random_seed));
  // Allocating through cls, which may be a Python subclass, gives the object the size that
  // subclass needs.
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) throw PythonErrorSet{};
  // tp_alloc only hands out memory and runs no C++ constructor, so the state is constructed in
  // place. Nothing that can fail should come between the allocation and this line, because the
  // type's dealloc expects a constructed state.
  new (&ProbabilisticObject::of(self)) Probabilistic{{}, rng, std::move(setup)};
  return self;
}

// ---- __new__ ---------------------------------------------------------------------------------------

template <Mechanism M>
PyObject* logistic_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    // The order fixes the indexes into bound below: bound[0] is obs_share and bound[4] is
    // random_seed. Entries for arguments not given stay null, which is how the defaults are
    // chosen.
    constexpr std::array<const char*, 5> kParams = {"obs_share", "weights", "strength", "exact", "random_seed"};
    // Both logistic types share this template, so the name in argument errors is looked up from M.
    const std::string name = std::string(kTypeNames[static_cast<int>(M)]) + ".__new__()";
    std::array<PyObject*, 5> bound{};
    binding::bind_arguments(name.c_str(), kParams, 0, args, kwargs, bound);
    Setup state;
    state.mechanism = M;
    state.logistic.obs_share = bound[0] == nullptr ? 0.3 : binding::to_double(bound[0], "obs_share");
    // The range is written as a negated "inside" test so that NaN is refused as well: its
    // comparisons are false, and the negation turns that into the error. Testing for obs_share <=
    // 0 or >= 1 would let NaN pass. The bounds 0 and 1 are refused too.
    if (!(state.logistic.obs_share > 0.0 && state.logistic.obs_share < 1.0)) {
      value_error("obs_share must lie strictly between 0 and 1, got " + engine::format_number(state.logistic.obs_share));
    }
    // The flat numbers and their row count belong together and are assigned in one step. Only
    // equal row lengths are checked here, as the drivers and targets are not known until a call.
    std::tie(state.logistic.weights, state.logistic.weight_rows) = to_weight_rows(bound[1]);
    state.logistic.strength = to_finite(bound[2], "strength", 1.0);
    state.logistic.exact = to_bool(bound[3]);
    // The seed is converted inside make(), so an error in another parameter is raised before one
    // in random_seed.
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
    // These weights are one flat list, unlike the rows of the logistic types, so no row count is
    // kept.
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
    // NaN fails this test as well, as with obs_share. Both 0 and 1 are refused.
    if (!(state.quantile.q > 0.0 && state.quantile.q < 1.0)) {
      value_error("q must lie strictly between 0 and 1, got " + engine::format_number(state.quantile.q));
    }
    // Without the argument the default of QuantileParams stays in force. An explicit None is not
    // treated as missing and goes to require_str.
    if (bound[1] != nullptr) {
      PyObject* text = binding::require_str(bound[1], "cut");
      const char* cut = PyUnicode_AsUTF8(text);
      // The conversion fails for text that UTF-8 cannot encode, such as a lone surrogate. The
      // Python error is then already set, and strcmp must not see the null pointer.
      if (cut == nullptr) throw PythonErrorSet{};
      if (std::strcmp(cut, "upper") == 0) {
        state.quantile.cut = engine::Cut::Upper;
      } else if (std::strcmp(cut, "lower") == 0) {
        state.quantile.cut = engine::Cut::Lower;
      } else if (std::strcmp(cut, "both") == 0) {
        state.quantile.cut = engine::Cut::Both;
      } else {
        // The %R format puts the repr of the given object into the message, which value_error
        // cannot do with a plain string.
        PyErr_Format(PyExc_ValueError, "cut must be 'upper', 'lower' or 'both', got %R", bound[1]);
        throw PythonErrorSet{};
      }
    }
    state.quantile.share = bound[2] == nullptr ? 1.0 : binding::to_double(bound[2], "share");
    // Unlike q, share may be exactly 1, which is also its default. Zero, negative numbers and NaN
    // are refused.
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
      // Indexed by the value of engine::Cut, so the order must follow that enum. The words must
      // also stay those that quantile_new accepts, or the text could not be passed back to the
      // constructor.
      const char* cuts[] = {"upper", "lower", "both"};
      return "q=" + format_number(p.quantile.q) + ", cut='" + cuts[static_cast<int>(p.quantile.cut)] +
             "', share=" + format_number(p.quantile.share) + ", exact=" + text_of(p.quantile.exact);
    }
  }
  // The switch returns for all four mechanisms, so this is reached only with a value outside the
  // enum.
  return {};
}

// The name comes from the stored mechanism and not from the Python type of self, so a subclass
// that does not define its own repr shows the native name.
PyObject* probabilistic_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    Probabilistic& p = ProbabilisticObject::of(self);
    // The flag is the one run_holes takes exclusively for the length of a call, so the state is
    // not read here while a call is working on it.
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

// ---- a call -----------------------------------------------------------------------------------------

PyRef float_list(const std::vector<double>& values) {
  // The new list starts with null slots. PyList_SET_ITEM takes over the reference it is given,
  // hence the release(). If creating a number fails midway, the PyRef drops the partly filled
  // list, which Python allows.
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyFloat_FromDouble(values[i])).release());
  }
  return list;
}

// Works as float_list does, with Python ints for the column positions.
PyRef size_list(const std::vector<std::size_t>& values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyLong_FromSize_t(values[i])).release());
  }
  return list;
}

// The dict takes its own reference, so the one passed in by value is dropped on return. Callers
// can hand over a temporary.
void set_item(PyObject* dict, const char* key, PyRef value) {
  binding::check(PyDict_SetItemString(dict, key, value.get()));
}

// info["logistic_drivers"] = [position, ...] (logistic mechanisms) and info["hole_columns"] =
// {position: {"role", "weights", "intercept", "eligible"[, "low", "high"]}} per column that was to
// receive holes, positions of what the entry read.
void describe_holes(PyObject* info, const engine::HolesInfo& done) {
  // Indexed by the value of engine::HoleRole, so the order must follow that enum.
  constexpr const char* kRoles[] = {"driven", "at random", "self-masked", "beyond cut"};
  // Written for every mechanism, so readers of info can count on the key. The list is empty when
  // there are no drivers.
  set_item(info, "logistic_drivers", size_list(done.drivers));
  PyRef columns = PyRef::checked(PyDict_New());
  for (const engine::HoleColumnInfo& column : done.columns) {
    PyRef entry = PyRef::checked(PyDict_New());
    set_item(entry.get(), "role", PyRef::checked(PyUnicode_FromString(kRoles[static_cast<int>(column.role)])));
    set_item(entry.get(), "weights", float_list(column.weights));
    set_item(entry.get(), "intercept", PyRef::checked(PyFloat_FromDouble(column.intercept)));
    set_item(entry.get(), "eligible", PyRef::checked(PyLong_FromUnsignedLongLong(column.eligible)));
    // Only this role has cut values; for the others the two keys are left out rather than filled
    // with placeholders.
    if (column.role == engine::HoleRole::BeyondCut) {
      set_item(entry.get(), "low", PyRef::checked(PyFloat_FromDouble(column.low)));
      set_item(entry.get(), "high", PyRef::checked(PyFloat_FromDouble(column.high)));
    }
    PyRef key = PyRef::checked(PyLong_FromSize_t(column.column));
    // The dict keeps its own references to key and entry, so both local ones can end with each
    // round of the loop.
    binding::check(PyDict_SetItem(columns.get(), key.get(), entry.get()));
  }
  set_item(info, "hole_columns", std::move(columns));
}

// The engine entry of the generator's mechanism, one rate per target.
engine::DropResult run_engine(Probabilistic& p, const engine::ColumnTable& table, const engine::ColumnScope& scope,
                              std::span<const double> rates, engine::CallContext& ctx, engine::Marks& marks,
                              engine::HolesInfo& info) {
  const Setup& s = p.setup;
  // Each mechanism gets its own parameter block, while the random generator is the object's one
  // rng whichever entry runs.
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
  // Not reached for the four mechanisms, since each case returns.
  return {};
}

// ---- the types -----------------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"_parameters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probabilistic_parameters)),
     METH_NOARGS, "_parameters($self)\n--\n\nThe parameters as repr shows them."},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor is a template argument so that each type gets its own instantiation, and with it
// its own static slot array. Two types sharing one New would share the array, and the second would
// keep the first one's doc.
template <newfunc New>
PyType_Spec spec_of(const char* name, const char* doc) {
  // The returned spec only points to the slots, so they must outlive this call.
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

// The first line of the doc, up to the "--", is what Python shows as the signature. Its defaults
// are written by hand and must be kept equal to those in logistic_new, such as 0.3 for obs_share.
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
// The defaults of q and share repeat quantile_new, while that of cut comes from
// engine::QuantileParams.
PyType_Spec kQuantile = spec_of<&quantile_new>(
    "QuantileMNAR",
    "QuantileMNAR(q=0.25, cut='upper', share=1.0, exact=False, random_seed=None)\n--\n\n"
    "The native state of gapkit.QuantileMNAR (see its documentation).");

}  // namespace

std::array<PyRef, 4> add_probabilistic_types(PyObject* module) {
  std::array<PyRef, 4> types;
  std::size_t i = 0;
  // The order here is the order of the returned array, which the header promises to callers.
  for (PyType_Spec* spec : {&kLogisticMar, &kLogisticMnar, &kSelfMasked, &kQuantile}) {
    types[i] = binding::make_type(module, spec, "gapkit");
    // The module takes a reference of its own, so the one in types stays with the caller.
    binding::check(PyModule_AddObjectRef(module, spec->name, types[i].get()));
    ++i;
  }
  return types;
}

// The returned case points into the generator's state without owning a reference, so the caller
// must keep the Python object alive until the call is over.
HolesCase probabilistic_case(PyObject* generator) {
  Probabilistic& p = ProbabilisticObject::of(generator);
  // Shared by the two functions below: mark fills it and describe reads it later. std::function
  // copies its target, so a plain captured value would leave describe with a different object.
  auto done = std::make_shared<engine::HolesInfo>();
  return {&p.borrow,
          [&p, done](const auto& table, const auto& scope, const auto& rates, auto& ctx, auto& marks) {
            // The engine entries take one rate per target, so a single rate is repeated: 0.2 with
            // three targets becomes {0.2, 0.2, 0.2}.
            const std::vector<double> each =
                rates.per_target ? rates.values : std::vector<double>(scope.targets.size(), rates.values[0]);
            const engine::DropResult result = run_engine(p, table, scope, each, ctx, marks, *done);
            // The counts of the engine's one read, also when the call then failed.
            if (!marks.present.empty() && done->present.size() == marks.present.size()) {
              // The copy relies on the size test above, since it would otherwise write past the
              // end of marks.present. It comes before the result is returned, as run_holes throws
              // on a failed one.
              std::copy(done->present.begin(), done->present.end(), marks.present.begin());
            }
            // run_holes calls describe only after a successful result, so done is not reported for
            // a failed call.
            return result;
          },
          [done](PyObject* info) { describe_holes(info, *done); }};
}

}  // namespace gapforge
