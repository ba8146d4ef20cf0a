/*
 * Implements the stream kinds of the tamsu namespace: a plain file read in buffer-sized pieces, a
 * gzip member decoder over zlib, an htslib BGZF block reader, and a reader restricted to index
 * chunks given as BGZF virtual offsets. Each exposes fill_buf for its pending bytes. The
 * restricted reader drives BgzfBlockReader through seek_virtual and its block accessors. The gzip
 * stream keeps its own input window and an output buffer bounded by out_begin_ and out_end_, with
 * its z_stream on the heap so a move leaves its address unchanged. htslib logging is switched off
 * once per process before a BGZF file is opened.
 */
#include "io/stream/streams.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <zlib.h>

namespace tamsu {

namespace {

constexpr std::size_t kGzipInputSize = 256 * 1024;
constexpr unsigned kBlockOffsetBits = 16;
// A virtual offset is the compressed block's file address shifted left 16 bits, ORed with the byte
// offset inside the uncompressed block; a block at 1000 with byte 5 gives (1000 << 16) | 5 =
// 65536005.
constexpr std::uint64_t kBlockOffsetMask = (std::uint64_t{1} << kBlockOffsetBits) - 1;
// More workers than this only add threads: decoding is bounded by the one reader.
constexpr std::size_t kMaxBgzfThreads = 256;

TamsuError stream_error(std::string_view path, std::string message) {
  return TamsuError::invalid_source(path, message);
}

}  // namespace

std::string input_failure_text(const TamsuError& error) {
  if (const auto* read = std::get_if<ReadErrorPayload>(&error.payload())) {
    return read->error.message();
  }
  if (const auto* invalid = std::get_if<InvalidSourcePayload>(&error.payload())) {
    return invalid->message;
  }
  return error.display();
}

void silence_htslib_logging() {
  static std::once_flag once;
  // call_once changes the level only once, even when several threads open BGZF files at the same
  // time.
  std::call_once(once, [] { hts_set_log_level(HTS_LOG_OFF); });
}

// ---- plain ----

Result<PlainTextStream> PlainTextStream::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  PlainTextStream stream(std::move(file));
  stream.buffer_.resize(kTextStreamBufferSize);
  return stream;
}

Result<std::span<const char>> PlainTextStream::fill_buf() {
  // begin_ and end_ bound the unconsumed bytes of buffer_; a read happens only when they meet.
  if (begin_ == end_ && !eof_) {
    TAMSU_ASSIGN_OR_RETURN(const std::size_t got,
                           file_.read_some(std::span<std::uint8_t>(
                               reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size())));
    begin_ = 0;
    end_ = got;
    eof_ = got == 0;
  }
  return std::span<const char>(buffer_.data() + begin_, end_ - begin_);
}

// ---- gzip ----

GzipTextStream::GzipTextStream(File file)
    : file_(std::move(file)), zs_(std::make_unique<z_stream_s>()) {}

GzipTextStream::GzipTextStream(GzipTextStream&&) noexcept = default;

GzipTextStream& GzipTextStream::operator=(GzipTextStream&& other) noexcept {
  if (this != &other) {
    // The target ends its own decoder before taking the other's state; the source's flag is
    // cleared so it never calls inflateEnd on the moved state.
    if (zs_ && members_started_) inflateEnd(zs_.get());
    file_ = std::move(other.file_);
    zs_ = std::move(other.zs_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    file_offset_ = other.file_offset_;
    out_begin_ = other.out_begin_;
    out_end_ = other.out_end_;
    input_eof_ = other.input_eof_;
    in_member_ = other.in_member_;
    members_started_ = other.members_started_;
    finished_ = other.finished_;
    other.members_started_ = false;
  }
  return *this;
}

GzipTextStream::~GzipTextStream() {
  if (zs_ && members_started_) inflateEnd(zs_.get());
}

Result<GzipTextStream> GzipTextStream::open(File file) {
  GzipTextStream stream(std::move(file));
  // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator when
  // inflateInit2 runs.
  std::memset(stream.zs_.get(), 0, sizeof(z_stream_s));
  stream.in_.resize(kGzipInputSize);
  stream.out_.resize(kTextStreamBufferSize);
  return stream;
}

Status GzipTextStream::read_input() {
  // Bytes not yet taken by inflate move to the front first.
  const std::size_t kept = zs_->avail_in;
  // The unread tail moves to the front so fresh bytes append right after it.
  if (kept > 0 && zs_->next_in != in_.data()) std::memmove(in_.data(), zs_->next_in, kept);
  std::size_t got = 0;
  while (true) {
    const ssize_t n = ::pread(file_.fd(), in_.data() + kept, in_.size() - kept,
                              static_cast<off_t>(file_offset_));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      break;
    }
    if (errno != EINTR) return TamsuError::read_errno(file_.path(), errno);
  }
  file_offset_ += got;
  input_eof_ = got == 0;
  zs_->next_in = in_.data();
  zs_->avail_in = static_cast<uInt>(kept + got);
  return ok_status();
}

