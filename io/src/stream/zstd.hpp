// A zstd stream: frames one after another (skippable frames included), decoded through
// zstd's streaming decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "io/stream/buffer.hpp"

struct ZSTD_DCtx_s;

namespace tamsu::stream {

// Failures are read errors in the "zstd" category: zstd's own error codes, and a stream
// that ends inside a frame ("zstd stream ended inside a frame").
class ZstdStream : public BufferedFileStream {
 public:
  static Result<ZstdStream> open(std::string_view path, std::size_t buffer_size);

  Result<std::span<const char>> fill_buf();

 private:
  struct ContextFree {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  ZstdStream(File file, std::size_t buffer_size);
  Status decode_some();

  std::unique_ptr<ZSTD_DCtx_s, ContextFree> context_;
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_size_ = 0;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool frame_open_ = false;
  bool eof_ = false;
};

}  // namespace tamsu::stream
