// Texts taken from Python objects for C++ use: the UTF-8 of a str, and the description of the
// Python error in flight (for internal-failure texts), with the rule that decides which errors
// may become one.
#pragma once

#include "binding/pyref.hpp"

#include <source_location>
#include <string>

namespace gapforge::binding {

// UTF-8 of a str; characters that cannot be encoded (lone surrogates) become U+FFFD.
std::string utf8_of(PyObject* str);

// "TypeName: message" of the Python error in flight, which is cleared: the bare type name (no
// module), and no ": message" when the message is empty or cannot be formed.
std::string describe_python_error();

// True when the Python error in flight must reach the caller as it is, never renamed, discarded or
// taken for a refusal: KeyboardInterrupt (Ctrl-C), SystemExit, MemoryError and any other
// BaseException that is not an Exception.
bool error_must_propagate() noexcept;

// Ends the call after a failed Python call made while a table is read or written. An error that
// must propagate stays set (PythonErrorSet); any other is cleared and becomes the internal
// failure "<what>: TypeName: message".
[[noreturn]] void fail_with_python_error(const std::string& what,
                                         std::source_location where = std::source_location::current());

// Discards the ordinary error in flight, for a caller that falls back to another way; an error
// that must propagate is thrown on instead (PythonErrorSet).
void clear_ordinary_error();

}  // namespace gapforge::binding
