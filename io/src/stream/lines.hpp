// A buffered UTF-8 line reader over a file, and white-space field splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"

namespace tamsu {

// Yields lines without their terminator ("\n" or "\r\n"), validated as UTF-8.
class TextLineReader {
 public:
  static Result<TextLineReader> open(std::string_view path);

  // The next line, or false at the end of the file. The view stays valid until the
  // next call.
  Result<bool> next_line(std::string_view& line);
  const std::string& path() const { return file_.path(); }

 private:
  explicit TextLineReader(File file) : file_(std::move(file)) { buffer_.resize(kBufferSize); }
  Status refill();

  static constexpr std::size_t kBufferSize = 8192;
  File file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string long_line_;  // a line that spans buffer refills
};

// Splits on runs of Unicode white space, yielding fields one by one.
class WhitespaceFields {
 public:
  explicit WhitespaceFields(std::string_view line) : rest_(line) {}
  // False when no field is left.
  bool next(std::string_view& field);

 private:
  std::string_view rest_;
};

// True when the line holds only white space.
bool is_blank_line(std::string_view line);

}  // namespace tamsu
