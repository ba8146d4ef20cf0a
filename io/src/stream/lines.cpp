#include "io/stream/lines.hpp"

#include <cstring>

namespace tamsu {

namespace {

// The length of the UTF-8 white-space character at text[i], or 0 when there is none.
std::size_t whitespace_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned char b0 = byte(i);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0x80) return 0;
  const unsigned b1 = byte(i + 1);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // U+0085, U+00A0
  const unsigned b2 = byte(i + 2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;     // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    if (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;     // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;     // U+3000
  return 0;
}

}  // namespace

Result<TextLineReader> TextLineReader::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  return TextLineReader(std::move(file));
}

Status TextLineReader::refill() {
  TAMSU_ASSIGN_OR_RETURN(const std::size_t got, file_.read_some(buffer_));
  begin_ = 0;
  end_ = got;
  eof_ = got == 0;
  return ok_status();
}

Result<bool> TextLineReader::next_line(std::string_view& line) {
  long_line_.clear();
  bool have_text = false;
  while (true) {
    if (begin_ == end_) {
      if (eof_) break;
      TAMSU_TRY(refill());
      if (eof_) break;
    }
    const auto* start = buffer_.data() + begin_;
    const auto* newline =
        static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t taken = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    const std::string_view piece(reinterpret_cast<const char*>(start), taken);
    have_text = true;
    if (newline != nullptr && long_line_.empty()) {
      line = piece;
      begin_ += taken + 1;
      break;
    }
    long_line_.append(piece);
    begin_ += taken + (newline ? 1 : 0);
    if (newline != nullptr) {
      line = long_line_;
      break;
    }
    line = long_line_;
  }
  if (!have_text) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return TamsuError::read(path(), invalid_utf8_error_code());
  return true;
}

bool WhitespaceFields::next(std::string_view& field) {
  std::size_t i = 0;
  while (i < rest_.size()) {
    const std::size_t ws = whitespace_length(rest_, i);
    if (ws == 0) break;
    i += ws;
  }
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  std::size_t j = i;
  while (j < rest_.size() && whitespace_length(rest_, j) == 0) ++j;
  field = rest_.substr(i, j - i);
  rest_ = rest_.substr(j);
  return true;
}

bool is_blank_line(std::string_view line) {
  std::string_view field;
  return !WhitespaceFields(line).next(field);
}

}  // namespace tamsu
