// gapkit's native part, the module gapkit._core: the MCAR generator, and `holes`, the one way in
// for every generator gapkit serves (kKinds below: gapkit's own and gapforge.MAR, MNAR): a call on chosen
// columns of a table that returns the cells it blanked. It lives in the same shared object as
// gapforge and datashim, so one worker pool and one set of table conversions serve all three;
// python/gapkit/_native.py loads it. Every function body runs inside the entry guard.
//
// The call sequence (bind, borrow, rate, read, engine, results) is modules/holes.cpp's, written
// once; this file says which generator kinds there are and what each one's engine call is.
//
// To add a generator: define its native type here (state, __new__ with its checks, repr, borrow
// flag) and put its type object in the module State (set in gapkit_exec, visited in traverse and
// clear); then add one row to kKinds: the name errors give it, where State holds its type, and a
// function that returns its HolesCase: its borrow flag, its engine entry
// (engine::mark_<mechanism>, in the form of engine/column_scope.hpp) and, if the report needs it,
// what it adds to `info`.
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/py_call_context.hpp"
#include "engine/mechanisms.hpp"
#include "engine/rng.hpp"
#include "interchange/label_encode.hpp"
#include "interchange/py/table.hpp"
#include "modules/ampute_type.hpp"
#include "modules/generator_state.hpp"
#include "modules/gapkit_probabilistic.hpp"
#include "modules/holes.hpp"
#include "modules/outages_generator.hpp"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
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

// The module's state: the generator types `holes` recognises (strong references).
struct State {
  PyObject* mcar = nullptr;
  PyObject* mar = nullptr;
  PyObject* mnar = nullptr;
  PyObject* outages = nullptr;
  PyObject* ampute = nullptr;
  PyObject* logistic_mar = nullptr;
  PyObject* logistic_mnar = nullptr;
  PyObject* self_masked = nullptr;
  PyObject* quantile = nullptr;
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// The generators' cases: the borrow flag and the engine entry on the generator's own state.
HolesCase mcar_case(PyObject* generator) {
  Mcar& m = McarObject::of(generator);
  return {&m.borrow,
          [&m](const auto& table, const auto& scope, const auto& rates, auto& ctx, auto& marks) {
            return engine::mark_mcar(table, scope, rates, m.rng, ctx, marks);
          },
          {}};
}

// Ampute: its parameters for the scope's width (a ValueError before any draw when they do not fit
// the table), one rate, and what it gave each pattern and column in `info` (ampute_type.hpp).
HolesCase ampute_case(PyObject* generator) {
  AmputeState& a = ampute_state(generator);
  auto params = std::make_shared<engine::AmputeParams>();
  auto done = std::make_shared<engine::AmputeInfo>();
  return {&a.borrow,
          [&a, params, done](const auto& table, const auto& scope, const auto& rates, auto& ctx,
                             auto& marks) -> engine::DropResult {
            if (rates.per_target) {
              return std::unexpected(engine::Errors::message(
                  "Ampute takes one missing_rate (a share of the rows, or of the cells), not one per column"));
            }
            auto fitted = a.settings.params(scope.targets.size());
            if (!fitted) return std::unexpected(fitted.error());
            *params = std::move(*fitted);
            return engine::mark_ampute(table, scope, *params, rates.values[0], a.rng, ctx, marks, done.get());
          },
          [params, done](PyObject* info) { describe_ampute(info, *params, *done); }};
}

// MAR's info: {"drivers": {target: driver, ...}}, positions of the table.
void describe_drivers(PyObject* info, const std::vector<engine::Pair>& pairs) {
  PyRef drivers = PyRef::checked(PyDict_New());
  for (const engine::Pair& pair : pairs) {
    PyRef target = PyRef::checked(PyLong_FromSize_t(pair.target));
    PyRef driver = PyRef::checked(PyLong_FromSize_t(pair.driver));
    binding::check(PyDict_SetItem(drivers.get(), target.get(), driver.get()));
  }
  binding::check(PyDict_SetItemString(info, "drivers", drivers.get()));
}

HolesCase mar_case(PyObject* generator) {
  Generator& g = GeneratorObject::of(generator);
  auto pairs = std::make_shared<std::vector<engine::Pair>>();
  return {&g.borrow,
          [&g, pairs](const auto& table, const auto& scope, const auto& rates, auto& ctx, auto& marks) {
            return engine::mark_mar(table, scope, g.mode, g.max_missing_per_column, rates, g.rng, ctx, marks,
                                    pairs.get());
          },
          [pairs](PyObject* info) { describe_drivers(info, *pairs); }};
}

HolesCase mnar_case(PyObject* generator) {
  Generator& g = GeneratorObject::of(generator);
  return {&g.borrow,
          [&g](const auto& table, const auto& scope, const auto& rates, auto& ctx, auto& marks) {
            return engine::mark_mnar(table, scope, g.mode, g.max_missing_per_column, rates, g.rng, ctx, marks);
          },
          {}};
}

// The generator kinds `holes` serves: one row each.
struct Kind {
  const char* name;  // as errors name it
  PyObject* State::*type;
  HolesCase (*case_of)(PyObject* generator);
};

constexpr Kind kKinds[] = {
    {"gapkit.MCAR", &State::mcar, &mcar_case},
    {"gapforge.MAR", &State::mar, &mar_case},
    {"gapforge.MNAR", &State::mnar, &mnar_case},
    {"gapkit.Outages", &State::outages, &outages_case},
    {"gapkit.Ampute", &State::ampute, &ampute_case},
    {"gapkit.LogisticMAR", &State::logistic_mar, &probabilistic_case},
    {"gapkit.LogisticMNAR", &State::logistic_mnar, &probabilistic_case},
    {"gapkit.SelfMaskedMNAR", &State::self_masked, &probabilistic_case},
    {"gapkit.QuantileMNAR", &State::quantile, &probabilistic_case},
};

// The kind of `generator`, or a TypeError naming `entry` and the kinds it takes.
const Kind& kind_of(PyObject* module, PyObject* generator, const char* entry) {
  const State& state = state_of(module);
  for (const Kind& kind : kKinds) {
    if (PyObject_TypeCheck(generator, reinterpret_cast<PyTypeObject*>(state.*kind.type))) return kind;
  }
  std::string kinds;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    kinds += std::string(i == 0 ? "" : i + 1 == std::size(kKinds) ? " or " : ", ") + kKinds[i].name;
  }
  PyErr_Format(PyExc_TypeError, "%s needs a %s object, not %s", entry, kinds.c_str(), Py_TYPE(generator)->tp_name);
  throw PythonErrorSet{};
}

