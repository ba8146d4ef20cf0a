// An allocator for large value buffers that are about to be filled completely.
//
// Fresh memory costs a page fault per page on first write, which dominates a dense
// read. Buffers of 4 MiB or more are aligned to 2 MiB so that a reader which is about
// to fill one completely can ask for transparent huge pages (advise_huge_pages), and
// the kernel then backs it with far fewer faults. Readers that may fill only a few
// columns of each row skip the advice: a huge page is zeroed whole on first touch.
// Elements are left uninitialised on construction: every reader writes each cell it
// returns.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace tamsu {

// Buffers of 4 MiB or more are mapped directly (2 MiB aligned) rather than taken from
// the heap, so that each one can be backed by huge pages whatever the heap holds. The
// last released mapping of up to 128 MiB is kept for reuse by an equal request (the
// next block of a stream).
void* allocate_large_buffer(std::size_t bytes);
// Asks for huge pages over a buffer from allocate_large_buffer (advice only).
void advise_huge_pages(void* pointer, std::size_t bytes) noexcept;
// `bytes` must be the size given to allocate_large_buffer.
void release_large_buffer(void* pointer, std::size_t bytes) noexcept;

template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_buffer(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t n) noexcept { release_large_buffer(pointer, n * sizeof(T)); }

  // Value-initialisation (resize, sized construction) leaves the memory as it is.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* pointer, Args&&... args) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tamsu
