// Scoped read-only files. Every failure is a read error carrying the path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tamsu {

// Conditions that are not system errors but are reported like them.
std::error_code invalid_utf8_error_code();
// "failed to fill whole buffer": a file that ends before an exact read is complete.
std::error_code unexpected_eof_error_code();

// A path holding a NUL byte would silently name a shorter path in every system call,
// so such paths are refused before they reach one.
Status check_path_has_no_nul(std::string_view path);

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

}  // namespace tamsu