Status GzipTextStream::begin_member() {
  while (zs_->avail_in < 2 && !input_eof_) TAMSU_TRY(read_input());
  if (zs_->avail_in < 2 || zs_->next_in[0] != 0x1f || zs_->next_in[1] != 0x8b) {
    return stream_error(file_.path(), members_started_ ? "trailing data after gzip stream"
                                                       : "stream is not in gzip format");
  }
  // 15 + 16 makes zlib expect a gzip wrapper; later members reuse the decoder by reset.
  const int rc = members_started_ ? inflateReset(zs_.get()) : inflateInit2(zs_.get(), 15 + 16);
  if (rc != Z_OK) return stream_error(file_.path(), "gzip decoder could not be initialised");
  members_started_ = true;
  in_member_ = true;
  return ok_status();
}

Status GzipTextStream::inflate_some() {
  zs_->next_out = reinterpret_cast<Bytef*>(out_.data() + out_end_);
  zs_->avail_out = static_cast<uInt>(out_.size() - out_end_);
  const int rc = inflate(zs_.get(), Z_NO_FLUSH);
  // out_end_ grows by what inflate wrote, counting from the old out_end_.
  out_end_ = out_.size() - zs_->avail_out;
  if (rc == Z_STREAM_END) {
    in_member_ = false;
    return ok_status();
  }
  if (rc == Z_OK || rc == Z_BUF_ERROR) return ok_status();
  const char* message = zs_->msg != nullptr ? zs_->msg : "gzip data is corrupt";
  return stream_error(file_.path(), std::string("gzip decode error: ") + message);
}

Result<std::span<const char>> GzipTextStream::fill_buf() {
  if (out_begin_ == out_end_ && !finished_) {
    // Output restarts at the front of out_ once everything has been consumed.
    out_begin_ = out_end_ = 0;
    while (out_end_ == 0) {
      if (zs_->avail_in == 0 && !input_eof_) TAMSU_TRY(read_input());
      if (!in_member_) {
        if (zs_->avail_in == 0 && input_eof_) {
          finished_ = true;
          break;
        }
        TAMSU_TRY(begin_member());
      }
      const uInt before_in = zs_->avail_in;
      TAMSU_TRY(inflate_some());
      // No output, no input taken and the file at its end while inside a member means the file was
      // cut short.
      if (in_member_ && out_end_ == 0 && zs_->avail_in == before_in && input_eof_) {
        return stream_error(file_.path(), "gzip stream ends inside a member (truncated file)");
      }
    }
  }
  return std::span<const char>(out_.data() + out_begin_, out_end_ - out_begin_);
}

// ---- BGZF ----

void BgzfBlockReader::Closer::operator()(BGZF* fp) const {
  if (fp != nullptr) bgzf_close(fp);
}

Result<BgzfBlockReader> BgzfBlockReader::open(const File& file) {
  silence_htslib_logging();
  // htslib gets a duplicate descriptor, so bgzf_close closes only that one while the File keeps
  // its own.
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return TamsuError::read_errno(file.path(), errno);
  // Our own descriptor: htslib neither resolves the path nor reaches for remote files.
  BGZF* fp = bgzf_dopen(fd, "r");
  if (fp == nullptr) {
    const int saved = errno;
    ::close(fd);
    // Falls back to EIO when errno is zero, so the error always carries a system code.
    return TamsuError::read_errno(file.path(), saved != 0 ? saved : EIO);
  }
  return BgzfBlockReader(fp, file.path());
}

BgzfBlockReader::Compression BgzfBlockReader::compression() const {
  // htslib reports 2 for BGZF, 1 for plain gzip and 0 for uncompressed data.
  switch (bgzf_compression(fp_.get())) {
    case 2: return Compression::bgzf;
    case 1: return Compression::gzip;
    default: return Compression::none;
  }
}

Status BgzfBlockReader::start_threads(std::size_t threads) {
  // Requests above kMaxBgzfThreads are clamped, which also keeps the int conversion in range.
  const int workers = static_cast<int>(std::min(threads, kMaxBgzfThreads));
  if (bgzf_mt(fp_.get(), workers, 256) != 0) {
    return stream_error(path_, "BGZF worker threads could not be started");
  }
  return ok_status();
}

TamsuError BgzfBlockReader::block_error() const {
  // The flags are tested in this order, so a checksum mismatch wins when several are set; with
  // none set, the generic message is used.
  const unsigned code = fp_->errcode;
  if (code & BGZF_ERR_CRC) return stream_error(path_, "BGZF block checksum mismatch");
  if (code & BGZF_ERR_HEADER) return stream_error(path_, "invalid BGZF block header");
  if (code & BGZF_ERR_ZLIB) return stream_error(path_, "BGZF block data is corrupt");
  return stream_error(path_, "BGZF block is truncated or unreadable");
}

