// Warnings from inside a call: UserWarning at stack level 0, so the caller's line is blamed. A
// warning that fails (a filter that raises) becomes the internal failure "Something went wrong..".
#include "binding/py_call_context.hpp"

#include "binding/args.hpp"
#include "engine/errors.hpp"

namespace gapforge::binding {
namespace {

// "Type: value" of the error in flight, which is cleared.
std::string describe_current_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  std::string text = t ? reinterpret_cast<PyTypeObject*>(t.get())->tp_name : "unknown error";
  if (v) {
    PyRef s = PyRef::steal(PyObject_Str(v.get()));
    if (s) {
      text += ": " + utf8_of(s.get());
    } else {
      PyErr_Clear();
    }
  }
  return text;
}

}  // namespace

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 0) < 0) {
    engine::fail("Something went wrong..: " + describe_current_error());
  }
}

}  // namespace gapforge::binding
