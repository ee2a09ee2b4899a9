// What a mechanism needs from its caller besides the table: a way to issue a warning and a way to
// notice that the user asked to stop (Ctrl-C), and Poll, the one way long work asks for the second.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "engine/pool.hpp"

namespace gapforge::engine {

class Poll;

// Made on the thread that runs the call, which is the only thread that may ask it for Ctrl-C.
class CallContext {
 public:
  CallContext() : caller_(std::this_thread::get_id()) {}
  virtual ~CallContext() = default;
  // Issues a warning; may throw (a failed warning is an internal failure). Calling thread only.
  virtual void warn(const std::string& message) = 0;

 protected:
  // Whether the user asked to stop; throws to abandon the call (for example on Ctrl-C). Only Poll
  // calls it, on the threads answers_here() admits.
  virtual void check_interrupt() = 0;
  // Whether check_interrupt may run on this thread: only on the thread that made the context,
  // unless a context is safe to ask anywhere (a test's, which counts every poll).
  virtual bool answers_here() const noexcept { return std::this_thread::get_id() == caller_; }

 private:
  friend class Poll;
  std::thread::id caller_;
};

// Asked between units of long work, on any thread: on the call's own thread it asks the context
// for Ctrl-C; on every thread it stops a pool task whose loop is being abandoned (by Ctrl-C on the
// caller or an error in another task). Both by throwing. A Poll made without a context only does
// the second, for units run on their own (engine tests, benchmarks). It is the poll a waiting
// caller runs too (WaitPoll in pool.hpp).
class Poll {
 public:
  Poll() = default;
  // Implicit: a function that takes a Poll takes the call's context.
  Poll(CallContext& ctx) noexcept : ctx_(&ctx) {}  // NOLINT(google-explicit-constructor)

  void operator()() const {
    if (ctx_ != nullptr && ctx_->answers_here()) ctx_->check_interrupt();
    stop_if_abandoned();
  }

 private:
  CallContext* ctx_ = nullptr;
};

// A Poll asked once every `Every` ticks, for loops whose steps are too short to poll each (cells
// read, texts hashed, entries decoded). One per loop or per task: each thread counts its own.
template <std::size_t Every>
class PollEvery {
 public:
  explicit PollEvery(const Poll& poll) : poll_(poll) {}
  void tick() {
    if (++count_ % Every == 0) poll_();
  }

 private:
  Poll poll_;
  std::size_t count_ = 0;
};

// Collects warnings; never interrupts. For engine tests and benchmarks.
class RecordingContext final : public CallContext {
 public:
  void warn(const std::string& message) override { warnings.push_back(message); }
  std::vector<std::string> warnings;

 private:
  void check_interrupt() override {}
};

}  // namespace gapforge::engine
