// The byte streams under a text VCF: a plain file, multi-member gzip (zlib), BGZF
// (htslib, optionally with worker threads) and BGZF restricted to index chunks.
//
// Every stream answers fill_buf (the next bytes, empty at the end) and consume, so the
// line reader above can hand out lines that point straight into the stream's buffer.
// Failures are TamsuErrors: read errors for failed system calls, invalid-source errors
// for undecodable data; the line reader's callers wrap their text
// (input_failure_text) into the header or record message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"

struct BGZF;
struct z_stream_s;

namespace tamsu {

// The text of a stream failure without the "failed to read source ..." framing, for
// "text VCF header read error: {}" and "text VCF record error: {}".
std::string input_failure_text(const TamsuError& error);

// The engine never logs: htslib's own diagnostics are switched off once per process.
void silence_htslib_logging();

// One index chunk: BGZF virtual positions (compressed block offset << 16 | offset in
// the block's uncompressed data), start inclusive, end exclusive.
struct BgzfChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const BgzfChunk&) const = default;
};

inline constexpr std::size_t kTextStreamBufferSize = 1 << 20;

class PlainTextStream {
 public:
  static Result<PlainTextStream> open(std::string_view path);

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n) { begin_ += n; }

 private:
  explicit PlainTextStream(File file) : file_(std::move(file)) {}
  File file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Gzip members one after another, as gzip and bgzip write them. A stream that ends
// inside a member is an error, never a shorter result.
class GzipTextStream {
 public:
  static Result<GzipTextStream> open(File file);
  GzipTextStream(GzipTextStream&&) noexcept;
  GzipTextStream& operator=(GzipTextStream&&) noexcept;
  ~GzipTextStream();

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n) { out_begin_ += n; }

 private:
  explicit GzipTextStream(File file);
  Status read_input();
  Status begin_member();
  Status inflate_some();

  File file_;
  // zlib's state points back at its z_stream, so the z_stream must not move.
  std::unique_ptr<z_stream_s> zs_;
  std::vector<unsigned char> in_;
  std::vector<char> out_;
  std::uint64_t file_offset_ = 0;
  std::size_t out_begin_ = 0;
  std::size_t out_end_ = 0;
  bool input_eof_ = false;
  bool in_member_ = false;
  bool members_started_ = false;
  bool finished_ = false;
};

// htslib's BGZF decoder on a descriptor of our own. Blocks are handed out in place.
class BgzfBlockReader {
 public:
  // Compression that htslib detected on the opened file.
  enum class Compression : std::uint8_t { none = 0, gzip = 1, bgzf = 2 };

  // Duplicates the file's descriptor; the reader owns and closes the duplicate.
  static Result<BgzfBlockReader> open(const File& file);

  Compression compression() const;
  // Decodes blocks ahead on `threads` worker threads (htslib's thread pool).
  Status start_threads(std::size_t threads);

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n);

  // Seeks to a virtual position and loads its block (an empty block at the end of the
  // file); an in-block offset past the block's data is an error.
  Status seek_virtual(std::uint64_t position);
  // Decodes the next block into place (an empty block at the end of the file).
  Status read_next_block();
  std::uint64_t block_address() const;
  std::size_t block_offset() const;
  std::size_t block_length() const;
  void set_block_offset(std::size_t offset);
  const char* block_data() const;
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(BGZF* fp) const;
  };
  BgzfBlockReader(BGZF* fp, std::string path) : fp_(fp), path_(std::move(path)) {}
  TamsuError block_error() const;

  std::unique_ptr<BGZF, Closer> fp_;
  std::string path_;
  bool eof_ = false;
};

// A BGZF reader that yields only the bytes of its index chunks, in list order, and
// stops in the middle of a block where a chunk ends.
class OwnedIndexedBgzfReader {
 public:
  OwnedIndexedBgzfReader(BgzfBlockReader reader, std::vector<BgzfChunk> chunks)
      : reader_(std::move(reader)), chunks_(std::move(chunks)) {}

  Result<std::span<const char>> fill_buf();
  void consume(std::size_t n) { reader_.consume(n); }

 private:
  Status enter_next_chunk();

  BgzfBlockReader reader_;
  std::vector<BgzfChunk> chunks_;
  std::size_t next_chunk_ = 0;
  std::optional<std::uint64_t> chunk_end_;
};

}  // namespace tamsu
