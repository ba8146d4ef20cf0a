// Buffered reading of a BGEN file and the primitive field readers every BGEN module
// uses (little-endian integers, length-prefixed UTF-8 text).
//
// Every length read from the file is checked against the bytes the file still holds
// before anything of that size is allocated, so a declared size of 4 GiB in a small
// file ends in the premature-end read error ("failed to fill whole buffer").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"

namespace tamsu::bgen {

// A read-only file behind one 1 MiB buffer (the file's size when smaller), with a logical position (the next byte
// the caller will get) that seeks keep track of.
class BgenFileReader {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  static Result<BgenFileReader> open(std::string_view path);

  const std::string& path() const { return file_.path(); }
  std::uint64_t file_length() const { return file_length_; }
  // The offset of the next byte handed out.
  std::uint64_t position() const { return buffer_offset_ + begin_; }
  // Bytes between the position and the end of the file as measured at open.
  std::uint64_t remaining() const {
    return position() >= file_length_ ? 0 : file_length_ - position();
  }

  Status read_exact(std::span<std::uint8_t> out);
  // The next n (at most kBufferSize) bytes as a view into the buffer, valid until the
  // next call on the reader; the position moves past them.
  Result<const std::uint8_t*> take(std::size_t n);
  Status skip(std::uint64_t n);
  // Moves the position to an absolute offset and drops the buffered bytes.
  void seek(std::uint64_t offset);
  // Reads at most `bytes` ahead of what is asked for (the whole buffer by default): a
  // walk that skips large blocks then reads little more than what it looks at.
  void limit_read_ahead(std::size_t bytes) { read_ahead_ = bytes; }

 private:
  BgenFileReader(File file, std::uint64_t length);
  // Makes at least n bytes (n <= kBufferSize) available at begin_.
  Status fill(std::size_t n);
  TamsuError premature_end() const;

  File file_;
  std::uint64_t file_length_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t read_ahead_ = kBufferSize;
};

// The read-ahead of walks over the identifying data alone (the metadata read, the record
// scan): identifying data takes a few hundred bytes, a probability block up to megabytes,
// so reading a little beyond each record's start leaves the skipped blocks unread.
inline constexpr std::size_t kIdentifyingWalkReadAhead = std::size_t{16} << 10;

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte
// sequence from index {i}", for the first invalid sequence; empty for valid text.
std::string describe_utf8_error(std::string_view text);

// The invalid-source error "bgen {label} is not UTF-8: {description}", or success.
Status check_bgen_utf8(std::string_view path, std::string_view label, std::string_view text);

Status skip_exact(BgenFileReader& reader, std::string_view path, std::uint64_t n);
Result<std::uint16_t> read_u16_le(BgenFileReader& reader, std::string_view path);
Result<std::uint32_t> read_u32_le(BgenFileReader& reader, std::string_view path);
Result<std::vector<std::uint8_t>> read_exact_vec(BgenFileReader& reader, std::string_view path,
                                                 std::uint64_t n);
// n bytes into `out` (replacing its content), checked against the file before the
// buffer grows.
Status read_exact_into(BgenFileReader& reader, std::string_view path, std::uint64_t n,
                       std::vector<std::uint8_t>& out);
Result<std::string> read_utf8_string(BgenFileReader& reader, std::string_view path,
                                     std::string_view label, std::uint64_t n);
Result<std::string> read_len_prefixed_string_u16(BgenFileReader& reader, std::string_view path,
                                                 std::string_view label);
Result<std::string> read_len_prefixed_string_u32(BgenFileReader& reader, std::string_view path,
                                                 std::string_view label);
Status skip_len_prefixed_string_u16(BgenFileReader& reader, std::string_view path);
Status skip_len_prefixed_string_u32(BgenFileReader& reader, std::string_view path);

// Validated text behind a 16- or 32-bit length, as a view valid until the next call on
// the reader (long 32-bit texts go through `scratch`, reused).
Result<std::string_view> read_len_prefixed_utf8_view_u16(BgenFileReader& reader,
                                                         std::string_view path,
                                                         std::string_view label);
Result<std::string_view> read_len_prefixed_utf8_view_u32(BgenFileReader& reader,
                                                         std::string_view path,
                                                         std::string_view label,
                                                         std::vector<std::uint8_t>& scratch);

// The same text handed to `consume(std::string_view) -> Status` (for example an append
// to a column buffer), without allocating.
template <class Consume>
Status read_len_prefixed_utf8_u16_with(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, Consume&& consume) {
  TAMSU_ASSIGN_OR_RETURN(const std::string_view text,
                         read_len_prefixed_utf8_view_u16(reader, path, label));
  return consume(text);
}
template <class Consume>
Status read_len_prefixed_utf8_u32_with(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, std::vector<std::uint8_t>& scratch,
                                       Consume&& consume) {
  TAMSU_ASSIGN_OR_RETURN(const std::string_view text,
                         read_len_prefixed_utf8_view_u32(reader, path, label, scratch));
  return consume(text);
}

// The same text assigned to `out`, whose capacity is reused too: no allocation once both are large
// enough.
Status read_len_prefixed_utf8_u16_into(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, std::string& out);
Status read_len_prefixed_utf8_u32_into(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, std::vector<std::uint8_t>& scratch,
                                       std::string& out);

// A cursor over bytes already in memory (the embedded sample identifier block).
struct ByteCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  std::size_t remaining() const { return bytes.size() - position; }
};

// The 16-bit length form over memory; running out of bytes is the premature-end read
// error on `path`. The view points into the cursor's bytes.
Result<std::string_view> read_len_prefixed_string_u16(ByteCursor& cursor, std::string_view path,
                                                      std::string_view label);

// The premature-end read error on `path`.
TamsuError bgen_premature_end(std::string_view path);

inline std::uint16_t load_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace tamsu::bgen
