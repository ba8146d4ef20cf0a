/*
 * BgenFileReader serves a BGEN file through one buffer: buffer_offset_ is the file offset of
 * buffer_[0], and the unread bytes lie in buffer_[begin_, end_). fill compacts and tops up the
 * buffer, take hands out views into it, read_exact and skip bypass it for large spans, and seek
 * keeps it when the target is already buffered. Every bound is checked against the length measured
 * once at open, so nothing past that length is ever read. The free functions build little-endian
 * integers and length-prefixed, UTF-8-checked text on the reader, and the ByteCursor overload does
 * the same over bytes already in memory.
 */
#include "io/formats/bgen/io.hpp"

#include <algorithm>
#include <cstring>

namespace tamsu::bgen {

namespace {

// Length of the UTF-8 sequence at text[i] and how many of its bytes are valid:
// complete = true with the full length, or complete = false with the number of bytes
// that form a valid prefix (0 when the lead byte itself is invalid).
struct Utf8Step {
  bool complete = false;
  std::size_t length = 0;
};

// The second-byte bounds follow the UTF-8 well-formedness table. After E0 the second byte must be
// at least A0, and after F0 at least 90, which excludes overlong forms. After ED it must be at
// most 9F, which excludes surrogates, and after F4 at most 8F, which keeps code points below
// 0x110000. Later continuation bytes may be any of 80 to BF. For "\xE2\x82" at the end of the
// text, the loop counts valid = 2, stops at the missing third byte and returns {false, 2}.
Utf8Step utf8_step(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {true, 1};
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1 and F5 to FF never start a sequence, and neither does a lone continuation byte (80 to
    // BF).
    return {false, 0};
  }
  std::size_t valid = 1;
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {false, valid};
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {false, valid};
    ++valid;
  }
  return {true, length};
}

}  // namespace

TamsuError bgen_premature_end(std::string_view path) {
  return TamsuError::read(path, unexpected_eof_error_code());
}

BgenFileReader::BgenFileReader(File file, std::uint64_t length)
    : file_(std::move(file)), file_length_(length) {
  // Reads never go past the length measured here, so a smaller file needs no more.
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length)));
}

Result<BgenFileReader> BgenFileReader::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t length, file.length());
  return BgenFileReader(std::move(file), length);
}

TamsuError BgenFileReader::premature_end() const { return bgen_premature_end(path()); }

Status BgenFileReader::fill(std::size_t n) {
  if (end_ - begin_ >= n) return ok_status();
  // Example: with begin_ = 100, end_ = 104 and n = 10, the 4 unread bytes move to the front and
  // buffer_offset_ grows by 100. The read then asks for max(6, read_ahead_) bytes, cut to the free
  // buffer space and to the bytes left in the file.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    buffer_offset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // The next byte to fetch from the file is the one after the buffered bytes, not the logical
  // position.
  const std::uint64_t file_position = buffer_offset_ + end_;
  const std::uint64_t left = file_position >= file_length_ ? 0 : file_length_ - file_position;
  const std::size_t wanted = std::max(n - end_, read_ahead_);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::min(buffer_.size() - end_, wanted), left));
  // This is also reached when n exceeds a buffer shrunk to a small file's length, because want is
  // capped by the buffer's free space.
  if (end_ + want < n) return premature_end();
  TAMSU_TRY(file_.read_exact_at(file_position, std::span(buffer_.data() + end_, want)));
  end_ += want;
  return ok_status();
}

