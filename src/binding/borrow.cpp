// BorrowFlag: compare-and-swap on one atomic word; -1 is the exclusive borrow, n > 0 shared ones.
#include "binding/borrow.hpp"

#include "binding/pyref.hpp"

namespace gapforge::binding {

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
  std::int64_t expected = 0;
  // Succeeds only from 0, so one shared borrow is enough to refuse. When a constructor throws, its
  // destructor never runs, so a refused borrow leaves the holder's count alone.
  if (!flag_.state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw PythonErrorSet{};
  }
}

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
  std::int64_t current = flag_.state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      // A failed exchange reloads `current`, so each retry tests again for an exclusive borrow.
      throw PythonErrorSet{};
    }
  } while (!flag_.state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
}

}  // namespace gapforge::binding
