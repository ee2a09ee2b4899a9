// gapkit._core.Outages: the native type of the outage generator (engine/outages.hpp). Its state is
// the parameters and the seeded generator; __new__ checks every parameter before anything is
// drawn; its part in a holes() call runs mark_outages and reports the outages placed per target.
#include "modules/outages_generator.hpp"

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "engine/outages.hpp"
#include "engine/rng.hpp"
#include "interchange/py/numpy_api.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

// The state of one generator, built by outages_new. Holds no Python references; run_holes takes
// borrow exclusively for a call, and repr takes it shared.
struct Outages {
  binding::BorrowFlag borrow;
  engine::SeededRng rng;
  engine::OutageParams params;
};

using OutagesObject = binding::Instance<Outages>;

// The order fixes the indexes into bound in outages_new, from 0 for length to 3 for random_seed.
constexpr std::array<const char*, 4> kNewParams = {"length", "blackout", "protect_start", "random_seed"};

// The Python exception must be set before the throw, because PythonErrorSet carries no type or
// text.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PythonErrorSet{};
}

// A length of at least 1, from an int.
std::uint64_t one_length(PyObject* value) {
  PyRef zero = PyRef::checked(PyLong_FromLong(0));
  // The comparison is done on Python ints, which have no size limit, so 0 and any negative number
  // get the message about the minimum instead of a conversion error. A failed comparison gives -1
  // and is caught before the test for 0.
  const int sign = PyObject_RichCompareBool(value, zero.get(), Py_GT);
  binding::check(sign);
  if (sign == 0) {
    PyRef text = PyRef::checked(PyObject_Repr(value));
    raise(PyExc_ValueError, std::string("length must be at least 1, got ") + PyUnicode_AsUTF8(text.get()));
  }
  return binding::to_u64(value, "length");
}

// length: an int, a pair (shortest, longest) of ints, or a gapkit.Geometric.
engine::OutageLengths lengths_of(PyObject* value) {
  static const char* const kWhat = "length must be an int, a pair (shortest, longest) of ints or Geometric(mean), not ";
  // Does not return normally, since raise throws; the return type only lets callers write "return
  // wrong()". The clear drops an error left by a failed size query, so that the TypeError replaces
  // it.
  const auto wrong = [&]() -> engine::OutageLengths {
    PyErr_Clear();
    raise(PyExc_TypeError, kWhat + std::string(Py_TYPE(value)->tp_name));
  };
  // Python's bool is a subclass of int, so without the second test length=True would be taken as a
  // length of 1.
  if (PyLong_Check(value) && !PyBool_Check(value)) return engine::OutageLengths::fixed(one_length(value));
  if (PyTuple_Check(value) || PyList_Check(value)) {
    // A failed size query gives -1, which also differs from 2 and ends in the same TypeError.
    if (PySequence_Size(value) != 2) return wrong();
    PyRef first = PyRef::checked(PySequence_GetItem(value, 0));
    PyRef second = PyRef::checked(PySequence_GetItem(value, 1));
    // Both types are checked before either value, so (0, "a") is reported as a wrong type and not
    // as a length below 1.
    for (PyObject* item : {first.get(), second.get()}) {
      if (PyBool_Check(item) || !PyLong_Check(item)) return wrong();
    }
    const std::uint64_t shortest = one_length(first.get());
    const std::uint64_t longest = one_length(second.get());
    // Equal ends are allowed, so (5, 5) passes. (50, 5) raises "length (50, 5) has its shortest
    // length 50 above the longest 5".
    if (shortest > longest) {
      const std::string a = std::to_string(shortest), b = std::to_string(longest);
      std::string text = "length (";
      text.append(a).append(", ").append(b).append(") has its shortest length ").append(a);
      raise(PyExc_ValueError, text.append(" above the longest ").append(b));
    }
    return engine::OutageLengths::range(shortest, longest);
  }
  // Imported only when the value is neither an int nor a pair, so plain lengths do not need the
  // Python module.
  PyRef gapkit = PyRef::checked(PyImport_ImportModule("gapkit._lengths"));
  PyRef geometric = PyRef::checked(PyObject_GetAttrString(gapkit.get(), "Geometric"));
  // Accepts subclasses of Geometric too. A float such as 7.0 also gets this far and is then
  // refused as a wrong type.
  const int is_geometric = PyObject_IsInstance(value, geometric.get());
  binding::check(is_geometric);
  if (is_geometric == 0) return wrong();
  PyRef mean = PyRef::checked(PyObject_GetAttrString(value, "mean"));
  const double m = binding::to_double(mean.get(), "length");
  // A mean of exactly 1 is the smallest accepted; NaN and infinity fail the finite test.
  if (!(std::isfinite(m) && m >= 1.0)) raise(PyExc_ValueError, "the mean length must be a finite number of at least 1");
  return engine::OutageLengths::geometric(m);
}