// Buffered bytes are used first. The rest goes through fill when it is at most half the buffer
// (512 KiB); otherwise it is read straight from the file.
Status BgenFileReader::read_exact(std::span<std::uint8_t> out) {
  // An empty span may have no storage at all, which memcpy must not be given.
  if (out.empty()) return ok_status();
  const std::size_t buffered = std::min(out.size(), end_ - begin_);
  if (buffered > 0) std::memcpy(out.data(), buffer_.data() + begin_, buffered);
  begin_ += buffered;
  const std::span<std::uint8_t> rest = out.subspan(buffered);
  if (rest.empty()) return ok_status();
  if (rest.size() <= kBufferSize / 2) {
    TAMSU_TRY(fill(rest.size()));
    std::memcpy(rest.data(), buffer_.data() + begin_, rest.size());
    begin_ += rest.size();
    return ok_status();
  }
  // Large reads go straight into the caller's memory.
  if (rest.size() > remaining()) return premature_end();
  const std::uint64_t at = position();
  TAMSU_TRY(file_.read_exact_at(at, rest));
  // Here begin_ equals end_, so the target lies past the buffered bytes and seek drops them; the
  // next fill starts at the new offset.
  seek(at + rest.size());
  return ok_status();
}

// The view stays valid only until the next call, because fill may move the unread bytes to the
// front of the buffer.
Result<const std::uint8_t*> BgenFileReader::take(std::size_t n) {
  if (n > kBufferSize) panic("bgen reader view larger than its buffer");
  TAMSU_TRY(fill(n));
  const std::uint8_t* view = buffer_.data() + begin_;
  begin_ += n;
  return view;
}

// A skip beyond the buffered bytes reads nothing and only moves the position, so a large
// probability block is never loaded.
Status BgenFileReader::skip(std::uint64_t n) {
  if (n <= end_ - begin_) {
    begin_ += static_cast<std::size_t>(n);
    return ok_status();
  }
  if (n > remaining()) return premature_end();
  seek(position() + n);
  return ok_status();
}

void BgenFileReader::seek(std::uint64_t offset) {
  // Records reached through the index usually follow each other, so a target inside
  // the buffer keeps the buffered bytes.
  if (offset >= buffer_offset_ && offset - buffer_offset_ <= end_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return;
  }
  buffer_offset_ = offset;
  begin_ = 0;
  end_ = 0;
}

// Example: for "\xE2\x41" the step stops at 0x41 with one valid byte, not at the end of the text,
// which gives "invalid utf-8 sequence of 1 bytes from index 0". A bad lead byte reports 1 byte. A
// valid prefix that reaches the end of the text is reported as incomplete.
std::string describe_utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_step(text, i);
    if (step.complete) {
      i += step.length;
      continue;
    }
    const bool at_end = step.length > 0 && i + step.length >= text.size();
    if (at_end) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(std::max<std::size_t>(step.length, 1)) +
           " bytes from index " + std::to_string(i);
  }
  return {};
}

Status check_bgen_utf8(std::string_view path, std::string_view label, std::string_view text) {
  // The detailed walk runs only after is_valid_utf8 has refused the text.
  if (is_valid_utf8(text)) return ok_status();
  return TamsuError::invalid_source(
      path, "bgen " + std::string(label) + " is not UTF-8: " + describe_utf8_error(text));
}

Status skip_exact(BgenFileReader& reader, std::string_view path, std::uint64_t n) {
  if (n > reader.remaining()) return bgen_premature_end(path);
  return reader.skip(n);
}

// The path parameter is unused here: a short read is the premature-end error raised by take, and
// it names the reader's own file.
Result<std::uint16_t> read_u16_le(BgenFileReader& reader, std::string_view) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* p, reader.take(2));
  return load_u16_le(p);
}

Result<std::uint32_t> read_u32_le(BgenFileReader& reader, std::string_view) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* p, reader.take(4));
  return load_u32_le(p);
}

Status read_exact_into(BgenFileReader& reader, std::string_view path, std::uint64_t n,
                       std::vector<std::uint8_t>& out) {
  if (n > reader.remaining()) return bgen_premature_end(path);
  out.resize(static_cast<std::size_t>(n));
  return reader.read_exact(out);
}

Result<std::vector<std::uint8_t>> read_exact_vec(BgenFileReader& reader, std::string_view path,
                                                 std::uint64_t n) {
  std::vector<std::uint8_t> out;
  TAMSU_TRY(read_exact_into(reader, path, n, out));
  return out;
}

