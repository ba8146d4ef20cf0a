#include "io/formats/vcf/bcf/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>

#include "io/stream/bgzf.hpp"
#include "io/stream/byte_stream.hpp"
#include "io/stream/file.hpp"

namespace tamsu::vcf {

namespace {

TamsuError open_error(std::string_view path, const std::string& detail) {
  return TamsuError::invalid_source(path, "bcf open error: " + detail);
}

TamsuError header_error(std::string_view path, const std::string& detail) {
  return TamsuError::invalid_source(path, "bcf header error: " + detail);
}

TamsuError record_error(std::string_view path, const std::string& detail) {
  return TamsuError::invalid_source(path, "bcf record error: " + detail);
}

// What htslib found wrong with a record it refused, from its error bits.
std::string describe_record_failure(int errcode) {
  std::string reasons;
  const auto add = [&](int bit, const char* text) {
    if ((errcode & bit) == 0) return;
    if (!reasons.empty()) reasons += ", ";
    reasons += text;
  };
  add(BCF_ERR_CTG_UNDEF, "undefined contig");
  add(BCF_ERR_CTG_INVALID, "contig not defined in the header");
  add(BCF_ERR_TAG_UNDEF, "undefined INFO or FORMAT tag");
  add(BCF_ERR_TAG_INVALID, "invalid INFO or FORMAT value type");
  add(BCF_ERR_NCOLS, "wrong number of columns");
  add(BCF_ERR_LIMITS, "value exceeds the format's limits");
  add(BCF_ERR_CHAR, "invalid character");
  if (reasons.empty()) return "record is truncated or malformed";
  return "malformed record (" + reasons + ")";
}

std::string format_description(const htsFormat* format) {
  char* text = hts_format_description(format);
  if (text == nullptr) return "unknown data";
  std::string description(text);
  free(text);
  return description;
}

}  // namespace

void BcfReader::FileCloser::operator()(htsFile* file) const {
  if (file != nullptr) hts_close(file);
}
void BcfReader::HeaderDestroyer::operator()(bcf_hdr_t* header) const {
  if (header != nullptr) bcf_hdr_destroy(header);
}
void BcfReader::RecordDestroyer::operator()(bcf1_t* record) const {
  if (record != nullptr) bcf_destroy(record);
}

namespace {

// htslib sizes its buffers from lengths the file declares before it reads the bytes
// they describe, so a damaged length could ask for gigabytes. A BGZF block holds at
// most 64 KiB of text and takes at least 28 bytes of file, which bounds how much text
// the rest of a file can still hold.
constexpr std::uint64_t kBlockText = 65536;
constexpr std::uint64_t kSmallestBlock = 28;

std::uint64_t most_text_in(std::uint64_t file_bytes, bool compressed) {
  if (!compressed) return file_bytes;
  return (file_bytes / kSmallestBlock + 1) * kBlockText;
}

std::uint32_t load_u32_le(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Up to `count` bytes from the reader's position: fewer at the end of the file or at a
// damaged block, which the main reader then reports itself. Grown with what is read, so
// a length the file only claims costs nothing.
std::string read_up_to(stream::BgzfStream& reader, std::uint64_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    const Result<std::span<const char>> available = reader.fill_buf();
    if (!available.ok() || available->empty()) break;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(available->size(), count - bytes.size()));
    bytes.append(available->data(), take);
    reader.consume(take);
  }
  return bytes;
}

// The digits of an IDX value, as htslib reads it (decimal, an optional sign and leading
// blanks); none when htslib would not take it as a number.
std::optional<std::string_view> idx_digits(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  return value;
}

// htslib sizes a dictionary by the IDX of a structured header line (##KEY=<...,IDX=n>)
// before anything checks it, so a few bytes could make it allocate and clear gigabytes.
// A header cannot define more entries than it has bytes: larger indices are refused.
Status validate_header_indices(std::string_view path, std::string_view text) {
  const std::string bound = std::to_string(text.size());
  const auto exceeds = [&](std::string_view digits) {
    return digits.size() != bound.size() ? digits.size() > bound.size() : digits > bound;
  };
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const std::size_t open = line.starts_with("##") ? line.find("=<") : std::string_view::npos;
    if (open == std::string_view::npos) continue;
    // key=value pairs separated by commas; quoted values may hold commas and escaped quotes
    std::size_t at = open + 2;
    while (at < line.size()) {
      const std::size_t equals = line.find('=', at);
      if (equals == std::string_view::npos) break;
      const std::string_view key = line.substr(at, equals - at);
      std::size_t end = equals + 1;
      if (end < line.size() && line[end] == '"') {
        for (++end; end < line.size() && line[end] != '"'; end += line[end] == '\\' ? 2 : 1) {
        }
        end = std::min(end + 1, line.size());
      } else {
        end = std::min(line.find_first_of(",>", end), line.size());
      }
      if (key == "IDX") {
        const std::optional<std::string_view> digits = idx_digits(line.substr(equals + 1, end - equals - 1));
        if (digits && exceeds(*digits)) {
          return header_error(path, "header gives the dictionary index IDX=" + std::string(*digits) +
                                        ", more than a header of " + bound + " bytes can define");
        }
      }
      if (end >= line.size() || line[end] != ',') break;
      at = end + 1;
    }
  }
  return ok_status();
}

