// Scoped read-only files and a buffered UTF-8 line reader. Every failure is a read
// error carrying the path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tamsu {

// The error of a line that is not valid UTF-8 (a read error, like an I/O failure).
std::error_code invalid_utf8_error_code();

class File {
 public:
  static Result<File> open_read(std::string_view path);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  Result<std::uint64_t> length() const;
  // Reads exactly out.size() bytes at `offset`; a short file is a read error.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads up to out.size() bytes at the current position; 0 at the end.
  Result<std::size_t> read_some(std::span<std::uint8_t> out);

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Whether `path` names an existing file system object (stat succeeds).
Status check_path_exists(std::string_view path);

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
