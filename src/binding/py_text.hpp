// Texts taken from Python objects for C++ use: the UTF-8 of a str, and the description of the
// Python error in flight (for internal-failure texts).
#pragma once

#include "binding/pyref.hpp"

#include <string>

namespace gapforge::binding {

// UTF-8 of a str; characters that cannot be encoded (lone surrogates) become U+FFFD.
std::string utf8_of(PyObject* str);

// "TypeName: message" of the Python error in flight, which is cleared: the bare type name (no
// module), and no ": message" when the message is empty or cannot be formed.
std::string describe_python_error();

}  // namespace gapforge::binding
