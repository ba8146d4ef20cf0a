// BGZF through htslib on a descriptor of our own: blocks handed out in place, seeks to
// virtual positions, htslib's thread pool, and a reader restricted to index chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"

struct BGZF;

namespace tamsu::stream {

// The engine never logs: htslib's own diagnostics are switched off once per process.
void silence_htslib_logging();

// One index chunk: BGZF virtual positions (compressed block offset << 16 | offset in
// the block's uncompressed data), start inclusive, end exclusive.
struct BgzfChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const BgzfChunk&) const = default;
};

class BgzfStream {
 public:
  // Compression that htslib detected on the opened file.
  enum class Compression : std::uint8_t { none = 0, gzip = 1, bgzf = 2 };

  // Duplicates the file's descriptor; the stream owns and closes the duplicate.
  static Result<BgzfStream> open(const File& file);

  Compression compression() const;
  // Decodes blocks ahead on `threads` worker threads (htslib's thread pool).
  Status start_threads(std::size_t threads);

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n);
  const std::string& path() const { return path_; }

  // Seeks to a virtual position and loads its block (an empty block at the end of the
  // file); an in-block offset past the block's data is an error.
  Status seek_virtual(std::uint64_t position);
  // The block in place: its file offset, the read position in it, its length, its bytes.
  std::uint64_t block_address() const;
  std::size_t block_offset() const;
  std::size_t block_length() const;
  const char* block_data() const;

 private:
  struct Closer {
    void operator()(BGZF* fp) const;
  };
  BgzfStream(BGZF* fp, std::string path) : fp_(fp), path_(std::move(path)) {}
  // Decodes the next block into place (an empty block at the end of the file).
  Status read_next_block();
  TamsuError block_error() const;

  std::unique_ptr<BGZF, Closer> fp_;
  std::string path_;
  bool eof_ = false;
};

// A BGZF stream that yields only the bytes of its index chunks, in list order, and
// stops in the middle of a block where a chunk ends.
class BgzfChunkStream {
 public:
  BgzfChunkStream(BgzfStream stream, std::vector<BgzfChunk> chunks)
      : stream_(std::move(stream)), chunks_(std::move(chunks)) {}

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n) { stream_.consume(n); }
  const std::string& path() const { return stream_.path(); }
  // Reading goes on at the first of `chunks`, wherever the current chunk stopped.
  void switch_chunks(std::vector<BgzfChunk> chunks) {
    chunks_ = std::move(chunks);
    next_chunk_ = 0;
    chunk_end_.reset();
  }

 private:
  Status enter_next_chunk();

  BgzfStream stream_;
  std::vector<BgzfChunk> chunks_;
  std::size_t next_chunk_ = 0;
  std::optional<std::uint64_t> chunk_end_;
};

}  // namespace tamsu::stream
