#include "large_buffer.hpp"

#include <sys/mman.h>

namespace tamsu {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  if (bytes < kHugePageThreshold) {
    void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
  }
  void* pointer = nullptr;
  if (posix_memalign(&pointer, kHugePage, bytes) != 0) throw std::bad_alloc();
  return pointer;
}

void advise_huge_pages(void* pointer, std::size_t bytes) noexcept {
  // Without transparent huge pages the buffer works the same.
  if (bytes >= kHugePageThreshold) madvise(pointer, bytes, MADV_HUGEPAGE);
}

void release_large_buffer(void* pointer) noexcept { std::free(pointer); }

}  // namespace tamsu
