// Argument binding in the interpreter's own words, and per-parameter conversions whose failures
// carry the note "while processing '<name>'".
#include "binding/args.hpp"

#include "binding/py_text.hpp"

#include <limits>
#include <string>
#include <vector>

namespace gapforge::binding {
namespace {

// Throws after setting the Python error, so callers need no return of their own. PythonErrorSet
// carries no message; the text lives in the interpreter's error state.
[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonErrorSet{};
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's list of missing names).
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += std::string("'") + names[i] + "'";
  }
  return text;
}

}  // namespace

// Fills `out` in three passes: positional values, then keywords, then a check of the first
// `required` slots. A null slot means "not given yet", and both the duplicate check and the
// missing check rely on that. `out` needs at least as many slots as `names`. The references are
// borrowed from `args` and `kwargs`, so they stay usable only while those are alive.
void bind_arguments(const char* function_name, std::span<const char* const> names,
                    std::size_t required, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  const std::string f = function_name;
  const std::size_t n_params = names.size();
  const std::size_t n_args = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  for (auto& slot : out) slot = nullptr;

  // Must come before the copy below, which would otherwise write past the last parameter's slot.
  if (n_args > n_params) {
    // With 1 required of 3 parameters and 4 values given, the text reads "takes from 1 to 3
    // positional arguments but 4 were given".
    const std::string takes = required == n_params
                                  ? plural(n_params, "positional argument")
                                  : "from " + std::to_string(required) + " to " +
                                        std::to_string(n_params) + " positional arguments";
    type_error(f + " takes " + takes + " but " + std::to_string(n_args) +
               (n_args == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < n_args; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) type_error(f + " keywords must be strings");
      // n_params is no valid index, so it stands for "no such name" if the search ends without a
      // match.
      std::size_t index = n_params;
      for (std::size_t i = 0; i < n_params; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          index = i;
          break;
        }
      }
      if (index == n_params) {
        type_error(f + " got an unexpected keyword argument '" + utf8_of(key) + "'");
      }
      // The slot is already filled when a positional value covered the same parameter: f(1, a=2)
      // with `a` first fails here.
      if (out[index] != nullptr) {
        type_error(f + " got multiple values for argument '" + names[index] + "'");
      }
      out[index] = value;
    }
  }

  // Runs after the keywords, since a required parameter may be given by name. All missing names
  // are collected so that one error lists them together.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    type_error(f + " missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

// Needs a Python error already set. The error is fetched out of the interpreter first, because
// calling add_note with one pending is not allowed, and normalized so that `value` is an exception
// instance that can take a note. With no error pending, nothing is restored and the guard reports
// an internal failure.
[[noreturn]] void rethrow_with_note_text(const std::string& text) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyRef note = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyRef result = note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get()))
                        : PyRef();
    if (!result) PyErr_Clear();  // the original error matters more than its note
  }
  // Hands the three references back to the interpreter, so they are not released here.
  PyErr_Restore(type, value, traceback);
  throw PythonErrorSet{};
}

[[noreturn]] void rethrow_with_note(const char* name) {
  rethrow_with_note_text(std::string("while processing '") + name + "'");
}

double to_double(PyObject* value, const char* name) {
  const double d = PyFloat_AsDouble(value);
  // -1.0 is both a legal value and the failure marker, so only the pending error tells them apart.
  if (d == -1.0 && PyErr_Occurred()) rethrow_with_note(name);
  return d;
}

std::uint64_t to_u64(PyObject* value, const char* name) {
  // Going through __index__ refuses floats: 2.0 is a TypeError instead of being cut to 2. Negative
  // integers pass this step and fail in the conversion below with OverflowError.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) rethrow_with_note(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The marker equals 18446744073709551615, itself a valid argument, hence the second test.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_note(name);
  return v;
}

std::uint32_t to_u32(PyObject* value, const char* name) {
  const std::uint64_t v = to_u64(value, name);
  // 4294967295 still passes and 4294967296 fails. Errors thrown by to_u64 already carry the note
  // and pass straight through.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 32-bit unsigned integer");
    rethrow_with_note(name);
  }
  return static_cast<std::uint32_t>(v);
}

std::pair<double, double> to_pair_of_doubles(PyObject* value, const char* name) {
  if (!PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a tuple of two numbers, got %s",
                 Py_TYPE(value)->tp_name);
    rethrow_with_note(name);
  }
  if (PyTuple_GET_SIZE(value) != 2) {
    PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, got a tuple of length %zd",
                 PyTuple_GET_SIZE(value));
    rethrow_with_note(name);
  }
  // Braces evaluate left to right, so if both items are bad, the first one's error is raised.
  return {to_double(PyTuple_GET_ITEM(value, 0), name), to_double(PyTuple_GET_ITEM(value, 1), name)};
}

// Returns the same borrowed pointer it was given, so the caller must not release it.
PyObject* require_str(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(value)->tp_name);
    rethrow_with_note(name);
  }
  return value;
}

PyObject* require_bytes(PyObject* value, const char* name) {
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, got %s", Py_TYPE(value)->tp_name);
    rethrow_with_note(name);
  }
  return value;
}

namespace {

// Each item of the sequence `value` through `convert`.
template <class T, class Convert>
std::vector<T> each_item(PyObject* value, const char* name, const char* what, Convert convert) {
  // This message already names the parameter, so the failure below is thrown without a note.
  // Failures of single items get theirs from `convert`, which names the parameter but not the
  // item's position.
  const std::string message = std::string(name) + " must be a sequence of " + what;
  PyRef items = PyRef::steal(PySequence_Fast(value, message.c_str()));
  if (!items) throw PythonErrorSet{};
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(items.get(), i), name));
  return out;
}

}  // namespace

std::vector<std::size_t> to_positions(PyObject* value, const char* name) {
  return each_item<std::size_t>(value, name, "integers", [](PyObject* item, const char* n) {
    return static_cast<std::size_t>(to_u64(item, n));
  });
}

std::vector<double> to_doubles(PyObject* value, const char* name) {
  return each_item<double>(value, name, "numbers", to_double);
}

}  // namespace gapforge::binding
