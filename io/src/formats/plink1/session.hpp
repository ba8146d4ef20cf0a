// Reads of a PLINK 1 fileset: the metadata read and the block session that both the
// whole reads (one block as large as the request) and the streaming reader drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/batch.hpp"
#include "io/hardcall/counts.hpp"
#include "io/formats/plink1/bed.hpp"
#include "io/formats/plink1/fam_bim.hpp"
#include "io/read/window.hpp"
#include "io/read/members.hpp"
#include "core/sparse.hpp"

namespace tamsu::plink1 {

class Plink1BlockSession {
 public:
  // Opens a session for the request; a whole read's window start becomes the number of
  // passing variants the first block skips.
  static Result<Plink1BlockSession> open(const Plink1Members& members, BlockReadOptions options);

  // `window_start` variants that pass the filter are skipped before the first block.
  // Without `bim_records_needed` the .bim is opened but never read.
  static Result<Plink1BlockSession> open_windowed(const Plink1Members& members,
                                                  BlockReadOptions options,
                                                  std::uint64_t window_start,
                                                  bool bim_records_needed);

  // The block contract: dense or sparse by the request.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  // The next block of at most `block_size` kept variants, or nullopt at the end.
  Result<std::optional<DenseGenotypeMatrix>> next_dense_block(std::uint64_t block_size);
  Result<std::optional<SparseGenotypeMatrix>> next_sparse_block(std::uint64_t block_size);

 private:
  struct SourceVariant {
    std::uint64_t index = 0;
    std::optional<VariantRecord> record;
  };
  struct Emitted {
    std::uint64_t index = 0;
    std::optional<VariantRecord> record;
    bool packed_loaded = false;  // the decoder holds this variant's calls already
  };

  Plink1BlockSession(File bed, BimRecordReader bim, Plink1Members paths, BlockReadOptions options)
      : bed_(std::move(bed)), bim_(std::move(bim)), paths_(std::move(paths)),
        options_(std::move(options)) {}

  Result<std::optional<SourceVariant>> next_source_variant();
  Status finish_source_stream();
  Status finish_source_if_done();
  Status load_packed(std::uint64_t index);
  filter::PartialDecision metadata_decision(const SourceVariant& variant) const;
  Result<bool> passes_genotype_filter(const SourceVariant& variant);
  // The next variant of the block to emit, applying the filter and the block's window.
  Result<std::optional<Emitted>> next_emitted(RetainedVariantState& window);
  Result<std::optional<SampleMetadataBuffers>> block_samples() const;
  ReadDiagnostics block_diagnostics(std::uint64_t retained) const;
  // The variants a block will hold when every variant passes (no filter).
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;

  File bed_;
  BimRecordReader bim_;
  Plink1Members paths_;
  BlockReadOptions options_;
  Plink1DecoderState decoder_;
  DenseSampleSelection selection_;
  std::optional<SelectionMask> selection_mask_;  // with a keep list: for filter counting
  std::optional<filter::GenotypeFilterPlan> plan_;
  std::uint64_t sample_count_ = 0;
  std::uint64_t bytes_per_variant_ = 0;
  std::uint64_t bed_variant_count_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t pending_skip_ = 0;
  ReadDiagnostics counters_;
  bool all_samples_ = true;
  bool bim_records_needed_ = true;
  bool exhausted_ = false;
};

Result<SourceMetadata> read_plink1_metadata(const Plink1Members& paths);

}  // namespace tamsu::plink1
