/*
 * Splits text on runs of white space: ASCII space, tab through carriage return, and the multi-byte
 * UTF-8 spaces listed below. is_blank_line simply asks whether a first field exists.
 */
#include "io/stream/fields.hpp"

#include <cstddef>

namespace tamsu::stream {

namespace {

// The length of the UTF-8 white-space character at text[i], or 0 when there is none.
std::size_t whitespace_length(std::string_view text, std::size_t i) {
  // Bytes past the end read as 0, which matches no pattern, so a multi-byte sequence cut off at
  // the end of the text is not white space.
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
  // Here rest_[i] starts a field, and j stops at the next white space or at the end. For example,
  // "  ab c" gives i=2, j=4, field "ab" and leaves " c".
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

}  // namespace tamsu::stream
