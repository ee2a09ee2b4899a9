// Texts from Python objects. Both functions run on the calling thread with the interpreter
// attached.
#include "binding/py_text.hpp"

namespace gapforge::binding {

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, size);
  // Lone surrogates cannot be encoded: keep their bytes and let the decoder replace each
  // ill-formed byte with U+FFFD.
  PyErr_Clear();
  PyRef bytes = PyRef::checked(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  PyRef fixed = PyRef::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                    PyBytes_GET_SIZE(bytes.get()), "replace"));
  const char* data = PyUnicode_AsUTF8AndSize(fixed.get(), &size);
  if (data == nullptr) throw PythonErrorSet{};
  return std::string(data, size);
}

std::string describe_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), tb_ref = PyRef::steal(traceback);
  std::string text = "unknown error";
  if (type != nullptr && PyType_Check(type)) {
    text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  }
  if (value != nullptr) {
    PyRef message = PyRef::steal(PyObject_Str(value));
    if (message) {
      try {
        std::string m = utf8_of(message.get());
        if (!m.empty()) text += ": " + m;
      } catch (const PythonErrorSet&) {
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }
  }
  return text;
}

}  // namespace gapforge::binding
