/*
 * Wraps a POSIX file descriptor in a move-only File whose failures come back as read errors that
 * carry the path, and builds a buffered line reader and a white-space field splitter on top of it.
 * TextLineReader refills a fixed 8192-byte buffer through read_some and hands out views into that
 * buffer. It copies into long_line_ only when a line crosses a refill. Failures that are not
 * system errors (invalid UTF-8, a short file) get their own error category, so they travel in the
 * same error type as errno failures. WhitespaceFields relies on whitespace_length, so ASCII and
 * multibyte Unicode spaces split fields alike.
 */
#include "fs.hpp"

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
  // Only unexpected_eof has its own text; every other condition value reads as the UTF-8 message.
  std::string message(int condition) const override {
    return condition == static_cast<int>(IoCondition::unexpected_eof)
               ? "failed to fill whole buffer"
               : "stream did not contain valid UTF-8";
  }
};

// The function-local static gives a single instance, and std::error_code compares categories by
// address, so every code built here must use this one object.
const TamsuIoCategory& io_category() {
  static const TamsuIoCategory category;
  return category;
}

// The length of the UTF-8 white-space character at text[i], or 0 when there is none.
std::size_t whitespace_length(std::string_view text, std::size_t i) {
  // Past the end the lambda yields 0, which matches none of the trail bytes tested below, so a
  // multibyte sequence cut off by the end of the text is never taken as white space.
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned char b0 = byte(i);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Any other ASCII byte ends the field; only lead bytes of 0x80 and above go on to the multibyte
  // patterns.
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

std::error_code invalid_utf8_error_code() {
  return std::error_code(static_cast<int>(IoCondition::invalid_utf8), io_category());
}

Result<File> File::open_read(std::string_view path) {
  const std::string owned(path);
  // O_CLOEXEC keeps the descriptor from leaking into a process started by exec.
  const int fd = ::open(owned.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TamsuError::read_errno(owned, errno);
  return File(fd, owned);
}

File& File::operator=(File&& other) noexcept {
  // The self-move guard matters because the old descriptor is closed first: moving into itself
  // would otherwise close the descriptor it keeps. The source is left at -1, so its destructor
  // closes nothing.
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
    // pread takes an explicit offset and leaves the file position alone, so it does not disturb
    // read_some. It may return fewer bytes than asked, hence the loop. For example, 100 bytes at
    // offset 90 of a 150-byte file get 60 bytes, then 0, which is reported as unexpected_eof.
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return TamsuError::read_errno(path_, errno);
    }
    if (got == 0) {
      return TamsuError::read(
          path_, std::error_code(static_cast<int>(IoCondition::unexpected_eof), io_category()));
    }
    done += static_cast<std::size_t>(got);
  }
  return ok_status();
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> out) {
  while (true) {
    // This is a single read and may fill only part of out; only EINTR is retried.
    const ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return TamsuError::read_errno(path_, errno);
  }
}

Status check_path_exists(std::string_view path) {
  const std::string owned(path);
  struct stat info {};
  if (::stat(owned.c_str(), &info) != 0) return TamsuError::read_errno(owned, errno);
  return ok_status();
}

Result<TextLineReader> TextLineReader::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  return TextLineReader(std::move(file));
}

Status TextLineReader::refill() {
  TAMSU_ASSIGN_OR_RETURN(const std::size_t got, file_.read_some(buffer_));
  begin_ = 0;
  end_ = got;
  // A zero-byte read marks the end, so next_line stops calling read from then on.
  eof_ = got == 0;
  return ok_status();
}

Result<bool> TextLineReader::next_line(std::string_view& line) {
  // Clearing here is why a view returned by the previous call, which may point into long_line_, is
  // only valid until this call.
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
    // This is the fast path. The whole line lies in the buffer and nothing is carried over, so the
    // view points into the buffer without a copy.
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
    // The line points at the accumulated text, so a last line with no newline is still returned
    // once refill hits the end.
    line = long_line_;
  }
  // A file ending in "\n" gives one more call that finds no bytes and returns false, while a bare
  // "\n" still yields an empty line.
  if (!have_text) return false;
  // Only one trailing '\r' is removed, which turns "\r\n" endings into plain lines.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return TamsuError::read(path(), invalid_utf8_error_code());
  return true;
}

bool WhitespaceFields::next(std::string_view& field) {
  std::size_t i = 0;
  // The call first skips the leading white space; a field then runs up to the next white-space
  // character.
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
  // rest_ keeps the white space that ended the field, and the next call skips it.
  rest_ = rest_.substr(j);
  return true;
}

bool is_blank_line(std::string_view line) {
  std::string_view field;
  // A line counts as blank when it yields no field, which includes the empty line.
  return !WhitespaceFields(line).next(field);
}

}  // namespace tamsu
