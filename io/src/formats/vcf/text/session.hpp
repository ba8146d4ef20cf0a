// The text VCF block session: reads one text VCF in order and hands out blocks of at
// most N kept variants. The streaming reader drives it block by block; a whole read is
// one block as large as its window.
//
// Blocks of one session share the reader position, the decode buffers and the running
// counters; each block has its own window and its own growing outputs (the blocks of
// io/formats/vcf/blocks.hpp, shared with BCF), so a block size of 2^62 reserves no more
// than a small one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "io/formats/vcf/members.hpp"
#include "io/read/blocks.hpp"

namespace tamsu::vcf {

struct TextVcfReadState;

class TextVcfBlockSession {
 public:
  // A session over plain or gzip text, or the index chunks of a region; a BGZF input is
  // inflated ahead on threads - 1 workers when the request gives threads. A whole read's
  // window start is skipped before the first block.
  static Result<TextVcfBlockSession> open(const VcfMembers& members, BlockReadOptions options);
  // The same for a whole read, whose BGZF input may be decoded on `threads` workers.
  static Result<TextVcfBlockSession> open_with_threads(std::string_view path,
                                                       BlockReadOptions options,
                                                       std::optional<std::size_t> threads);

  // A whole read: given threads, a dense read of every record without a filter shares
  // them between inflating the input and decoding records (read_whole_in_pipeline).
  static Result<TextVcfBlockSession> open_whole_read(const VcfMembers& members,
                                                     BlockReadOptions options);
  // The whole read with its records decoded on worker threads (io/read/pipeline.hpp);
  // nothing when the session was not opened for it.
  std::optional<Result<BlockOutput>> read_whole_in_pipeline();

  TextVcfBlockSession(TextVcfBlockSession&&) noexcept;
  TextVcfBlockSession& operator=(TextVcfBlockSession&&) noexcept;
  ~TextVcfBlockSession();

  // Nothing once the records ran out, and after any error.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  bool finished() const;

 private:
  explicit TextVcfBlockSession(std::unique_ptr<TextVcfReadState> state);

  // The reader, buffers and counters live at a fixed address, so moving a session is
  // cheap and never touches the stream under it.
  std::unique_ptr<TextVcfReadState> state_;
};

// A whole read of a text VCF whose BGZF input is decoded on `threads` worker threads
// (none without). With a thread count, 0, a BCF path and an uncompressed path are
// refused, in that order ("vcf thread count must be greater than zero", "threaded BCF
// reads are not supported by the vexil backend", "threaded reads are only supported for
// compressed VCF sources").
Result<BlockOutput> read_text_vcf_whole(std::string_view path, BlockReadOptions options,
                                        std::optional<std::size_t> threads);

}  // namespace tamsu::vcf