Status BgzfBlockReader::read_next_block() {
  // A member that is not BGZF (a plain gzip file appended to a BGZF one) makes htslib
  // inflate the rest of the file as gzip into the same buffer, after the current
  // offset, and leave the length as it was at the end. Emptied first, as htslib's own
  // reads do, the buffer then holds only new bytes, and none is the end.
  if (fp_->block_offset >= fp_->block_length) fp_->block_offset = fp_->block_length = 0;
  if (bgzf_read_block(fp_.get()) != 0) return block_error();
  // htslib skips empty blocks inside the file, so an empty block is the end.
  eof_ = fp_->block_length == 0;
  return ok_status();
}

Result<std::span<const char>> BgzfBlockReader::fill_buf() {
  while (fp_->block_offset >= fp_->block_length && !eof_) TAMSU_TRY(read_next_block());
  // Once eof_ is set, every call returns an empty span without reading.
  if (eof_) return std::span<const char>();
  return std::span<const char>(block_data() + fp_->block_offset,
                               static_cast<std::size_t>(fp_->block_length - fp_->block_offset));
}

// Only moves the offset inside the current block; fill_buf reads the next block once it reaches
// block_length.
void BgzfBlockReader::consume(std::size_t n) { fp_->block_offset += static_cast<int>(n); }

Status BgzfBlockReader::seek_virtual(std::uint64_t position) {
  // A position above INT64_MAX would turn negative in htslib's int64_t argument, so it is refused.
  if (position > static_cast<std::uint64_t>(INT64_MAX) ||
      bgzf_seek(fp_.get(), static_cast<int64_t>(position), SEEK_SET) < 0) {
    return stream_error(path_, "BGZF seek to an index chunk failed");
  }
  eof_ = false;
  // The seek only positions the file; reading the block makes block_length known, so the in-block
  // offset can be checked against it.
  TAMSU_TRY(read_next_block());
  const std::size_t offset = position & kBlockOffsetMask;
  // An offset equal to block_length is accepted: it points just past the block's last byte.
  if (offset > static_cast<std::size_t>(fp_->block_length)) {
    return stream_error(path_, "index chunk starts outside its BGZF block");
  }
  fp_->block_offset = static_cast<int>(offset);
  return ok_status();
}

std::uint64_t BgzfBlockReader::block_address() const {
  return static_cast<std::uint64_t>(fp_->block_address);
}
std::size_t BgzfBlockReader::block_offset() const {
  return static_cast<std::size_t>(fp_->block_offset);
}
std::size_t BgzfBlockReader::block_length() const {
  return static_cast<std::size_t>(fp_->block_length);
}
void BgzfBlockReader::set_block_offset(std::size_t offset) {
  fp_->block_offset = static_cast<int>(offset);
}
const char* BgzfBlockReader::block_data() const {
  return static_cast<const char*>(fp_->uncompressed_block);
}

// ---- chunk-restricted BGZF ----

Status OwnedIndexedBgzfReader::enter_next_chunk() {
  // Called only while next_chunk_ < chunks_.size(), which fill_buf checks first.
  const BgzfChunk chunk = chunks_[next_chunk_++];
  TAMSU_TRY(reader_.seek_virtual(chunk.start));
  chunk_end_ = chunk.end;
  return ok_status();
}

Result<std::span<const char>> OwnedIndexedBgzfReader::fill_buf() {
  while (true) {
    // An empty chunk_end_ means no chunk is active: the next one is entered, or an empty span ends
    // the stream.
    if (!chunk_end_) {
      if (next_chunk_ == chunks_.size()) return std::span<const char>();
      TAMSU_TRY(enter_next_chunk());
      continue;
    }
    const std::uint64_t end = *chunk_end_;
    // When the block is used up, fill_buf reads the next one; an empty result ends the chunk early
    // because the file ended.
    if (reader_.block_offset() >= reader_.block_length()) {
      // The chunk goes on in a later block (or the file ends first).
      TAMSU_ASSIGN_OR_RETURN(const std::span<const char> rest, reader_.fill_buf());
      if (rest.empty()) {
        chunk_end_.reset();
        continue;
      }
    }
    // The current virtual offset, built like the chunk bounds so the two compare directly.
    const std::uint64_t here = (reader_.block_address() << kBlockOffsetBits) | reader_.block_offset();
    if (here >= end) {
      chunk_end_.reset();
      continue;
    }
    std::size_t stop = reader_.block_length();
    // The span is cut short only when the chunk ends inside the current block; an end of (7 << 16)
    // | 300 in block 7 stops at byte 300.
    if ((end >> kBlockOffsetBits) == reader_.block_address()) {
      stop = std::min<std::size_t>(stop, end & kBlockOffsetMask);
    }
    return std::span<const char>(reader_.block_data() + reader_.block_offset(),
                                 stop - reader_.block_offset());
  }
}

}  // namespace tamsu
