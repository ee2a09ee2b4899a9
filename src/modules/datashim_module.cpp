// The datashim module: the Encoder class, which label-encodes the text columns of a table, keeps
// the mapping of the last table it encoded, decodes with it and pickles it as compact state bytes.
// The binding binds arguments, takes the borrow and calls the conversions; costs are theirs.
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/py_call_context.hpp"
#include "interchange/py/table.hpp"
#include "interchange/state_codec.hpp"

#include <array>
#include <new>
#include <optional>
#include <string>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;
using interchange::EncodingInfo;
using interchange::StringEncoding;

// The state of one Encoder. Holds no Python references.
struct Encoder {
  binding::BorrowFlag borrow;
  std::optional<EncodingInfo> fitted;  // the mapping of the last encoded (or unpickled) table
  StringEncoding encoding = StringEncoding::Label;
};

using EncoderObject = binding::Instance<Encoder>;

constexpr std::array<const char*, 1> kNewParams = {"encoding"};
constexpr std::array<const char*, 1> kTableParams = {"obj"};
constexpr std::array<const char*, 1> kStateParams = {"state"};

PyObject* encoder_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    binding::bind_arguments("Encoder.__new__()", kNewParams, 0, args, kwargs, bound);
    if (PyObject* encoding = bound[0]; encoding != nullptr && encoding != Py_None) {
      binding::require_str(encoding, "encoding");
      if (PyUnicode_CompareWithASCIIString(encoding, "label") != 0) {
        PyErr_Format(PyExc_ValueError, "%U is not a supported encoding strategy for strings!", encoding);
        throw PythonErrorSet{};
      }
    }
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) throw PythonErrorSet{};
    new (&EncoderObject::of(self)) Encoder{};
    return self;
  });
}

// encode(obj) -> (table of labels, categorical column indices or None). Replaces the fitted state,
// also with "none" when the table took the direct float64 path.
PyObject* encoder_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    binding::bind_arguments("Encoder.encode()", kTableParams, 1, args, kwargs, bound);
    Encoder& e = EncoderObject::of(self);
    binding::BorrowFlag::Exclusive borrow(e.borrow);
    auto table = interchange::pyany_to_vec(bound[0], e.encoding);
    // The fitted state is replaced only once the whole result exists: a call stopped while the
    // result is built (Ctrl-C, no memory) leaves the encoder as it was.
    PyRef output = interchange::arr_to_out(table.matrix, std::move(table.out), nullptr);
    PyRef columns = PyRef::borrow(Py_None);
    if (table.info) {
      const auto& indices = table.info->categorical_columns;
      columns = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(indices.size())));
      for (std::size_t i = 0; i < indices.size(); ++i) {
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i),
                        PyRef::checked(PyLong_FromSize_t(indices[i])).release());
      }
    }
    PyRef result = PyRef::checked(PyTuple_Pack(2, output.get(), columns.get()));
    e.fitted = std::move(table.info);
    return result.release();
  });
}

// decode(obj) -> the table read as encode() reads it, with the fitted state's columns decoded to
// texts (unchanged numbers when there is no fitted state). It changes nothing, so it only shares
// the object.
PyObject* encoder_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    binding::bind_arguments("Encoder.decode()", kTableParams, 1, args, kwargs, bound);
    Encoder& e = EncoderObject::of(self);
    binding::BorrowFlag::Shared borrow(e.borrow);
    auto table = interchange::pyany_to_vec(bound[0], e.encoding);
    return interchange::arr_to_out(table.matrix, std::move(table.out), e.fitted ? &*e.fitted : nullptr)
        .release();
  });
}

PyObject* encoder_getstate(PyObject* self, PyObject* /*unused*/) {
  return binding::guard([&]() -> PyObject* {
    Encoder& e = EncoderObject::of(self);
    binding::BorrowFlag::Shared borrow(e.borrow);
    // Written straight into the bytes object: exact size first, one allocation. A state of
    // millions of texts takes seconds: both passes check for Ctrl-C.
    binding::PyCallContext ctx;
    const engine::Poll poll(ctx);
    const std::size_t size = interchange::state_size(e.fitted, poll);
    PyRef bytes = PyRef::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    interchange::write_state(e.fitted, PyBytes_AS_STRING(bytes.get()), poll);
    return bytes.release();
  });
}

PyObject* encoder_setstate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    binding::bind_arguments("Encoder.__setstate__()", kStateParams, 1, args, kwargs, bound);
    Encoder& e = EncoderObject::of(self);
    binding::BorrowFlag::Exclusive borrow(e.borrow);
    PyObject* state = binding::require_bytes(bound[0], "state");
    // Ctrl-C stops the reading of a large state and leaves the fitted state as it was.
    binding::PyCallContext ctx;
    auto decoded = interchange::decode_state(
        std::string_view(PyBytes_AS_STRING(state), static_cast<std::size_t>(PyBytes_GET_SIZE(state))), ctx);
    if (!decoded) {
      // The message names the sibling estimator; callers match on it.
      const std::string message = "failed to unpickle Plugfill: " + decoded.error();
      PyErr_SetString(PyExc_ValueError, message.c_str());
      throw PythonErrorSet{};
    }
    e.fitted = std::move(*decoded);
    Py_RETURN_NONE;
  });
}

// The Encoder's methods. The text signatures ("name($self, ...)\n--\n\n") give help() and
// inspect.signature their parameters.
PyMethodDef kMethods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encoder_encode)),
     METH_VARARGS | METH_KEYWORDS, "encode($self, obj)\n--\n\n"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encoder_decode)),
     METH_VARARGS | METH_KEYWORDS, "decode($self, obj)\n--\n\n"},
    {"__getstate__", &encoder_getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encoder_setstate)),
     METH_VARARGS | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&encoder_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("Encoder(encoding=None)\n--\n\n")},
    // Required by the interpreter for a collected heap type and for releasing the C++ state.
    {Py_tp_traverse, reinterpret_cast<void*>(&EncoderObject::traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&EncoderObject::dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "Encoder",
    static_cast<int>(sizeof(EncoderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

int datashim_exec(PyObject* module) {
  return binding::guard_status([&] {
    PyRef encoder = binding::make_type(module, &kSpec, "datashim");
    binding::check(PyModule_AddObjectRef(module, "Encoder", encoder.get()));
    return 0;
  });
}

// Multi-phase initialisation: the same slots and definition as gapforge_module.cpp, since each
// module needs its own static ones.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&datashim_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "datashim",
    "A Python module written in C++.",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace gapforge

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_datashim() {
  return PyModuleDef_Init(&gapforge::kModule);
}
