// Gzip members one after another, as gzip and bgzip write them, decoded through zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "io/stream/buffer.hpp"

namespace tamsu::stream {

// Whether the file starts with the gzip magic bytes (BGZF is gzip too); nullopt when it
// cannot be read. Content, not the name, tells whether a file is compressed.
std::optional<bool> starts_with_gzip_magic(std::string_view path);

// The first `count` bytes (fewer at the end) a gzip or BGZF file decompresses to;
// nullopt when it is not gzip or cannot be read.
std::optional<std::string> gzip_first_bytes(std::string_view path, std::size_t count);

// A stream that ends inside a member is an error, never a shorter result; bytes after
// the last member that do not start another one are "trailing data after gzip stream".
class GzipStream : public BufferedFileStream {
 public:
  static Result<GzipStream> open(File file, std::size_t buffer_size);
  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;
  ~GzipStream();

  Result<std::span<const char>> fill_buf();

 private:
  struct Inflater;
  GzipStream(File file, std::size_t buffer_size);
  Status read_input();
  Status begin_member();
  Status inflate_some(std::span<char> out, std::size_t& produced);

  // zlib's state points back at its z_stream, so the z_stream must not move.
  std::unique_ptr<Inflater> inflater_;
  std::vector<unsigned char> in_;
  std::uint64_t file_offset_ = 0;
  bool input_eof_ = false;
  bool in_member_ = false;
  bool finished_ = false;
};

}  // namespace tamsu::stream
