// Ctrl-C in the per-cell loops that run on the calling thread with the interpreter attached (the
// scan of a table's cells, the building of a result's Python objects): the interpreter's signal
// handlers run once every kCellsPerSignalCheck cells. A check without a pending signal costs a
// few nanoseconds; the cells between two checks take a few milliseconds at most.
#pragma once

#include "binding/pyref.hpp"

#include <cstddef>

namespace gapforge::interchange {

class SignalPoll {
 public:
  static constexpr std::size_t kCellsPerSignalCheck = std::size_t{1} << 14;

  // Counts one cell; every kCellsPerSignalCheck cells, runs the signal handlers and throws
  // PythonErrorSet when one raised (KeyboardInterrupt for Ctrl-C).
  void tick() {
    if (++cells_ % kCellsPerSignalCheck == 0) check();
  }

  // Runs the signal handlers now.
  void check() {
    if (PyErr_CheckSignals() < 0) {
      interrupted_ = true;
      throw binding::PythonErrorSet{};
    }
  }

  bool interrupted() const noexcept { return interrupted_; }

 private:
  std::size_t cells_ = 0;
  bool interrupted_ = false;
};

}  // namespace gapforge::interchange