// Checks the header before htslib reads it: its declared length against what the file
// can hold, then its dictionary indices. It reads a fresh descriptor of its own (one
// that shares no offset with the main reader's), never the file by name.
Status validate_header(std::string_view path, std::uint64_t file_length) {
  Result<File> file = File::open_read(path);
  if (!file.ok()) return ok_status();
  Result<stream::BgzfStream> reader = stream::BgzfStream::open(*file);
  if (!reader.ok()) return ok_status();
  const std::string start = read_up_to(*reader, 9);
  if (start.size() != 9) return ok_status();
  const std::uint64_t declared =
      load_u32_le(reinterpret_cast<const unsigned char*>(start.data()) + 5);
  if (declared > most_text_in(file_length, true)) {
    return header_error(path, "header length " + std::to_string(declared) +
                                  " is more than the file can hold");
  }
  return validate_header_indices(path, read_up_to(*reader, declared));
}

// The eight bytes that open the next record (its shared and per-sample lengths), read
// without consuming them. False when fewer are left: bcf_read then reports the end or
// the cut itself.
Result<bool> peek_record_lengths(std::string_view path, BGZF* stream,
                                 unsigned char (&bytes)[8]) {
  int available = stream->block_length - stream->block_offset;
  // At the end of a block (where many records end) the next block loads as it would for
  // the record: nothing to go back over, which a stream inflated ahead on threads would
  // have to restart for.
  if (available == 0) {
    if (bgzf_read_block(stream) != 0) return false;  // bcf_read reports the fault
    available = stream->block_length - stream->block_offset;
  }
  if (available >= 8) {
    std::memcpy(bytes, static_cast<const unsigned char*>(stream->uncompressed_block) +
                           stream->block_offset,
                8);
    return true;
  }
  // The lengths straddle two blocks: read across and go back.
  const std::int64_t here = bgzf_tell(stream);
  const ssize_t got = bgzf_read(stream, bytes, 8);
  if (bgzf_seek(stream, here, SEEK_SET) < 0) {
    return record_error(path, "cannot seek back to the start of a record");
  }
  return got == 8;
}

}  // namespace

Status BcfReader::validate_record_length_fits() {
  BGZF* stream = file_->fp.bgzf;
  unsigned char bytes[8];
  TAMSU_ASSIGN_OR_RETURN(const bool whole, peek_record_lengths(path_, stream, bytes));
  if (!whole) return ok_status();
  const std::uint64_t declared = 8 + std::uint64_t{load_u32_le(bytes)} + load_u32_le(bytes + 4);
  const std::uint64_t in_block =
      static_cast<std::uint64_t>(std::max(0, stream->block_length - stream->block_offset));
  // With threads inflating ahead the file position runs ahead of the reader (and is
  // theirs to move): the current block's own offset is the bound then.
  const std::uint64_t read_so_far = static_cast<std::uint64_t>(
      stream->mt != nullptr ? stream->block_address : htell(stream->fp));
  const std::uint64_t rest = file_length_ > read_so_far ? file_length_ - read_so_far : 0;
  if (declared > in_block + most_text_in(rest, stream->is_compressed != 0)) {
    return record_error(path_, "record length " + std::to_string(declared) +
                                   " is more than the file can hold");
  }
  return ok_status();
}

