// gapkit's native part, the module gapkit._core: the MCAR generator. It lives in the same shared
// object as gapforge and datashim, so one worker pool and one set of table conversions serve all
// three; python/gapkit/_native.py loads it. The binding binds and converts, takes the borrow and
// hands the table to the engine (engine/mcar.hpp); every slot body runs inside the entry guard.
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/py_call_context.hpp"
#include "engine/mcar.hpp"
#include "engine/rng.hpp"
#include "interchange/py/table.hpp"

#include <array>
#include <new>
#include <optional>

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

Mcar& state_of(PyObject* self) { return McarObject::of(self); }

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
    new (&state_of(self)) Mcar{{}, rng};
    return self;
  });
}

// The frame of MAR and MNAR calls: bind, borrow, the rate before the table, the engine, the table
// back in the caller's kind.
PyObject* mcar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> bound{};
    binding::bind_arguments("MCAR.__call__()", kCallParams, 2, args, kwargs, bound);
    Mcar& m = state_of(self);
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
    binding::BorrowFlag::Shared borrow(state_of(self).borrow);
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

int gapkit_exec(PyObject* module) {
  return binding::guard_status([&] {
    PyRef mcar = binding::make_type(module, &kSpec, "gapkit");
    binding::check(PyModule_AddObjectRef(module, "MCAR", mcar.get()));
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
