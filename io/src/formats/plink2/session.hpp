// The PLINK 2 block session: walks the .pvar and the .pgen in step, applies the
// variant filter and the window, and assembles blocks of hard calls (dense or
// sparse), dosages, or haplotypes (hard calls or dosages). Whole reads are one block of
// a session, except where the hard-call reads have faster strategies (dense.hpp,
// sparse.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/hardcall/counts.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/source.hpp"
#include "io/read/members.hpp"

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
  static Result<Plink2BlockSession> open_impl(const Plink2Members& members,
                                              BlockReadOptions options,
                                              std::uint64_t pending_skip);

  Plink2BlockSession(Plink2BlockSession&&) noexcept = default;
  Plink2BlockSession& operator=(Plink2BlockSession&&) noexcept = default;

  // The block contract (block_session.hpp).
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

 private:
  class DenseHardcallBlock;
  class SparseHardcallBlock;
  class DosageBlock;
  class HaplotypeBlock;
  class HaplotypeDosageBlock;

  Plink2BlockSession(PgenRecordWalker pgen, PvarLockstep pvar, BlockReadOptions options)
      : pgen_(std::move(pgen)), pvar_(std::move(pvar)), options_(std::move(options)) {}

  // Walks the source for one block: `block` decides undecided variants and takes the
  // kept ones.
  template <class Block>
  Result<std::optional<BlockOutput>> run_block(std::uint64_t block_size, Block& block);

  std::span<const std::uint64_t> selected() const { return selection_.indices; }
  // The genotype decision on the main track just read.
  Result<bool> passes_hardcall_filter(const VariantRecord& record) const;
  ReadDiagnostics block_diagnostics(std::uint64_t retained) const;
  Result<std::optional<SampleMetadataBuffers>> block_samples() const;
  // Variants reserved for up front: no more than the block or the rest of the source.
  std::uint64_t reservation(std::uint64_t block_size) const;
  std::optional<VariantMetadataBuffers> block_variants(std::uint64_t block_size) const;
  // The variants a block will hold when every variant passes (no filter).
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;

  PgenRecordWalker pgen_;
  PvarLockstep pvar_;
  BlockReadOptions options_;
  DenseSampleSelection selection_;
  std::vector<SampleRecord> haplotype_rows_;  // haplotype reads: two rows per sample
  std::optional<Plink2HardcallFilter> hardcall_filter_;
  std::optional<PgenHaplotypeDecodeState> haplotypes_;
  std::vector<float> filter_values_;  // haplotype-dosage filters: per-sample dosages
  std::vector<std::uint64_t> filter_missing_;
  ReadDiagnostics counters_;
  std::uint64_t pending_skip_ = 0;
  bool finished_ = false;
};

// A whole read as one block of a session: its window's start is the pending skip, its
// length the block size; a read that keeps nothing gets the session's empty output.
Result<BlockOutput> read_plink2_windowed(const Plink2Members& members, BlockReadOptions options);

}  // namespace tamsu::plink2
