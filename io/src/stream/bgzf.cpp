#include "io/stream/bgzf.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hts_log.h>

namespace tamsu::stream {

namespace {

constexpr unsigned kBlockOffsetBits = 16;
constexpr std::uint64_t kBlockOffsetMask = (std::uint64_t{1} << kBlockOffsetBits) - 1;
// More workers than this only add threads: decoding is bounded by the one reader.
constexpr std::size_t kMaxBgzfThreads = 256;

TamsuError bgzf_error(std::string_view path, std::string_view message) {
  return TamsuError::invalid_source(path, message);
}

}  // namespace

void silence_htslib_logging() {
  static std::once_flag once;
  std::call_once(once, [] { hts_set_log_level(HTS_LOG_OFF); });
}

// ---- the whole file ----

void BgzfStream::Closer::operator()(BGZF* fp) const {
  if (fp != nullptr) bgzf_close(fp);
}

Result<BgzfStream> BgzfStream::open(const File& file) {
  silence_htslib_logging();
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return TamsuError::read_errno(file.path(), errno);
  // Our own descriptor: htslib neither resolves the path nor reaches for remote files.
  BGZF* fp = bgzf_dopen(fd, "r");
  if (fp == nullptr) {
    const int saved = errno;
    ::close(fd);
    return TamsuError::read_errno(file.path(), saved != 0 ? saved : EIO);
  }
  return BgzfStream(fp, file.path());
}

BgzfStream::Compression BgzfStream::compression() const {
  switch (bgzf_compression(fp_.get())) {
    case 2: return Compression::bgzf;
    case 1: return Compression::gzip;
    default: return Compression::none;
  }
}

Status BgzfStream::start_threads(std::size_t threads) {
  const int workers = static_cast<int>(std::min(threads, kMaxBgzfThreads));
  if (bgzf_mt(fp_.get(), workers, 256) != 0) {
    return bgzf_error(path_, "BGZF worker threads could not be started");
  }
  return ok_status();
}

TamsuError BgzfStream::block_error() const {
  const unsigned code = fp_->errcode;
  if (code & BGZF_ERR_CRC) return bgzf_error(path_, "BGZF block checksum mismatch");
  if (code & BGZF_ERR_HEADER) return bgzf_error(path_, "invalid BGZF block header");
  if (code & BGZF_ERR_ZLIB) return bgzf_error(path_, "BGZF block data is corrupt");
  return bgzf_error(path_, "BGZF block is truncated or unreadable");
}

Status BgzfStream::read_next_block() {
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

Result<std::span<const char>> BgzfStream::fill_buf() {
  while (fp_->block_offset >= fp_->block_length && !eof_) TAMSU_TRY(read_next_block());
  if (eof_) return std::span<const char>();
  return std::span<const char>(block_data() + fp_->block_offset,
                               static_cast<std::size_t>(fp_->block_length - fp_->block_offset));
}

void BgzfStream::consume(std::size_t n) { fp_->block_offset += static_cast<int>(n); }

Status BgzfStream::seek_virtual(std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(INT64_MAX) ||
      bgzf_seek(fp_.get(), static_cast<int64_t>(position), SEEK_SET) < 0) {
    return bgzf_error(path_, "BGZF seek to an index chunk failed");
  }
  eof_ = false;
  TAMSU_TRY(read_next_block());
  const std::size_t offset = position & kBlockOffsetMask;
  if (offset > static_cast<std::size_t>(fp_->block_length)) {
    return bgzf_error(path_, "index chunk starts outside its BGZF block");
  }
  fp_->block_offset = static_cast<int>(offset);
  return ok_status();
}

std::uint64_t BgzfStream::block_address() const {
  return static_cast<std::uint64_t>(fp_->block_address);
}
std::size_t BgzfStream::block_offset() const {
  return static_cast<std::size_t>(fp_->block_offset);
}
std::size_t BgzfStream::block_length() const {
  return static_cast<std::size_t>(fp_->block_length);
}
const char* BgzfStream::block_data() const {
  return static_cast<const char*>(fp_->uncompressed_block);
}

// ---- index chunks ----

Status BgzfChunkStream::enter_next_chunk() {
  const BgzfChunk chunk = chunks_[next_chunk_++];
  TAMSU_TRY(stream_.seek_virtual(chunk.start));
  chunk_end_ = chunk.end;
  return ok_status();
}

Result<std::span<const char>> BgzfChunkStream::fill_buf() {
  while (true) {
    if (!chunk_end_) {
      if (next_chunk_ == chunks_.size()) return std::span<const char>();
      TAMSU_TRY(enter_next_chunk());
      continue;
    }
    const std::uint64_t end = *chunk_end_;
    if (stream_.block_offset() >= stream_.block_length()) {
      // The chunk goes on in a later block (or the file ends first).
      TAMSU_ASSIGN_OR_RETURN(const std::span<const char> rest, stream_.fill_buf());
      if (rest.empty()) {
        chunk_end_.reset();
        continue;
      }
    }
    const std::uint64_t here =
        (stream_.block_address() << kBlockOffsetBits) | stream_.block_offset();
    if (here >= end) {
      chunk_end_.reset();
      continue;
    }
    std::size_t stop = stream_.block_length();
    if ((end >> kBlockOffsetBits) == stream_.block_address()) {
      stop = std::min<std::size_t>(stop, end & kBlockOffsetMask);
    }
    return std::span<const char>(stream_.block_data() + stream_.block_offset(),
                                 stop - stream_.block_offset());
  }
}

}  // namespace tamsu::stream
