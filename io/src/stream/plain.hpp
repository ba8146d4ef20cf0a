// A file read as it is.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "io/stream/buffer.hpp"

namespace tamsu::stream {

class PlainStream : public BufferedFileStream {
 public:
  static Result<PlainStream> open(std::string_view path, std::size_t buffer_size);

  Result<std::span<const char>> fill_buf();

 private:
  using BufferedFileStream::BufferedFileStream;

  // Set when a read returns no bytes, so fill_buf stops calling read and hands back only what is
  // still pending.
  bool eof_ = false;
};

}  // namespace tamsu::stream
