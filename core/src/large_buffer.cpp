#include "large_buffer.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <sys/mman.h>

namespace tamsu {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

// One released mapping of up to this size is kept for the next request of the same
// size: a block stream asks for equal buffers one after another, and reusing one skips
// the page faults and zeroing of a fresh mapping. Larger buffers go back at once.
constexpr std::size_t kReuseLimit = std::size_t{128} << 20;

std::mutex g_spare_lock;
void* g_spare = nullptr;
std::size_t g_spare_bytes = 0;

void* take_spare(std::size_t bytes) {
  if (bytes > kReuseLimit) return nullptr;
  std::lock_guard<std::mutex> guard(g_spare_lock);
  if (g_spare == nullptr || g_spare_bytes != bytes) return nullptr;
  return std::exchange(g_spare, nullptr);
}

// Keeps the mapping as the spare (replacing an older one); false when it is not kept.
bool keep_spare(void* pointer, std::size_t bytes) {
  if (bytes > kReuseLimit) return false;
  void* old = nullptr;
  std::size_t old_bytes = 0;
  {
    std::lock_guard<std::mutex> guard(g_spare_lock);
    old = std::exchange(g_spare, pointer);
    old_bytes = std::exchange(g_spare_bytes, bytes);
  }
  if (old != nullptr) munmap(old, old_bytes);
  return true;
}

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  if (bytes < kHugePageThreshold) {
    void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
  }
  if (void* spare = take_spare(bytes)) return spare;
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
  } else if (!keep_spare(pointer, bytes)) {
    munmap(pointer, bytes);
  }
}

}  // namespace tamsu
