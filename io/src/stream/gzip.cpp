/*
 * Decodes concatenated gzip members from a file through zlib into the stream's buffer, and also
 * offers magic-byte sniffing and a peek at the first decoded bytes. fill_buf drives the work:
 * read_input refills the compressed input window by pread at a tracked offset, begin_member checks
 * the magic and initialises or resets the decoder for each member, and inflate_some decodes into
 * free buffer space. The Inflater keeps zlib's state on the heap and ends it only once it has been
 * initialised. in_, file_offset_, input_eof_, in_member_ and finished_ carry the state between
 * these calls.
 */
#include "io/stream/gzip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include <zlib.h>

namespace tamsu::stream {

std::optional<bool> starts_with_gzip_magic(std::string_view path) {
  Result<File> file = File::open_read(path);
  if (!file.ok()) return std::nullopt;
  std::uint8_t magic[2] = {0, 0};
  Result<std::size_t> got = file->read_some(magic);
  if (!got.ok()) return std::nullopt;
  // A file shorter than two bytes gives false rather than nullopt.
  return *got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

std::optional<std::string> gzip_first_bytes(std::string_view path, std::size_t count) {
  if (!starts_with_gzip_magic(path).value_or(false)) return std::nullopt;
  Result<File> file = File::open_read(path);
  if (!file.ok()) return std::nullopt;
  // The output buffer is sized to count and filled once, so at most count decoded bytes come back.
  Result<GzipStream> stream = GzipStream::open(std::move(file).value(), count);
  if (!stream.ok()) return std::nullopt;
  Result<std::span<const char>> data = stream->fill_buf();
  if (!data.ok()) return std::nullopt;
  return std::string(data->data(), std::min(count, data->size()));
}

namespace {

constexpr std::size_t kGzipInputSize = 256 * 1024;

TamsuError gzip_error(std::string_view path, std::string_view message) {
  return TamsuError::invalid_source(path, message);
}

}  // namespace

// zlib's stream, ended when its decoder was ever initialised.
struct GzipStream::Inflater {
  z_stream zs{};
  bool started = false;

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (started) inflateEnd(&zs);
  }
};

GzipStream::GzipStream(File file, std::size_t buffer_size)
    : BufferedFileStream(std::move(file), buffer_size), inflater_(std::make_unique<Inflater>()) {}

GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

Result<GzipStream> GzipStream::open(File file, std::size_t buffer_size) {
  GzipStream stream(std::move(file), buffer_size);
  stream.in_.resize(kGzipInputSize);
  return stream;
}

Status GzipStream::read_input() {
  z_stream& zs = inflater_->zs;
  // Bytes not yet taken by inflate move to the front first.
  const std::size_t kept = zs.avail_in;
  // The unread tail moves to the front so the new read appends right after it, keeping zlib's
  // input contiguous across refills.
  if (kept > 0 && zs.next_in != in_.data()) std::memmove(in_.data(), zs.next_in, kept);
  std::size_t got = 0;
  while (true) {
    // Reads at file_offset_ with pread, which leaves the descriptor's own position untouched.
    const ssize_t n = ::pread(file_.fd(), in_.data() + kept, in_.size() - kept,
                              static_cast<off_t>(file_offset_));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      break;
    }
    if (errno != EINTR) return TamsuError::read_errno(file_.path(), errno);
  }
  file_offset_ += got;
  // A zero-byte read marks the end of input; kept bytes may still wait in avail_in.
  input_eof_ = got == 0;
  zs.next_in = in_.data();
  zs.avail_in = static_cast<uInt>(kept + got);
  return ok_status();
}

Status GzipStream::begin_member() {
  z_stream& zs = inflater_->zs;
  while (zs.avail_in < 2 && !input_eof_) TAMSU_TRY(read_input());
  const bool started = inflater_->started;
  if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
    // After a member has been decoded, a non-gzip tail is trailing data; at the very start it
    // means the file is not gzip.
    return gzip_error(file_.path(), started ? "trailing data after gzip stream"
                                            : "stream is not in gzip format");
  }
  // windowBits 15 + 16 tells zlib to expect a gzip header and trailer; later members reuse the
  // decoder through inflateReset.
  const int rc = started ? inflateReset(&zs) : inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) return gzip_error(file_.path(), "gzip decoder could not be initialised");
  inflater_->started = true;
  in_member_ = true;
  return ok_status();
}

Status GzipStream::inflate_some(std::span<char> out, std::size_t& produced) {
  z_stream& zs = inflater_->zs;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_NO_FLUSH);
  produced = out.size() - zs.avail_out;
  if (rc == Z_STREAM_END) {
    in_member_ = false;
    return ok_status();
  }
  // Z_BUF_ERROR only means no progress was possible with this input and output; fill_buf decides
  // whether that means truncation.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return ok_status();
  const char* message = zs.msg != nullptr ? zs.msg : "gzip data is corrupt";
  return gzip_error(file_.path(), std::string("gzip decode error: ") + message);
}

Result<std::span<const char>> GzipStream::fill_buf() {
  if (buffer_.empty() && !finished_) {
    const std::span<char> space = buffer_.space();
    z_stream& zs = inflater_->zs;
    std::size_t produced = 0;
    // Loops until some bytes come out, because one inflate call may take only a header or finish a
    // member without output.
    while (produced == 0) {
      if (zs.avail_in == 0 && !input_eof_) TAMSU_TRY(read_input());
      if (!in_member_) {
        if (zs.avail_in == 0 && input_eof_) {
          finished_ = true;
          break;
        }
        TAMSU_TRY(begin_member());
      }
      const uInt before_in = zs.avail_in;
      TAMSU_TRY(inflate_some(space, produced));
      // No output, no input taken and no more file while a member is open means the file was cut
      // inside that member.
      if (in_member_ && produced == 0 && zs.avail_in == before_in && input_eof_) {
        return gzip_error(file_.path(), "gzip stream ends inside a member (truncated file)");
      }
    }
    buffer_.filled(produced);
  }
  return buffer_.pending();
}

}  // namespace tamsu::stream
