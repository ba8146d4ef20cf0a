/*
 * Picks a whole read's block size: the window's length, capped at kWholeReadBlockSize.
 */
#include "io/read/whole_read.hpp"

#include <algorithm>

namespace tamsu {

std::uint64_t whole_read_block_size(const std::optional<VariantWindow>& window) {
  return window ? std::min(window->length, kWholeReadBlockSize) : kWholeReadBlockSize;
}

}  // namespace tamsu
