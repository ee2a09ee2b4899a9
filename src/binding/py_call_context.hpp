// The CallContext of a call from Python: warnings through PyErr_WarnEx at stack level 0 (a failed
// warning is the internal failure "Something went wrong..: ..."), Ctrl-C through PyErr_CheckSignals.
#pragma once

#include "binding/pyref.hpp"
#include "engine/context.hpp"

#include <cstddef>
#include <string>

namespace gapforge::binding {

// Issues a UserWarning attributed to the caller's line; throws InternalFailure if it fails.
void warn(const std::string& message);

// Cells of a per-cell loop that runs on the calling thread with the interpreter attached (a table's
// cells read, a result's objects made) between two polls: a poll without a pending signal costs a
// few nanoseconds; the cells between two polls take a few milliseconds at most.
inline constexpr std::size_t kCellsPerSignalPoll = std::size_t{1} << 14;

class PyCallContext final : public engine::CallContext {
 public:
  void warn(const std::string& message) override { binding::warn(message); }
  // Whether a poll of this context met Ctrl-C (its Python error is set and being thrown).
  bool interrupted() const noexcept { return interrupted_; }

 private:
  void check_interrupt() override {
    if (PyErr_CheckSignals() < 0) {
      interrupted_ = true;
      throw PythonErrorSet{};
    }
  }
  bool interrupted_ = false;
};

}  // namespace gapforge::binding
