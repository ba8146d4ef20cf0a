/*
 * Reads a file through the buffer, refilling with a single read only after all pending bytes have
 * been consumed.
 */
#include "io/stream/plain.hpp"

#include <cstdint>

namespace tamsu::stream {

Result<PlainStream> PlainStream::open(std::string_view path, std::size_t buffer_size) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  return PlainStream(std::move(file), buffer_size);
}

Result<std::span<const char>> PlainStream::fill_buf() {
  if (buffer_.empty() && !eof_) {
    const std::span<char> space = buffer_.space();
    TAMSU_ASSIGN_OR_RETURN(const std::size_t got,
                           file_.read_some(std::span<std::uint8_t>(
                               reinterpret_cast<std::uint8_t*>(space.data()), space.size())));
    buffer_.filled(got);
    // After a zero-byte read, eof_ stops later calls from reading again; they return the empty
    // pending span.
    eof_ = got == 0;
  }
  return buffer_.pending();
}

}  // namespace tamsu::stream
