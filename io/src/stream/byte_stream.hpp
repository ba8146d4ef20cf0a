// The byte stream a reader holds: one of the stream kinds of this folder.
//
// Every stream answers fill_buf (the next bytes, empty at the end) and consume, so a
// reader above can take bytes straight from the stream's buffer. Failures are
// TamsuErrors naming the stream's path: read errors for failed system calls and for
// zstd data, invalid-source errors for undecodable gzip and BGZF data.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "io/stream/bgzf.hpp"
#include "io/stream/gzip.hpp"
#include "io/stream/plain.hpp"
#include "io/stream/zstd.hpp"

namespace tamsu::stream {

// Buffer sizes: a text VCF's lines are long and many; a table is read a few lines at a
// time, with a buffer small enough to stay off the system allocator's mapped pages.
inline constexpr std::size_t kLargeBufferSize = std::size_t{1} << 20;
inline constexpr std::size_t kTableBufferSize = std::size_t{64} << 10;

// The text of a stream failure without the "failed to read source ..." framing, for
// readers that wrap it into a message of their own ("text VCF header read error: {}").
std::string input_failure_text(const TamsuError& error);

class ByteStream {
 public:
  using Kind = std::variant<PlainStream, GzipStream, BgzfStream, BgzfChunkStream, ZstdStream>;

  template <class Stream>
    requires std::is_constructible_v<Kind, Stream&&>
  ByteStream(Stream&& stream) : kind_(std::forward<Stream>(stream)) {}

  Result<std::span<const char>> fill_buf() {
    return std::visit([](auto& stream) { return stream.fill_buf(); }, kind_);
  }
  void consume(std::size_t n) {
    std::visit([n](auto& stream) { stream.consume(n); }, kind_);
  }
  const std::string& path() const {
    return std::visit([](const auto& stream) -> const std::string& { return stream.path(); },
                      kind_);
  }

  // Switches a BGZF stream (whole-file or already restricted) to the given index
  // chunks; whatever it had buffered is dropped and reading goes on at the first chunk.
  Status restrict_to_chunks(std::vector<BgzfChunk> chunks);

 private:
  Kind kind_;
};

}  // namespace tamsu::stream
