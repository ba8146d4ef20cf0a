// The text VCF block session: reads one text VCF in order and hands out blocks of at
// most N kept variants. The streaming reader drives it block by block; a whole read is
// one block as large as its window.
//
// Blocks of one session share the reader position, the decode buffers and the running
// counters; each block has its own window (start 0, length N, plus the whole read's
// window start on the first block) and its own growing outputs, so a block size of
// 2^62 reserves no more than a small one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/read/blocks.hpp"
#include "core/error.hpp"

namespace tamsu::vcf {

// What a block holds, by the request's kind, dosage source and layout.
enum class TextVcfBlockMode : std::uint8_t {
  dense_hardcall = 0,
  dense_dosage = 1,
  sparse_hardcall = 2,
  dense_haplotype = 3,
  sparse_haplotype = 4,
};

// Dosage blocks are dense genotype matrices only: "text VCF dosage blocks support dense
// genotype matrices only" (unsupported representation) otherwise.
Result<TextVcfBlockMode> text_vcf_block_mode(const BlockReadOptions& options);

struct SequentialTextVcfSession;

class TextVcfBlockSession {
 public:
  // A streaming session: plain or gzip text, or the index chunks of a region (never
  // threaded). A whole read's window start is skipped before the first block.
  static Result<TextVcfBlockSession> open(std::string_view path, BlockReadOptions options);
  // The same for a whole read, whose BGZF input may be decoded on `threads` workers.
  static Result<TextVcfBlockSession> open_with_threads(std::string_view path,
                                                       BlockReadOptions options,
                                                       std::optional<std::size_t> threads);

  TextVcfBlockSession(TextVcfBlockSession&&) noexcept;
  TextVcfBlockSession& operator=(TextVcfBlockSession&&) noexcept;
  ~TextVcfBlockSession();

  // Nothing once the records ran out, and after any error.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  TextVcfBlockMode mode() const;
  bool finished() const;

 private:
  explicit TextVcfBlockSession(std::unique_ptr<SequentialTextVcfSession> state);

  // The reader, buffers and counters live at a fixed address, so moving a session is
  // cheap and never touches the stream under it.
  std::unique_ptr<SequentialTextVcfSession> state_;
};

}  // namespace tamsu::vcf
