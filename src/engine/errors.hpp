// Errors of the engine: values a user must see (Errors, returned) and the one exception type for
// internal failures (a failed run-time check), which the entry guard turns into a Python exception.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>

namespace gapforge::engine {

// A failed internal check. Carries the failure text (the message the user sees) and where it was
// raised (for the diagnostic on standard error). Thrown on any thread; the pool carries it back.
class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& text,
                           std::source_location where = std::source_location::current())
      : std::runtime_error(text), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fail(const std::string& text,
                              std::source_location where = std::source_location::current()) {
  throw InternalFailure(text, where);
}

// The error values of a mechanism. Each kind maps to one Python exception class at the boundary.
struct Errors {
  enum class Kind {
    IterationLimit,  // RuntimeError, the fixed MAR message
    Message,         // ValueError, the text unchanged
    Unreachable,     // RuntimeError, a loop that could never end was stopped
  };
  Kind kind = Kind::Message;
  std::string text;
  std::string note;  // an explanation added to the exception as a note (PEP 678); empty: none

  static constexpr std::uint64_t kIterationLimit = 500000;

  static Errors iteration_limit(std::string note = {}) {
    return {Kind::IterationLimit,
            "After " + std::to_string(kIterationLimit) +
                " iterations the desired amount of missing_rate has not been reached stopping now!",
            std::move(note)};
  }
  static Errors message(std::string text) { return {Kind::Message, std::move(text), {}}; }
  // The target count cannot be met: no cell that may be blanked is left.
  static Errors unreachable(std::uint64_t removed, std::uint64_t asked) {
    return {Kind::Unreachable, "The missing rate cannot be reached: no cell that may be blanked is left (" +
                                   std::to_string(removed) + " of " + std::to_string(asked) +
                                   " cells removed).",
            {}};
  }
};

using DropResult = std::expected<void, Errors>;

}  // namespace gapforge::engine
