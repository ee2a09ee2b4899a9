// Storage for large arrays that are filled right after allocation (tables, working arrays of the
// fast passes). Faulting fresh memory in 4 KiB pages costs several times a copy of the same bytes;
// asking the kernel for 2 MiB pages first (where it grants them on request) makes it a few percent.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace gapforge::engine {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Advises 2 MiB pages for the whole 2 MiB pages inside [data, data + bytes). Only a hint: without
// transparent huge pages nothing changes.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (bytes < 2 * kHugePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  const std::uintptr_t end = (first + bytes) & ~std::uintptr_t{kHugePage - 1};
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A std::allocator that places allocations of 4 MiB or more on 2 MiB boundaries and advises huge
// pages for them before they are touched. For trivial element types only.
template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr std::size_t kLarge = 2 * kHugePage;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLarge) return std::allocator<T>().allocate(n);
    void* data = ::operator new(n * sizeof(T), std::align_val_t{kHugePage});
    advise_huge_pages(data, n * sizeof(T));
    return static_cast<T*>(data);
  }
  void deallocate(T* data, std::size_t n) noexcept {
    if (n * sizeof(T) < kLarge) {
      std::allocator<T>().deallocate(data, n);
    } else {
      ::operator delete(data, std::align_val_t{kHugePage});
    }
  }
  // Elements are left uninitialised when constructed without a value: the arrays are filled
  // right after resize(), and zeroing them first would be one more pass over the memory.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace gapforge::engine
