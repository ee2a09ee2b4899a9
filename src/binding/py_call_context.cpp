// Warnings from inside a call: UserWarning at stack level 0, so the caller's line is blamed. A
// warning that fails (a filter that raises) becomes the internal failure "Something went wrong..".
#include "binding/py_call_context.hpp"

#include "binding/py_text.hpp"
#include "engine/errors.hpp"

namespace gapforge::binding {

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 0) < 0) {
    engine::fail("Something went wrong..: " + describe_python_error());
  }
}

}  // namespace gapforge::binding
