#include "core/large_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <sys/mman.h>

namespace tamsu {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedThreshold = std::size_t{4} << 20;

// One released mapping of up to this size is kept for the next request of the same
// size: a block stream asks for equal buffers one after another, and reusing one skips
// the page faults and zeroing of a fresh mapping. Larger buffers go back at once.
constexpr std::size_t kReuseLimit = std::size_t{128} << 20;

std::mutex g_spare_lock;
void* g_spare = nullptr;
std::size_t g_spare_bytes = 0;

bool is_mapped(std::size_t bytes) { return bytes >= kMappedThreshold; }
std::size_t page_rounded(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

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
  if (old != nullptr) munmap(old, page_rounded(old_bytes));
  return true;
}

// A fresh mapping of `bytes`, 2 MiB aligned: map one huge page more than needed and
// trim both ends.
void* map_aligned(std::size_t bytes) {
  const std::size_t mapped = page_rounded(bytes) + kHugePage;
  void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw LargeAllocationFailure(bytes);
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(region, aligned - start);
  const std::uintptr_t tail = aligned + page_rounded(bytes);
  const std::uintptr_t region_end = start + mapped;
  if (region_end > tail) munmap(reinterpret_cast<void*>(tail), region_end - tail);
  return reinterpret_cast<void*>(aligned);
}

void* allocate_on_heap(std::size_t bytes) {
  void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
  if (pointer == nullptr) throw LargeAllocationFailure(bytes);
  return pointer;
}

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  if (!is_mapped(bytes)) return allocate_on_heap(bytes);
  if (void* spare = take_spare(bytes)) return spare;
  return map_aligned(bytes);
}

void* resize_large_buffer(void* pointer, std::size_t old_bytes, std::size_t new_bytes) {
  if (!is_mapped(old_bytes) && !is_mapped(new_bytes)) {
    void* moved = std::realloc(pointer, new_bytes == 0 ? 1 : new_bytes);
    if (moved == nullptr) throw LargeAllocationFailure(new_bytes);
    return moved;
  }
  if (is_mapped(old_bytes) && is_mapped(new_bytes)) {
    const std::size_t old_length = page_rounded(old_bytes);
    const std::size_t new_length = page_rounded(new_bytes);
    if (old_length == new_length) return pointer;
    void* moved = mremap(pointer, old_length, new_length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw LargeAllocationFailure(new_bytes);
    return moved;
  }
  // Crossing the threshold: a small copy either way.
  void* moved = allocate_large_buffer(new_bytes);
  std::memcpy(moved, pointer, std::min(old_bytes, new_bytes));
  release_large_buffer(pointer, old_bytes);
  return moved;
}

void release_large_buffer(void* pointer, std::size_t bytes) noexcept {
  if (!is_mapped(bytes)) {
    std::free(pointer);
  } else if (!keep_spare(pointer, bytes)) {
    munmap(pointer, page_rounded(bytes));
  }
}

void discard_large_buffer_prefix(void* pointer, std::size_t bytes, std::size_t prefix_bytes) noexcept {
  // Heap buffers are small; only mappings give pages back.
  if (!is_mapped(bytes)) return;
  const std::size_t whole_pages = prefix_bytes & ~(kPage - 1);
  if (whole_pages != 0) madvise(pointer, whole_pages, MADV_DONTNEED);
}

void advise_huge_pages(void* pointer, std::size_t bytes) noexcept {
  // Without transparent huge pages the buffer works the same.
  if (is_mapped(bytes)) madvise(pointer, bytes, MADV_HUGEPAGE);
}

}  // namespace tamsu