Result<std::string> read_utf8_string(BgenFileReader& reader, std::string_view path,
                                     std::string_view label, std::uint64_t n) {
  // The check comes before the string is sized, so a declared length larger than the file
  // allocates nothing.
  if (n > reader.remaining()) return bgen_premature_end(path);
  std::string text(static_cast<std::size_t>(n), '\0');
  TAMSU_TRY(reader.read_exact(
      std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  TAMSU_TRY(check_bgen_utf8(path, label, text));
  return text;
}

Result<std::string> read_len_prefixed_string_u16(BgenFileReader& reader, std::string_view path,
                                                 std::string_view label) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint16_t n, read_u16_le(reader, path));
  return read_utf8_string(reader, path, label, n);
}

Result<std::string> read_len_prefixed_string_u32(BgenFileReader& reader, std::string_view path,
                                                 std::string_view label) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t n, read_u32_le(reader, path));
  return read_utf8_string(reader, path, label, n);
}

Status skip_len_prefixed_string_u16(BgenFileReader& reader, std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint16_t n, read_u16_le(reader, path));
  return skip_exact(reader, path, n);
}

Status skip_len_prefixed_string_u32(BgenFileReader& reader, std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t n, read_u32_le(reader, path));
  return skip_exact(reader, path, n);
}

Result<std::string_view> read_len_prefixed_utf8_view_u16(BgenFileReader& reader,
                                                         std::string_view path,
                                                         std::string_view label) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint16_t n, read_u16_le(reader, path));
  // A 16-bit length always fits the reader's buffer: no copy is needed.
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* p, reader.take(n));
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  TAMSU_TRY(check_bgen_utf8(path, label, text));
  return text;
}

Result<std::string_view> read_len_prefixed_utf8_view_u32(BgenFileReader& reader,
                                                         std::string_view path,
                                                         std::string_view label,
                                                         std::vector<std::uint8_t>& scratch) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t n, read_u32_le(reader, path));
  std::string_view text;
  // Texts up to a quarter of the buffer (256 KiB) are viewed in place. Longer ones are copied into
  // scratch, so their view stays valid until scratch changes rather than until the next reader
  // call.
  if (n <= BgenFileReader::kBufferSize / 4) {
    TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* p, reader.take(n));
    text = std::string_view(reinterpret_cast<const char*>(p), n);
  } else {
    TAMSU_TRY(read_exact_into(reader, path, n, scratch));
    text = std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size());
  }
  TAMSU_TRY(check_bgen_utf8(path, label, text));
  return text;
}

Status read_len_prefixed_utf8_u16_into(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, std::string& out) {
  TAMSU_ASSIGN_OR_RETURN(const std::string_view text,
                         read_len_prefixed_utf8_view_u16(reader, path, label));
  // The copy detaches the text from the reader's buffer, so out stays valid after later reads.
  out.assign(text);
  return ok_status();
}

Status read_len_prefixed_utf8_u32_into(BgenFileReader& reader, std::string_view path,
                                       std::string_view label, std::vector<std::uint8_t>& scratch,
                                       std::string& out) {
  TAMSU_ASSIGN_OR_RETURN(const std::string_view text,
                         read_len_prefixed_utf8_view_u32(reader, path, label, scratch));
  out.assign(text);
  return ok_status();
}

Result<std::string_view> read_len_prefixed_string_u16(ByteCursor& cursor, std::string_view path,
                                                      std::string_view label) {
  if (cursor.remaining() < 2) return bgen_premature_end(path);
  const std::size_t n = load_u16_le(cursor.bytes.data() + cursor.position);
  cursor.position += 2;
  if (cursor.remaining() < n) return bgen_premature_end(path);
  const std::string_view text(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.position),
                              n);
  // The position moves past the text before the text is checked, so after a UTF-8 error the cursor
  // already stands beyond it.
  cursor.position += n;
  TAMSU_TRY(check_bgen_utf8(path, label, text));
  return text;
}

}  // namespace tamsu::bgen