PyObject* outages_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    if (PyTuple_GET_SIZE(args) > 1) {  // the others are keyword-only: the interpreter's wording
      // Outages(5, True) has two positional arguments and is bound here against "length" alone, so
      // the surplus one is refused. The full binding below would take True as blackout.
      binding::bind_arguments("Outages()", std::span(kNewParams).first(1), 0, args, nullptr, std::span(bound).first(1));
    }
    binding::bind_arguments("Outages()", kNewParams, 0, args, kwargs, bound);
    engine::OutageParams params;
    // The default range is repeated in the type's doc, and the two must be changed together.
    params.lengths = bound[0] == nullptr ? engine::OutageLengths::range(5, 50) : lengths_of(bound[0]);
    if (bound[1] != nullptr) {
      const int truth = PyObject_IsTrue(bound[1]);
      binding::check(truth);
      params.blackout = truth == 1;
    }
    if (bound[2] != nullptr) params.protect_start = binding::to_double(bound[2], "protect_start");
    // Runs on the default as well as on a given value. 0 is accepted and 1 is not, and NaN is
    // refused because its comparisons are false inside the negation.
    if (!(params.protect_start >= 0.0 && params.protect_start < 1.0)) {
      PyRef number = PyRef::checked(PyFloat_FromDouble(params.protect_start));
      PyRef text = PyRef::checked(PyObject_Repr(number.get()));
      raise(PyExc_ValueError, std::string("protect_start must be at least 0 and below 1, got ") +
                                  PyUnicode_AsUTF8(text.get()));
    }
    std::optional<std::uint64_t> seed;
    // An explicit None is the same as no seed: the optional stays empty.
    if (bound[3] != nullptr && bound[3] != Py_None) seed = binding::to_u64(bound[3], "random_seed");
    // Seed and generator are finished before the allocation, so a failure here leaves no object
    // behind.
    engine::SeededRng rng = engine::build_rng(seed);
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) throw PythonErrorSet{};
    // The allocated memory holds no C++ object yet. The state is constructed in place, and dealloc
    // relies on that having happened.
    new (&OutagesObject::of(self)) Outages{{}, rng, params};
    return self;
  });
}

// The repr of a double as Python writes it.
std::string float_text(double value) {
  // Going through a Python float keeps the short form: 0.1 gives "0.1", where std::to_string would
  // give "0.100000". The text is copied into the returned string before the Python object is
  // released.
  PyRef number = PyRef::checked(PyFloat_FromDouble(value));
  PyRef text = PyRef::checked(PyObject_Repr(number.get()));
  return PyUnicode_AsUTF8(text.get());
}

