// What a mechanism needs from its caller besides the table: a way to issue a warning and a way to
// notice that the user asked to stop. Both are called on the calling thread only, never on a worker
// (CallerPoll asks for the second from code that may run on either).
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "engine/pool.hpp"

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

// Lets long pool tasks notice Ctrl-C: only the calling thread may ask its context, so a task asks
// only when it happens to run there; a task on a worker stops once the caller's poll (or another
// task) has abandoned the loop.
class CallerPoll {
 public:
  explicit CallerPoll(CallContext& ctx) : ctx_(ctx), caller_(std::this_thread::get_id()) {}
  // On the calling thread, asks for Ctrl-C; on any thread, stops the task once its loop is being
  // abandoned (by Ctrl-C on the caller or an error in another task).
  void operator()() const {
    if (std::this_thread::get_id() == caller_) ctx_.check_interrupt();
    stop_if_abandoned();
  }

 private:
  CallContext& ctx_;
  std::thread::id caller_;
};

}  // namespace gapforge::engine