Result<BcfReader> BcfReader::open(std::string_view path, std::size_t workers) {
  stream::silence_htslib_logging();
  Result<File> file = File::open_read(path);
  if (!file.ok()) return open_error(path, stream::input_failure_text(file.error()));
  // htslib reads a descriptor of our own: it never resolves the name itself, so a path
  // that looks like a URL is a local file like any other.
  const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return open_error(path, std::error_code(errno, std::generic_category()).message());
  hFILE* stream = hdopen(fd, "r");
  if (stream == nullptr) {
    const int saved = errno;
    ::close(fd);
    return open_error(path, std::error_code(saved != 0 ? saved : EIO, std::generic_category()).message());
  }
  const std::string name(path);
  BcfReader reader;
  reader.path_ = name;
  errno = 0;
  reader.file_.reset(hts_hopen(stream, name.c_str(), "r"));
  if (!reader.file_) {
    const int saved = errno;
    // A failed hts_hopen leaves the stream to its caller.
    hclose_abruptly(stream);
    // htslib answers ENOEXEC for bytes it cannot place in any format it knows.
    if (saved == ENOEXEC || saved == 0) {
      return header_error(path, "file is not BCF (its format is not recognised)");
    }
    return header_error(path, std::error_code(saved, std::generic_category()).message());
  }
  const htsFormat* format = hts_get_format(reader.file_.get());
  if (format->format == empty_format) return header_error(path, "file is empty");
  if (format->format != bcf) {
    // htslib would read a text VCF under a .bcf name just as well; BCF rules must not
    // apply to it.
    return header_error(path, "file is not BCF (found " + format_description(format) + ")");
  }
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t file_length, file->length());
  TAMSU_TRY(validate_header(path, file_length));
  // Threads start before the first byte is read, the header's included.
  if (workers > 0 && format->compression == bgzf &&
      bgzf_mt(reader.file_->fp.bgzf, static_cast<int>(workers), 256) != 0) {
    return header_error(path, "BGZF worker threads could not be started");
  }
  reader.file_length_ = file_length;
  reader.header_.reset(bcf_hdr_read(reader.file_.get()));
  if (!reader.header_) {
    return header_error(path, "header is truncated, malformed or names a sample twice");
  }
  reader.record_ = new_record();
  reader.keys_.gt = bcf_hdr_id2int(reader.header_.get(), BCF_DT_ID, "GT");
  reader.keys_.ds = bcf_hdr_id2int(reader.header_.get(), BCF_DT_ID, "DS");
  return reader;
}

BcfReader::RecordPtr BcfReader::new_record() {
  RecordPtr record(bcf_init());
  if (!record) throw std::bad_alloc();
  return record;
}

Result<bool> BcfReader::read_next() {
  TAMSU_TRY(validate_record_length_fits());
  const int rc = bcf_read(file_.get(), header_.get(), record_.get());
  if (rc == 0) return true;
  if (rc < -1) return record_error(path_, describe_record_failure(record_->errcode));
  // A clean end of the compressed stream still needs the BGZF end-of-file block: a file
  // cut exactly between two blocks would otherwise read as a shorter, complete one.
  const htsFormat* format = hts_get_format(file_.get());
  if (format->compression == bgzf && bgzf_check_EOF(file_->fp.bgzf) == 0) {
    return record_error(path_, "file is truncated (the BGZF end-of-file block is missing)");
  }
  return false;
}

Result<BcfInput> open_bcf_input(std::string_view path,
                                const std::optional<std::vector<std::string>>& keep,
                                std::size_t workers) {
  TAMSU_ASSIGN_OR_RETURN(BcfReader reader, BcfReader::open(path, workers));
  const bcf_hdr_t* header = reader.header();
  const int count = bcf_hdr_nsamples(header);
  std::vector<SampleRecord> samples(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string_view name(header->samples[i]);
    // Sample names become Arrow text.
    if (!is_valid_utf8(name)) return header_error(path, "sample name is not valid UTF-8");
    samples[static_cast<std::size_t>(i)].iid = std::string(name);
  }
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(samples, keep, path));
  if (keep) {
    for (std::size_t k = 0; k < selection.records.size(); ++k) {
      selection.records[k].source_sample_index = selection.indices[k];
    }
  }
  return BcfInput{std::move(reader), std::move(samples), std::move(selection)};
}

}  // namespace tamsu::vcf
