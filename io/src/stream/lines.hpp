// The line reader over a byte stream, for every text format: VCF, .bim, .fam, .pvar,
// .pvar.zst, .psam and .sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/byte_stream.hpp"

namespace tamsu::stream {

// Whether each line is checked as UTF-8 (a failure is a read error naming the stream's
// path, "stream did not contain valid UTF-8"), or handed out as bytes for its user to
// check field by field.
enum class Utf8 : bool { unchecked = false, checked = true };

// The longest line any text member may hold: far above real data (a VCF record of a
// million samples with a few FORMAT fields is tens of MB), far below what a
// decompression bomb of a few kilobytes unpacks into one line. A longer line fails the
// read with an invalid-source error naming the file, the line and this limit.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

// Lines without "\n" and one "\r" before it; the last line may lack its "\n". A line
// that lies inside the stream's buffer is handed out in place; only lines that
// straddle two buffers are copied.
class LineReader {
 public:
  explicit LineReader(ByteStream stream, Utf8 utf8 = Utf8::unchecked,
                      std::size_t max_line_bytes = kMaxLineBytes)
      : stream_(std::move(stream)), utf8_(utf8), max_line_bytes_(max_line_bytes) {}

  // The next line, or false at the end of the input; stream failures are returned
  // unchanged. The view stays valid until the next call.
  Result<bool> next_line(std::string_view& line);

  // The 1-based number of the last line handed out (0 before the first).
  std::uint64_t line_number() const { return line_number_; }

  // Switches a BGZF stream to the given index chunks; buffered text is dropped.
  Status restrict_to_chunks(std::vector<BgzfChunk> chunks);

  const std::string& path() const { return stream_.path(); }

 private:
  TamsuError line_too_long() const;

  ByteStream stream_;
  Utf8 utf8_;
  std::size_t max_line_bytes_ = kMaxLineBytes;
  std::uint64_t line_number_ = 0;
  std::string spill_;  // a line that straddles two stream buffers
};

// How a file opened by its path stores its text.
enum class Coding : std::uint8_t { plain, zstd };

Result<LineReader> open_file_lines(std::string_view path, Coding coding, Utf8 utf8,
                                   std::size_t buffer_size);

// A plain text table (.fam, .bim, .psam, .sample): lines checked as UTF-8.
Result<LineReader> open_table_lines(std::string_view path);

// Calls visit(line, line_number) for every line of a table; stops at the first error,
// of the file or of `visit`.
template <class Visit>
Status for_each_table_line(std::string_view path, Visit&& visit) {
  TAMSU_ASSIGN_OR_RETURN(LineReader lines, open_table_lines(path));
  std::string_view line;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, lines.next_line(line));
    if (!more) return ok_status();
    TAMSU_TRY(visit(line, lines.line_number()));
  }
}

}  // namespace tamsu::stream
