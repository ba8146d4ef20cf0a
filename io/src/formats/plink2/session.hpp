// The PLINK 2 block session: walks the .pvar and the .pgen in step, applies the
// variant filter and the window, and assembles blocks of hard calls (dense or
// sparse), dosages, or haplotypes (hard calls or dosages). Whole reads are one block of
// a session, except where the hard-call reads have faster strategies (whole_read.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/formats/plink2/members.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/source.hpp"
#include "io/hardcall/counts.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"

namespace tamsu::plink2 {

// The genotype decision on a variant's hard calls over the selection: every sample, or
// the keep list as a mask. It holds nothing of its owner's, so both may move.
class Plink2HardcallFilter {
 public:
  static Result<Plink2HardcallFilter> make(const DenseSampleSelection& selection,
                                           std::uint64_t sample_count, bool all_samples);
  // `record` may be null when the filter looks at genotype statistics only.
  Result<bool> passes(const filter::VariantFilter& filter, const PackedHardcalls& calls,
                      std::span<const std::uint64_t> selected, const VariantRecord* record) const;

 private:
  std::optional<SelectionMask> mask_;
};

class Plink2BlockSession {
 public:
  // A whole read's window start becomes the pending skip of the first block.
  static Result<Plink2BlockSession> open(const Plink2Members& members, BlockReadOptions options);

  Plink2BlockSession(Plink2BlockSession&&) noexcept = default;
  Plink2BlockSession& operator=(Plink2BlockSession&&) noexcept = default;

  // The block contract (io/read/session.hpp).
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  // The walk's source of records.
  Result<std::optional<Plink2SourceVariant>> next_variant() { return pvar_.next_source_variant(); }
  filter::PartialDecision metadata_decision(const Plink2SourceVariant& variant) const;
  Status end_block() { return pvar_.finish_source_if_at_pgen_end(); }
  const SessionState& state() const { return state_; }
  SessionState& state() { return state_; }
  // The header's variant count: a whole read may be divided among threads.
  std::optional<std::uint64_t> known_record_count() const { return pvar_.variant_count(); }
  // Variants a block reserves up front: no more than the block or the rest of the source.
  std::uint64_t reservation(std::uint64_t block_size) const;

 private:
  struct DenseHardcallBlock;
  struct SparseHardcallBlock;
  struct DosageBlock;
  class HaplotypeBlock;
  struct HaplotypeDosageBlock;

  Plink2BlockSession(PgenRecordWalker pgen, PvarLockstep pvar, SessionState state)
      : pgen_(std::move(pgen)), pvar_(std::move(pvar)), state_(std::move(state)) {}

  std::span<const std::uint64_t> selected() const { return state_.selected(); }
  // The genotype decision on the main track just read.
  Result<bool> passes_hardcall_filter(const VariantRecord& record) const;
  // The variants a block will hold when every variant passes (no filter), and the room
  // reserved for them (none when unknown).
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;
  std::uint64_t exact_reservation(std::uint64_t block_size) const;

  PgenRecordWalker pgen_;
  PvarLockstep pvar_;
  SessionState state_;
  std::optional<Plink2HardcallFilter> hardcall_filter_;
  std::optional<PgenHaplotypeDecodeState> haplotypes_;
  std::vector<float> filter_values_;  // haplotype-dosage filters: per-sample dosages
  std::vector<std::uint64_t> filter_missing_;
};

}  // namespace tamsu::plink2
