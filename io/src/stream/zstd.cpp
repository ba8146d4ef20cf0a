#include "io/stream/zstd.hpp"

#include <system_error>

#include <zstd.h>
#include <zstd_errors.h>

namespace tamsu::stream {

namespace {

// zstd's error codes are positive; this one is ours.
constexpr int kZstdTruncated = -1;

class ZstdCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zstd"; }
  std::string message(int condition) const override {
    if (condition == kZstdTruncated) return "zstd stream ended inside a frame";
    return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(condition));
  }
};

std::error_code zstd_error(int condition) {
  static const ZstdCategory category;
  return std::error_code(condition, category);
}

}  // namespace

void ZstdStream::ContextFree::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

ZstdStream::ZstdStream(File file, std::size_t buffer_size)
    : BufferedFileStream(std::move(file), buffer_size),
      context_(ZSTD_createDCtx()),
      in_(std::make_unique_for_overwrite<std::uint8_t[]>(ZSTD_DStreamInSize())),
      in_size_(ZSTD_DStreamInSize()) {}

Result<ZstdStream> ZstdStream::open(std::string_view path, std::size_t buffer_size) {
  TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
  ZstdStream stream(std::move(file), buffer_size);
  if (stream.context_ == nullptr) {
    return TamsuError::read(path, std::make_error_code(std::errc::not_enough_memory));
  }
  return stream;
}

Result<std::span<const char>> ZstdStream::fill_buf() {
  if (buffer_.empty() && !eof_) TAMSU_TRY(decode_some());
  return buffer_.pending();
}

Status ZstdStream::decode_some() {
  const std::span<char> space = buffer_.space();
  std::size_t produced = 0;
  while (produced == 0) {
    if (in_pos_ == in_end_) {
      TAMSU_ASSIGN_OR_RETURN(in_end_, file_.read_some(std::span(in_.get(), in_size_)));
      in_pos_ = 0;
      if (in_end_ == 0) {
        // plink2 writes frames without a content size, so only the decoder knows
        // whether the last frame was complete. (It holds back a byte of a frame whose
        // output it has not flushed yet, so a frame still open here is cut.)
        if (frame_open_) return TamsuError::read(file_.path(), zstd_error(kZstdTruncated));
        eof_ = true;
        return ok_status();
      }
    }
    ZSTD_inBuffer input{in_.get(), in_end_, in_pos_};
    ZSTD_outBuffer output{space.data(), space.size(), 0};
    const std::size_t status = ZSTD_decompressStream(context_.get(), &output, &input);
    if (ZSTD_isError(status)) {
      const int code = static_cast<int>(ZSTD_getErrorCode(status));
      return TamsuError::read(file_.path(), zstd_error(code));
    }
    frame_open_ = status != 0;
    in_pos_ = input.pos;
    produced = output.pos;
  }
  buffer_.filled(produced);
  return ok_status();
}

}  // namespace tamsu::stream
