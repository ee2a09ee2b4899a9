// Storage for large arrays that are filled right after allocation (tables, working arrays of the
// fast passes). Faulting fresh memory in 4 KiB pages costs several times a copy of the same bytes;
// asking the kernel for 2 MiB pages first (where it grants them on request) makes it a few percent.
// The allocator maps and unmaps such arrays itself: O(1) system calls per array.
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

// A std::allocator that maps allocations of 1 MiB or more straight from the kernel (advising huge
// pages before they are touched) and unmaps them when freed, so that a call's working arrays never
// stay resident after it (freed heap memory can). For trivial element types only.
template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr std::size_t kLarge = std::size_t{1} << 20;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return std::allocator<T>().allocate(n);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(data, bytes);
    return static_cast<T*>(data);
  }
  void deallocate(T* data, std::size_t n) noexcept {
    if (n * sizeof(T) < kLarge) {
      std::allocator<T>().deallocate(data, n);
    } else {
      ::munmap(data, n * sizeof(T));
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
