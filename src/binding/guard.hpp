// The entry guard: every function the interpreter calls into runs its body inside guard() (or
// guard_status(), guard_unraisable()), and set_error_from_current_exception() is the one place
// where C++ exceptions become Python exceptions:
//   PythonErrorSet          -> the error already set (the internal-failure exception if none is)
//   ErrorsRaised            -> the engine's error value: RuntimeError or ValueError (raise_errors)
//   engine::InternalFailure -> the internal-failure exception (derived from BaseException), after
//                              a diagnostic on standard error; so does any other std::exception
//                              or unknown exception
//   std::bad_alloc          -> MemoryError
// A failure while handling a failure aborts the process with "uncaught panic at ffi boundary".
#pragma once

#include "binding/pyref.hpp"
#include "engine/errors.hpp"

#include <new>
#include <source_location>
#include <string>

namespace gapforge::binding {

// The internal-failure exception type, created once on first use. Borrowed reference (or NULL with
// an error set).
PyObject* internal_failure_type() noexcept;

// Sets the internal-failure exception with `text`, after writing a diagnostic naming `where`.
void raise_internal_failure(const std::string& text, const std::source_location& where) noexcept;

// Sets the Python exception for an engine error value: IterationLimit and Unreachable are
// RuntimeError, Message is ValueError; a note the value carries is added to the exception.
void raise_errors(const engine::Errors& error) noexcept;

// Thrown by the binding to carry an engine error value to the guard.
struct ErrorsRaised final : std::exception {
  explicit ErrorsRaised(engine::Errors e) : error(std::move(e)) {}
  engine::Errors error;
};

[[noreturn]] void abort_at_boundary() noexcept;

// Maps the exception in flight to a Python error. Must be called from a catch block.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class F>
int guard_status(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Deallocation cannot raise: a failure there goes to the unraisable-exception hook.
template <class F>
void guard_unraisable(F&& body, PyObject* obj) noexcept {
  try {
    body();
  } catch (...) {
    set_error_from_current_exception();
    PyErr_WriteUnraisable(obj);
  }
}

}  // namespace gapforge::binding
