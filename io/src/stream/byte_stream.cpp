/*
 * Strips a stream failure down to its bare message text, and switches a held BGZF stream onto
 * index chunks, wrapping a whole-file BGZF stream in a chunk-restricted one when needed.
 */
#include "io/stream/byte_stream.hpp"

namespace tamsu::stream {

std::string input_failure_text(const TamsuError& error) {
  if (const auto* read = std::get_if<ReadErrorPayload>(&error.payload())) {
    return read->error.message();
  }
  if (const auto* invalid = std::get_if<InvalidSourcePayload>(&error.payload())) {
    return invalid->message;
  }
  return error.display();
}

Status ByteStream::restrict_to_chunks(std::vector<BgzfChunk> chunks) {
  if (auto* restricted = std::get_if<BgzfChunkStream>(&kind_)) {
    restricted->switch_chunks(std::move(chunks));
    return ok_status();
  }
  auto* whole = std::get_if<BgzfStream>(&kind_);
  if (whole == nullptr) return TamsuError::internal("index chunks need a BGZF reader");
  // Moved out first because emplace destroys the BgzfStream that `whole` points into.
  BgzfStream owned = std::move(*whole);
  kind_.emplace<BgzfChunkStream>(std::move(owned), std::move(chunks));
  return ok_status();
}

}  // namespace tamsu::stream
