#include "large_buffer.hpp"

#include <cstdint>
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
  // Map one huge page more than needed and trim both ends to a 2 MiB boundary.
  const std::size_t mapped = bytes + kHugePage;
  void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(region, aligned - start);
  const std::uintptr_t end = aligned + bytes;
  const std::uintptr_t region_end = start + mapped;
  const std::uintptr_t tail = (end + 4095) & ~std::uintptr_t{4095};
  if (region_end > tail) munmap(reinterpret_cast<void*>(tail), region_end - tail);
  return reinterpret_cast<void*>(aligned);
}

void advise_huge_pages(void* pointer, std::size_t bytes) noexcept {
  // Without transparent huge pages the buffer works the same.
  if (bytes >= kHugePageThreshold) madvise(pointer, bytes, MADV_HUGEPAGE);
}

void release_large_buffer(void* pointer, std::size_t bytes) noexcept {
  if (bytes < kHugePageThreshold) {
    std::free(pointer);
  } else {
    munmap(pointer, bytes);
  }
}

}  // namespace tamsu
