/*
 * Cuts a byte stream into lines. A line that fits in the stream's buffer is handed out as a view
 * into it; only a line that crosses buffers is copied into spill_. Each line is counted, loses one
 * trailing carriage return and is optionally checked as UTF-8. Readers for plain or zstd files are
 * opened here too.
 */
#include "io/stream/lines.hpp"

#include <cstring>
#include <span>
#include <string>

#include "io/stream/file.hpp"

namespace tamsu::stream {

Result<bool> LineReader::next_line(std::string_view& line) {
  // Clearing spill_ here is what ends the previous line's view when that line was copied.
  spill_.clear();
  bool spilled = false;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const std::span<const char> data, stream_.fill_buf());
    if (data.empty()) {
      if (!spilled) return false;  // end of input exactly after a newline
      line = spill_;
      break;
    }
    const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    const std::size_t piece =
        newline == nullptr ? data.size() : static_cast<std::size_t>(newline - data.data());
    // Checked before the piece is kept, so a line never holds more than the limit.
    if (spill_.size() + piece > max_line_bytes_) return line_too_long();
    if (newline == nullptr) {
      spill_.append(data.data(), data.size());
      spilled = true;
      // The whole buffer is consumed so the next fill_buf fetches new bytes. For example, a
      // 10-byte line split 6 + 4 spills 6 bytes, then appends the other 4.
      stream_.consume(data.size());
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(newline - data.data());
    if (spilled) {
      spill_.append(data.data(), length);
      line = spill_;
    } else {
      line = std::string_view(data.data(), length);
    }
    // The +1 consumes the newline, which no line includes.
    stream_.consume(length + 1);
    break;
  }
  ++line_number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (utf8_ == Utf8::checked && !is_valid_utf8(line)) {
    return TamsuError::read(path(), invalid_utf8_error_code());
  }
  return true;
}

TamsuError LineReader::line_too_long() const {
  // line_number_ + 1 names the line being read, since the counter advances only after a line is
  // complete.
  return TamsuError::invalid_source(path(), "line " + std::to_string(line_number_ + 1) +
                                                " is longer than " +
                                                std::to_string(max_line_bytes_) +
                                                " bytes, the longest line read");
}

Status LineReader::restrict_to_chunks(std::vector<BgzfChunk> chunks) {
  // The spill belongs to the old position, so it is dropped along with the stream's buffer.
  spill_.clear();
  return stream_.restrict_to_chunks(std::move(chunks));
}

Result<LineReader> open_file_lines(std::string_view path, Coding coding, Utf8 utf8,
                                   std::size_t buffer_size) {
  if (coding == Coding::zstd) {
    TAMSU_ASSIGN_OR_RETURN(ZstdStream zstd, ZstdStream::open(path, buffer_size));
    return LineReader(std::move(zstd), utf8);
  }
  TAMSU_ASSIGN_OR_RETURN(PlainStream plain, PlainStream::open(path, buffer_size));
  return LineReader(std::move(plain), utf8);
}

Result<LineReader> open_table_lines(std::string_view path) {
  return open_file_lines(path, Coding::plain, Utf8::checked, kTableBufferSize);
}

}  // namespace tamsu::stream
