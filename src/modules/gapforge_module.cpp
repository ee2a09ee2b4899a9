// The gapforge module: the generator classes MAR and MNAR. The binding only binds and converts
// arguments, takes the object's borrow, hands the table to the engine and builds the result; every
// slot body runs inside the entry guard.
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/py_call_context.hpp"
#include "binding/py_text.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "engine/mechanisms.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"
#include "interchange/py/table.hpp"
#include "modules/generator_state.hpp"

#include <array>
#include <new>
#include <string>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

enum class Kind { Mar, Mnar };

Generator& state_of(PyObject* self) { return reinterpret_cast<GeneratorObject*>(self)->value; }

template <Kind K>
struct Traits;

template <>
struct Traits<Kind::Mar> {
  static constexpr const char* kName = "MAR";
  static constexpr const char* kNew = "MAR.__new__()";
  static constexpr const char* kCall = "MAR.__call__()";
  static constexpr std::array<const char*, 5> kParams = {"mean", "variance", "max_missing_per_column",
                                                         "mode", "random_seed"};
};

template <>
struct Traits<Kind::Mnar> {
  static constexpr const char* kName = "MNAR";
  static constexpr const char* kNew = "MNAR.__new__()";
  static constexpr const char* kCall = "MNAR.__call__()";
  static constexpr std::array<const char*, 7> kParams = {
      "mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode", "random_seed"};
};

constexpr std::array<const char*, 2> kCallParams = {"data", "missing_rate"};

// A parameter passed as None counts as not given.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

// Looks a parameter up by name in the bound arguments.
template <Kind K>
PyObject* argument(const std::array<PyObject*, Traits<K>::kParams.size()>& bound, std::string_view name) {
  for (std::size_t i = 0; i < bound.size(); ++i) {
    if (name == Traits<K>::kParams[i]) return bound[i];
  }
  return nullptr;
}

template <Kind K>
PyObject* generator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, Traits<K>::kParams.size()> bound{};
    binding::bind_arguments(Traits<K>::kNew, Traits<K>::kParams, 0, args, kwargs, bound);

    // Converted one by one in parameter order: the first failure ends construction.
    engine::ModeArgs mode_args;
    if (PyObject* v = argument<K>(bound, "mean"); given(v)) mode_args.mean = binding::to_double(v, "mean");
    if (PyObject* v = argument<K>(bound, "variance"); given(v)) {
      mode_args.variance = binding::to_double(v, "variance");
    }
    if constexpr (K == Kind::Mnar) {
      if (PyObject* v = argument<K>(bound, "block_size"); given(v)) {
        mode_args.block_size = binding::to_pair_of_doubles(v, "block_size");
      }
      if (PyObject* v = argument<K>(bound, "n_blobs"); given(v)) {
        mode_args.n_blobs = binding::to_u32(v, "n_blobs");
      }
    }
    double max_missing_per_column = 0.8;
    if (PyObject* v = argument<K>(bound, "max_missing_per_column"); v != nullptr) {
      max_missing_per_column = binding::to_double(v, "max_missing_per_column");
    }
    std::string mode_text = "GM", mode_lowered = "gm";
    if (PyObject* v = argument<K>(bound, "mode"); v != nullptr) {
      binding::require_str(v, "mode");
      mode_text = binding::utf8_of(v);
      // The interpreter's str.lower() is full Unicode lower-casing (the Kelvin sign becomes "k").
      PyRef lowered = PyRef::checked(PyObject_CallMethod(v, "lower", nullptr));
      mode_lowered = binding::utf8_of(lowered.get());
    }
    std::optional<std::uint64_t> seed;
    if (PyObject* v = argument<K>(bound, "random_seed"); given(v)) {
      seed = binding::to_u64(v, "random_seed");
    }

    auto built = engine::make_mode(mode_text, mode_lowered, mode_args);
    if (!built) {
      // Sized: the mode text stands as passed, an embedded NUL included.
      const std::string& message = built.error().message;
      PyRef text = PyRef::checked(
          PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      PyErr_SetObject(PyExc_ValueError, text.get());
      throw PythonErrorSet{};
    }
    for (const std::string& message : built->warnings) binding::warn(message);
    engine::SeededRng rng = engine::build_rng(seed);
    if constexpr (K == Kind::Mar) {
      if (std::holds_alternative<engine::Block>(built->mode) ||
          std::holds_alternative<engine::Blob>(built->mode)) {
        PyErr_Format(PyExc_ValueError, "Mode %s not supported for MAR yet.",
                     engine::mode_name(built->mode));
        throw PythonErrorSet{};
      }
    }

    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) throw PythonErrorSet{};
    new (&state_of(self)) Generator{{}, built->mode, max_missing_per_column, rng};
    return self;
  });
}

