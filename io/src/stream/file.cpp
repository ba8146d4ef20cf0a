#include "io/stream/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsu {

namespace {

// Failures that are not system errors but are reported like them.
enum class IoCondition { invalid_utf8 = 1, unexpected_eof = 2 };

class TamsuIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tamsu-io"; }
  std::string message(int condition) const override {
    return condition == static_cast<int>(IoCondition::unexpected_eof)
               ? "failed to fill whole buffer"
               : "stream did not contain valid UTF-8";
  }
};

const TamsuIoCategory& io_category() {
  static const TamsuIoCategory category;
  return category;
}

}  // namespace

std::error_code invalid_utf8_error_code() {
  return std::error_code(static_cast<int>(IoCondition::invalid_utf8), io_category());
}

std::error_code unexpected_eof_error_code() {
  return std::error_code(static_cast<int>(IoCondition::unexpected_eof), io_category());
}

Status check_path_has_no_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return ok_status();
  return TamsuError::read(path, std::make_error_code(std::errc::invalid_argument));
}

namespace {

// What a file that is not a regular file is, for the message that refuses it.
const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

}  // namespace

Result<File> File::open_read(std::string_view path) {
  TAMSU_TRY(check_path_has_no_nul(path));
  const std::string owned(path);
  // Non-blocking, so that a FIFO with no writer answers at once instead of holding the
  // read forever; a regular file then reads as usual.
  const int fd = ::open(owned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return TamsuError::read_errno(owned, errno);
  File file(fd, owned);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return TamsuError::read_errno(owned, errno);
  // Only regular files are read: a pipe, a socket or a device has no length, may block
  // or never end (/dev/zero).
  if (!S_ISREG(info.st_mode)) {
    return TamsuError::invalid_source(
        owned, std::string("not a regular file but ") + file_kind(info.st_mode));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return TamsuError::read_errno(owned, errno);
  }
  return file;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return TamsuError::read_errno(path_, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return TamsuError::read_errno(path_, errno);
    }
    if (got == 0) {
      return TamsuError::read(path_, unexpected_eof_error_code());
    }
    done += static_cast<std::size_t>(got);
  }
  return ok_status();
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return TamsuError::read_errno(path_, errno);
  }
}

Status check_path_exists(std::string_view path) {
  TAMSU_TRY(check_path_has_no_nul(path));
  const std::string owned(path);
  struct stat info {};
  if (::stat(owned.c_str(), &info) != 0) return TamsuError::read_errno(owned, errno);
  return ok_status();
}

}  // namespace tamsu
