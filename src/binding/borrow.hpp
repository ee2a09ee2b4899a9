// BorrowFlag: per-object exclusion that fails at once instead of waiting. One exclusive borrow
// (a mutating call) or any number of shared ones (repr, decode, getstate); atomic, so it also holds
// on an interpreter without the global lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace gapforge::binding {

class BorrowFlag {
 public:
  // Both throw PythonErrorSet with RuntimeError "Already borrowed" / "Already mutably borrowed".
  class Exclusive;
  class Shared;

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> state_{0};
  friend class Exclusive;
  friend class Shared;
};

class BorrowFlag::Exclusive {
 public:
  explicit Exclusive(BorrowFlag& flag);
  ~Exclusive() { flag_.state_.store(0, std::memory_order_release); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  BorrowFlag& flag_;
};

// The twin of Exclusive for shared use: the same scoped shape, a different hold on the flag.
class BorrowFlag::Shared {
 public:
  explicit Shared(BorrowFlag& flag);
  ~Shared() { flag_.state_.fetch_sub(1, std::memory_order_release); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace gapforge::binding