template <Kind K>
PyObject* generator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> bound{};
    binding::bind_arguments(Traits<K>::kCall, kCallParams, 2, args, kwargs, bound);
    Generator& g = state_of(self);
    binding::BorrowFlag::Exclusive borrow(g.borrow);
    const double missing_rate = binding::to_double(bound[1], "missing_rate");
    auto table = interchange::pyany_to_vec(bound[0], interchange::StringEncoding::Label);

    binding::PyCallContext ctx;
    const auto dropped =
        K == Kind::Mar
            ? engine::drop_mar(table.matrix, g.mode, g.max_missing_per_column, missing_rate, g.rng, ctx)
            : engine::drop_mnar(table.matrix, g.mode, g.max_missing_per_column, missing_rate, g.rng, ctx);
    if (!dropped) throw binding::ErrorsRaised(dropped.error());
    return interchange::arr_to_out(table.matrix, std::move(table.out),
                                   table.info ? &*table.info : nullptr)
        .release();
  });
}

template <Kind K>
PyObject* generator_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    Generator& g = state_of(self);
    binding::BorrowFlag::Shared borrow(g.borrow);
    const std::string text = std::string(Traits<K>::kName) + "[" + engine::mode_repr(g.mode) + "]";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

template <Kind K>
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&generator_new<K>)},
    {Py_tp_call, reinterpret_cast<void*>(&generator_call<K>)},
    {Py_tp_repr, reinterpret_cast<void*>(&generator_repr<K>)},
    {Py_tp_doc, const_cast<char*>(K == Kind::Mar
                                      ? "MAR(mean=None, variance=None, max_missing_per_column=..., "
                                        "mode=\"GM\", random_seed=None)\n--\n\n"
                                      : "MNAR(mean=None, variance=None, block_size=None, n_blobs=None, "
                                        "max_missing_per_column=..., mode=\"GM\", random_seed=None)\n--\n\n")},
    // Required by the interpreter for a collected heap type and for releasing the C++ state.
    {Py_tp_traverse, reinterpret_cast<void*>(&GeneratorObject::traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&GeneratorObject::dealloc)},
    {0, nullptr},
};

template <Kind K>
PyType_Spec kSpec = {
    Traits<K>::kName,
    static_cast<int>(sizeof(GeneratorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots<K>,
};

// Module-level __getattr__ (PEP 562): `gapforge.InternalFailure` resolves to the internal-failure
// type, created on this first use if no failure has created it yet. pickle finds the type of a
// raised failure by that qualified name, so failures cross process boundaries (multiprocessing,
// concurrent.futures). The name stays out of __all__.
PyObject* module_getattr(PyObject* module, PyObject* name) {
  return binding::guard([&]() -> PyObject* {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "InternalFailure") == 0) {
      PyObject* type = binding::internal_failure_type();
      if (type == nullptr) throw PythonErrorSet{};
      return Py_NewRef(type);
    }
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(module), name);
    throw PythonErrorSet{};
  });
}

PyMethodDef kGetattr = {"__getattr__", &module_getattr, METH_O,
                        "__getattr__($module, name, /)\n--\n\n"
                        "Resolves InternalFailure, the exception type of internal failures."};

int gapforge_exec(PyObject* module) {
  return binding::guard_status([&] {
    // MNAR first, then MAR: __all__ lists them in that order.
    PyRef mnar = binding::make_type(module, &kSpec<Kind::Mnar>, "gapforge");
    binding::add_public(module, "MNAR", mnar.get());
    PyRef mar = binding::make_type(module, &kSpec<Kind::Mar>, "gapforge");
    binding::add_public(module, "MAR", mar.get());
    PyRef module_name = PyRef::checked(PyModule_GetNameObject(module));
    PyRef getattr = PyRef::checked(PyCFunction_NewEx(&kGetattr, module, module_name.get()));
    binding::check(PyObject_SetAttrString(module, "__getattr__", getattr.get()));
    return 0;
  });
}

// Multi-phase initialisation: the same slots and definition as datashim_module.cpp, since each
// module needs its own static ones.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&gapforge_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "gapforge",
    "",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace gapforge

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_gapforge() {
  return PyModuleDef_Init(&gapforge::kModule);
}