constexpr std::array<const char*, 7> kHolesParams = {"generator", "data",       "missing_rate", "targets",
                                                      "drivers",   "want_table", "samples"};

// holes(generator, data, missing_rate, targets, drivers=None, *, want_table=False, samples=1)
//   -> (marks, present, table, info)
PyObject* holes(PyObject* module, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 7> bound{};
    if (PyTuple_GET_SIZE(args) > 5) {  // want_table and samples are keyword-only: the interpreter's wording
      binding::bind_arguments("holes()", std::span(kHolesParams).first(5), 4, args, nullptr,
                              std::span(bound).first(5));
    }
    binding::bind_arguments("holes()", kHolesParams, 4, args, kwargs, bound);
    bool want_table = false;
    if (bound[5] != nullptr) {
      const int truth = PyObject_IsTrue(bound[5]);
      binding::check(truth);
      want_table = truth == 1;
    }
    std::size_t samples = 1;
    if (bound[6] != nullptr) {
      samples = binding::to_u64(bound[6], "samples");
      if (samples == 0) {
        PyErr_SetString(PyExc_ValueError, "holes(): samples must be at least 1");
        throw PythonErrorSet{};
      }
    }
    const Kind& kind = kind_of(module, bound[0], "holes()");
    HolesCase generator = kind.case_of(bound[0]);
    const HolesResult result =
        run_holes({"holes()", bound[1], bound[2], bound[3], bound[4], want_table, samples}, generator);
    return PyTuple_Pack(4, result.marks.get(), result.present.get(), result.table.get(), result.info.get());
  });
}

constexpr std::array<const char*, 1> kNewParams = {"random_seed"};
constexpr std::array<const char*, 2> kCallParams = {"data", "missing_rate"};

// ---- MCAR --------------------------------------------------------------------------------------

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

