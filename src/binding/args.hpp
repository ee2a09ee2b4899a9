// Argument binding with the interpreter's own wording, and conversions that name the parameter in an
// exception note ("while processing 'mean'").
#pragma once

#include "binding/pyref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace gapforge::binding {

// Binds positional and keyword arguments to `names`. The first `required` names are required.
// out[i] is a borrowed reference or NULL when not given. Throws PythonErrorSet (TypeError) with
// messages such as "MAR.__call__() missing 1 required positional argument: 'missing_rate'".
void bind_arguments(const char* function_name, std::span<const char* const> names,
                    std::size_t required, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);

// Adds the note "while processing '<name>'" to the error in flight and rethrows PythonErrorSet.
[[noreturn]] void rethrow_with_note(const char* name);

// Adds `text` (UTF-8) as a note (PEP 678) to the error in flight and rethrows PythonErrorSet.
[[noreturn]] void rethrow_with_note_text(const std::string& text);

// Conversions of one argument; on failure they throw PythonErrorSet with the parameter's note.
double to_double(PyObject* value, const char* name);                   // float, int, __float__, __index__
std::uint64_t to_u64(PyObject* value, const char* name);                // int or __index__, OverflowError
std::uint32_t to_u32(PyObject* value, const char* name);
std::pair<double, double> to_pair_of_doubles(PyObject* value, const char* name);  // tuple of 2
PyObject* require_str(PyObject* value, const char* name);              // TypeError if not str
PyObject* require_bytes(PyObject* value, const char* name);            // TypeError if not bytes

// A sequence of each: every item as to_u64 or to_double would take it; an object that is not a
// sequence is a TypeError "<name> must be a sequence of integers" (or "... of numbers").
std::vector<std::size_t> to_positions(PyObject* value, const char* name);
std::vector<double> to_doubles(PyObject* value, const char* name);

}  // namespace gapforge::binding
