// Reads of a BCF file: the block session of the streaming reader and of the whole reads
// (one block as large as the read's window), and the metadata-only read.
//
// BCF files are read from the start, on the calling thread: no index is consulted (a
// region filter is decided record by record).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/formats/vcf/bcf/decode.hpp"
#include "io/formats/vcf/bcf/record.hpp"
#include "io/formats/vcf/bcf/source.hpp"
#include "io/formats/vcf/members.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"

namespace tamsu::vcf {

class BcfBlockSession {
 public:
  // A streaming session: a constant-false filter yields no block at all.
  static Result<BcfBlockSession> open(const BcfMembers& members, BlockReadOptions options);
  // A whole read's session: the window's start is skipped before the first block, and
  // every record is read even under a constant-false filter (each counted and dropped
  // on metadata).
  static Result<BcfBlockSession> open_whole_read(const BcfMembers& members,
                                                 BlockReadOptions options);

  // The whole read with its records decoded on worker threads (vcf/pipelined_read.hpp);
  // nothing when the session was not opened for it.
  std::optional<Result<BlockOutput>> read_whole_in_pipeline();

  // The next block of at most `block_size` kept variants, or nothing once the file is
  // exhausted. A record that cannot be read ends the stream; a record that cannot be
  // decoded fails this call and the next call goes on after it.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  // The result of a read that kept nothing.
  Result<BlockOutput> empty_output() const;

  // ---- the walk's source of records (io/read/session.hpp) ----
  Result<std::optional<BcfVariantView>> next_variant();
  filter::PartialDecision metadata_decision(const BcfVariantView& view) const {
    return vcf_metadata_decision(state_.filter(), view);
  }
  Status admit(const BcfVariantView& view) const {
    return check_biallelic_view(input_.reader.path(), view);
  }

  // ---- the current record's decoders (io/formats/vcf/blocks.hpp) ----
  SessionState& state() { return state_; }
  const SessionState& state() const { return state_; }
  // A BCF file does not say how many records it holds.
  std::uint64_t reservation(std::uint64_t block_size) const {
    return bounded_variant_reservation(block_size, std::nullopt);
  }
  Status decode_calls(std::span<float> out, GtDecodeMode mode);
  std::span<const std::uint64_t> calls_missing() const { return buffers_.missing.positions(); }
  const std::optional<HardcallCounts>& call_counts() const { return buffers_.counts; }
  const std::optional<filter::VariantStats>& call_stats() const { return buffers_.stats; }
  std::span<float> calls_scratch() { return buffers_.values; }
  Status decode_dosages(std::span<float> out);
  std::span<const std::uint64_t> dosages_missing() const { return buffers_.missing.positions(); }
  Status decode_haplotypes(std::span<float> out);
  std::span<const std::uint64_t> haplotypes_missing() const {
    return haplotype_missing_.positions();
  }
  Result<bool> push_sparse_haplotypes(SparseColumnsOutput& columns);

 private:
  BcfBlockSession(BcfInput input, SessionState state)
      : input_(std::move(input)), state_(std::move(state)) {}
  // `inflating`: threads that inflate BGZF blocks ahead.
  static Result<BcfBlockSession> open_with(std::string_view path, BlockReadOptions options,
                                           bool whole_read, std::size_t inflating);

  BcfSampleSelection samples() const;

  BcfInput input_;
  SessionState state_;
  BcfDenseDecodeBuffers buffers_;
  BcfDenseDecodeBuffers fallback_calls_;
  std::vector<float> haplotype_values_;
  BcfMissingPositions haplotype_missing_;
  std::string joined_alts_;
  bool all_samples_ = true;
  std::uint32_t pipeline_workers_ = 0;  // threads that decode a whole read's records
};

// Every record's metadata row and the header's samples; phased (and haplotypes
// supported) when some record carries a phased GT.
Result<SourceMetadata> read_bcf_metadata(std::string_view path);

}  // namespace tamsu::vcf