PyObject* mcar_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    binding::BorrowFlag::Shared borrow(McarObject::of(self).borrow);
    return PyUnicode_FromString("MCAR()");
  });
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&mcar_new)},
    {Py_tp_call, reinterpret_cast<void*>(&mcar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(&mcar_repr)},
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

// ---- The module ----------------------------------------------------------------------------------

#define GAPKIT_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kFunctions[] = {
    {"holes", GAPKIT_FUNCTION(&holes), METH_VARARGS | METH_KEYWORDS,
     "holes($module, generator, data, missing_rate, targets, drivers=None, *, want_table=False, samples=1)\n--\n\n"
     "One call of `generator` (a gapkit.MCAR, Outages, Ampute, LogisticMAR, LogisticMNAR,\n"
     "SelfMaskedMNAR or QuantileMNAR object, or a gapforge.MAR or MNAR object) on the column\n"
     "positions `targets` (increasing; None: every column) of `data`, returning\n"
     "(marks, present, table, info).\n\n"
     "data: a NumPy array or pandas DataFrame, read as the generator's direct call reads it, or a\n"
     "list of 1-D contiguous float64 arrays of one length, read in place (NaN is missing).\n"
     "missing_rate: a number (one count over the targets), or one number per target (each target\n"
     "its own count, ceil(rate * rows)), all in one call. drivers: the positions that may drive\n"
     "(MAR; None: every column that is not a chosen target; LogisticMAR and LogisticMNAR: None\n"
     "draws them among the targets).\n\n"
     "marks: bool array (rows, len(targets)), Fortran order, True where this call blanked a cell.\n"
     "present: int64 array, each target's cells present before the call. table: with want_table\n"
     "and an array or DataFrame, the holed table as a direct call returns it, else None. info:\n"
     "what the mechanism decided (MAR: {'drivers': {target: driver}}; Outages, Ampute and the\n"
     "probabilistic generators: see their types). The generator's stream\n"
     "advances as the equivalent direct call advances it; the input is never modified."},
    {nullptr, nullptr, 0, nullptr},
};

#undef GAPKIT_FUNCTION

// The texts the label encoding reads as missing, as a tuple of str.
PyRef missing_texts() {
  PyRef texts = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(interchange::kMissingMarkers.size())));
  for (std::size_t i = 0; i < interchange::kMissingMarkers.size(); ++i) {
    const std::string_view text = interchange::kMissingMarkers[i];
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) throw PythonErrorSet{};
    PyTuple_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), item);
  }
  return texts;
}

int gapkit_exec(PyObject* module) {
  return binding::guard_status([&] {
    State& state = state_of(module);
    PyRef mcar = binding::make_type(module, &kSpec, "gapkit");
    binding::check(PyModule_AddObjectRef(module, "MCAR", mcar.get()));
    state.mcar = mcar.release();
    PyRef outages = make_outages_type(module);
    binding::check(PyModule_AddObjectRef(module, "Outages", outages.get()));
    state.outages = outages.release();
    // gapforge's generators: gapkit/_native.py imports gapforge before this module.
    PyRef gapforge_module = PyRef::checked(PyImport_ImportModule("gapforge"));
    state.mar = PyRef::checked(PyObject_GetAttrString(gapforge_module.get(), "MAR")).release();
    state.mnar = PyRef::checked(PyObject_GetAttrString(gapforge_module.get(), "MNAR")).release();
    state.ampute = add_ampute_type(module).release();
    auto probabilistic = add_probabilistic_types(module);
    state.logistic_mar = probabilistic[0].release();
    state.logistic_mnar = probabilistic[1].release();
    state.self_masked = probabilistic[2].release();
    state.quantile = probabilistic[3].release();
    for (const Kind& kind : kKinds) {
      if (!PyType_Check(state.*kind.type)) {
        PyErr_Format(PyExc_ImportError, "gapkit._core: %s is not a type", kind.name);
        throw PythonErrorSet{};
      }
    }
    binding::check(PyModule_AddFunctions(module, kFunctions));
    PyRef texts = missing_texts();
    binding::check(PyModule_AddObjectRef(module, "missing_texts", texts.get()));
    return 0;
  });
}

int gapkit_traverse(PyObject* module, visitproc visit, void* arg) {
  State* state = static_cast<State*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  for (const Kind& kind : kKinds) Py_VISIT(state->*kind.type);
  return 0;
}

int gapkit_clear(PyObject* module) {
  State* state = static_cast<State*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  for (const Kind& kind : kKinds) Py_CLEAR(state->*kind.type);
  return 0;
}

void gapkit_free(void* module) { gapkit_clear(static_cast<PyObject*>(module)); }

// Multi-phase initialisation, as gapforge_module.cpp and datashim_module.cpp.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&gapkit_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "gapkit._core",
    "gapkit's native part: the MCAR generator and holes(), the one way in for every generator.",
    static_cast<Py_ssize_t>(sizeof(State)),
    nullptr,
    kModuleSlots,
    &gapkit_traverse,
    &gapkit_clear,
    &gapkit_free,
};

}  // namespace
}  // namespace gapforge

// The loader (python/gapkit/_native.py) imports this under the name gapkit._core.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return PyModuleDef_Init(&gapforge::kModule);
}
