// Texts from Python objects. Both functions run on the calling thread with the interpreter
// attached.
#include "binding/py_text.hpp"

#include "engine/errors.hpp"

namespace gapforge::binding {

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  // The explicit size keeps embedded NULs, and the copy outlives the buffer, which belongs to the
  // str.
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, size);
  // Only lone surrogates make a str unencodable: each of them becomes one U+FFFD, every other code
  // point its UTF-8 bytes.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonErrorSet{};
  PyErr_Clear();
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  std::string text;
  text.reserve(static_cast<std::size_t>(length) * 3);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    // Replaced before the range tests, or a surrogate would take the three-byte branch and give
    // invalid UTF-8; U+FFFD goes through that branch as EF BF BD.
    if (ch >= 0xD800 && ch <= 0xDFFF) ch = 0xFFFD;
    if (ch < 0x80) {
      text += static_cast<char>(ch);
    } else if (ch < 0x800) {
      text += static_cast<char>(0xC0 | (ch >> 6));
      text += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      text += static_cast<char>(0xE0 | (ch >> 12));
      text += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (ch >> 18));
      text += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return text;
}

std::string describe_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching takes the error out of the indicator, so PyObject_Str below runs with none set;
  // normalizing may replace the three pointers, so the PyRefs take ownership only afterwards.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), tb_ref = PyRef::steal(traceback);
  std::string text = "unknown error";
  if (type != nullptr && PyType_Check(type)) {
    text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    // Keeps what follows the last dot: "pkg.mod.FooError" gives "FooError".
    if (auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  }
  if (value != nullptr) {
    PyRef message = PyRef::steal(PyObject_Str(value));
    if (message) {
      try {
        std::string m = utf8_of(message.get());
        if (!m.empty()) text += ": " + m;
      } catch (const PythonErrorSet&) {
        // The message's own failure is dropped, so the type name alone is returned and no error
        // stays set.
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }
  }
  return text;
}

// Needs an error in flight. MemoryError has its own test because it derives from Exception and
// would pass as ordinary.
bool error_must_propagate() noexcept {
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

void fail_with_python_error(const std::string& what, std::source_location where) {
  // Tested first, because describe_python_error() empties the indicator that PythonErrorSet relies
  // on.
  if (error_must_propagate()) throw PythonErrorSet{};
  engine::fail(what + ": " + describe_python_error(), where);
}

void clear_ordinary_error() {
  if (error_must_propagate()) throw PythonErrorSet{};
  PyErr_Clear();
}

}  // namespace gapforge::binding
