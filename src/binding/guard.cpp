// The entry guard's mapping from C++ exceptions to Python exceptions, and the internal-failure
// exception type (derived from BaseException so that `except Exception` does not swallow it).
#include "binding/guard.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace gapforge::binding {
namespace {

constexpr const char* kInternalFailureDoc =
    "Raised when an internal check of gapforge fails.\n\n"
    "It signals a failure inside the library, not a problem with the input a caller could handle,\n"
    "so like SystemExit it derives from BaseException and normally propagates to the top. The\n"
    "object that was being called stays usable. Its one argument is the failure text; it pickles,\n"
    "so it crosses process boundaries (a multiprocessing.Pool task must catch it: any\n"
    "BaseException that leaves a Pool task takes the worker down).";

void set_internal_failure(const std::string& text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the error of the failed creation stays set
  PyRef message = PyRef::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(type, message.get());
}

// Attaches `note` to the exception as PEP 678 describes (add_note, or __notes__ before 3.11).
// False with an error set when that fails.
bool add_note(PyObject* exception, const std::string& note) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  if (text == nullptr) return false;
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* done = PyObject_CallMethod(exception, "add_note", "O", text);
  Py_DECREF(text);
  Py_XDECREF(done);
  return done != nullptr;
#else
  PyObject* notes = PyList_New(1);
  if (notes == nullptr) {
    Py_DECREF(text);
    return false;
  }
  PyList_SET_ITEM(notes, 0, text);
  const int status = PyObject_SetAttrString(exception, "__notes__", notes);
  Py_DECREF(notes);
  return status == 0;
#endif
}

}  // namespace

PyObject* internal_failure_type() noexcept {
  // Created once, on first use, and kept for the life of the process (never released: modules
  // may be re-imported, the type stays the same object). Threads that meet their first failure
  // at once (both modules run without the GIL where the interpreter allows it, and creating a
  // type may run Python code that lets another thread in) may each create one: the first stored
  // is the type, the others are dropped. No lock: a thread waiting for another's creation while
  // holding the interpreter could wait forever.
  static std::atomic<PyObject*> type{nullptr};
  if (PyObject* known = type.load(std::memory_order_acquire)) return known;
  PyObject* made = PyErr_NewExceptionWithDoc("gapforge.InternalFailure", kInternalFailureDoc,
                                             PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

void raise_internal_failure(const std::string& text, const std::source_location& where) noexcept {
  try {
    std::fprintf(stderr, "gapforge: internal failure at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), text.c_str());
    set_internal_failure(text);
  } catch (...) {
    abort_at_boundary();
  }
}

void raise_errors(const engine::Errors& error) noexcept {
  using Kind = engine::Errors::Kind;
  PyObject* type = error.kind == Kind::Message ? PyExc_ValueError : PyExc_RuntimeError;
  PyObject* message = PyUnicode_DecodeUTF8(error.text.data(),
                                           static_cast<Py_ssize_t>(error.text.size()), "replace");
  if (message == nullptr) return;
  if (error.note.empty()) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return;
  }
  PyObject* exception = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exception == nullptr) return;
  if (add_note(exception, error.note)) PyErr_SetObject(type, exception);
  Py_DECREF(exception);
}

[[noreturn]] void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

void set_error_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonErrorSet&) {
      if (!PyErr_Occurred()) {
        raise_internal_failure("a Python call failed without setting an error",
                               std::source_location::current());
      }
    } catch (const ErrorsRaised& e) {
      raise_errors(e.error);
    } catch (const engine::InternalFailure& e) {
      raise_internal_failure(e.what(), e.where());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_failure(e.what(), std::source_location::current());
    } catch (...) {
      raise_internal_failure("unknown failure", std::source_location::current());
    }
  } catch (...) {
    abort_at_boundary();
  }
}

}  // namespace gapforge::binding