// Shows the length in every case and the other parameters only when they differ from their
// defaults; the seed is not shown. Outages() gives "Outages(length=(5, 50))".
PyObject* outages_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    const Outages& o = OutagesObject::of(self);
    binding::BorrowFlag::Shared borrow(OutagesObject::of(self).borrow);
    const engine::OutageLengths& l = o.params.lengths;
    std::string text = "Outages(length=";
    // Which fields count depends on the kind: a fixed length is read from shortest alone, a range
    // from both ends, and a geometric one from mean.
    switch (l.kind) {
      case engine::OutageLengths::Kind::Fixed: text += std::to_string(l.shortest); break;
      case engine::OutageLengths::Kind::Range:
        text.append("(").append(std::to_string(l.shortest)).append(", ").append(std::to_string(l.longest)).append(")");
        break;
      case engine::OutageLengths::Kind::Geometric: text += "Geometric(mean=" + float_text(l.mean) + ")"; break;
    }
    if (o.params.blackout) text += ", blackout=True";
    if (o.params.protect_start != 0.0) text += ", protect_start=" + float_text(o.params.protect_start);
    text += ")";
    return PyUnicode_FromString(text.c_str());
  });
}

// The lengths of the outages placed per target, as {target position: int64 array}.
void describe_outages(PyObject* info, const engine::OutageInfo& placed, const std::vector<std::size_t>& targets) {
  // NumPy's C functions are reached through a table that must be loaded first, so this has to
  // precede the array calls below.
  interchange::ensure_numpy();
  PyRef lengths = PyRef::checked(PyDict_New());
  for (std::size_t j = 0; j < placed.lengths.size(); ++j) {
    npy_intp n = static_cast<npy_intp>(placed.lengths[j].size());
    // The new array's memory is not initialised; the copy below fills all n elements.
    PyRef array = PyRef::checked(PyArray_SimpleNew(1, &n, NPY_INT64));
    // An empty vector may have a null data pointer, so nothing is copied. The target still gets an
    // entry, with an array of length 0.
    if (n > 0) {
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), placed.lengths[j].data(),
                  static_cast<std::size_t>(n) * sizeof(std::int64_t));
    }
    // placed.lengths runs parallel to the call's targets, so index j is turned into the column's
    // position: with targets {2, 5}, the second array goes under key 5.
    PyRef target = PyRef::checked(PyLong_FromSize_t(targets[j]));
    binding::check(PyDict_SetItem(lengths.get(), target.get(), array.get()));
  }
  binding::check(PyDict_SetItemString(info, "outage_lengths", lengths.get()));
  PyRef packed = PyRef::checked(PyLong_FromUnsignedLongLong(placed.packed));
  binding::check(PyDict_SetItemString(info, "outages_packed", packed.get()));
}

// The types flagged for garbage collection must supply traverse, and dealloc is where the state
// constructed by outages_new is ended.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&outages_new)},
    {Py_tp_repr, reinterpret_cast<void*>(&outages_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "Outages(length=(5, 50), *, blackout=False, protect_start=0.0, random_seed=None)\n--\n\n"
                    "Missing runs along time; gapkit.Outages is the class to use (its help says where\n"
                    "outages go).")},
    {Py_tp_traverse, reinterpret_cast<void*>(&OutagesObject::traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&OutagesObject::dealloc)},
    {0, nullptr},
};

// Subclassable: gapkit.Outages adds the calls on tables.
PyType_Spec kSpec = {
    "Outages",
    static_cast<int>(sizeof(OutagesObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE,
    kSlots,
};

}  // namespace

PyRef make_outages_type(PyObject* module) { return binding::make_type(module, &kSpec, "gapkit"); }

HolesCase outages_case(PyObject* generator) {
  // A reference into the Python object, with no ownership: the generator must stay alive as long
  // as the returned case is used.
  Outages& o = OutagesObject::of(generator);
  auto placed = std::make_shared<engine::OutageInfo>();
  // describe receives only the info dict, so mark stores the target positions here for it. Both
  // functions share this vector and placed through their pointers.
  auto targets = std::make_shared<std::vector<std::size_t>>();
  return {&o.borrow,
          [&o, placed, targets](const auto& table, const auto& scope, const auto& rates, auto& ctx, auto& marks) {
            *targets = scope.targets;
            // The rates go on as given, one for all or one per target; they are not spread out
            // first as in probabilistic_case.
            return engine::mark_outages(table, scope, o.params, rates, o.rng, ctx, marks, placed.get());
          },
          [placed, targets](PyObject* info) { describe_outages(info, *placed, *targets); }};
}

}  // namespace gapforge
