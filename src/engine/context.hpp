// What a mechanism needs from its caller besides the table: a way to issue a warning and a way to
// notice that the user asked to stop. Both are called on the calling thread only, never on a worker.
#pragma once

#include <string>
#include <vector>

namespace gapforge::engine {

class CallContext {
 public:
  virtual ~CallContext() = default;
  // Issues a warning; may throw (a failed warning is an internal failure).
  virtual void warn(const std::string& message) = 0;
  // Called between units of work of a long call; throws to abandon the call (for example on Ctrl-C).
  virtual void check_interrupt() = 0;
};

// Collects warnings; never interrupts. For engine tests and benchmarks.
class RecordingContext final : public CallContext {
 public:
  void warn(const std::string& message) override { warnings.push_back(message); }
  void check_interrupt() override {}
  std::vector<std::string> warnings;
};

}  // namespace gapforge::engine
