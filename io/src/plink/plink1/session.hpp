// Reads of a PLINK 1 fileset: metadata, whole dense and sparse reads, and the block
// session that both the whole reads (one block as large as the request) and the
// streaming reader drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "blocks.hpp"
#include "dense.hpp"
#include "text_lines.hpp"
#include "hardcall/batch.hpp"
#include "hardcall/counts.hpp"
#include "plink/plink1/bed.hpp"
#include "plink/plink1/fam_bim.hpp"
#include "retention.hpp"
#include "sparse.hpp"

namespace tamsu {

struct Plink1Paths {
  std::string bed;
  std::string bim;
  std::string fam;
};

class Plink1BlockSession {
 public:
  // `window_start` variants that pass the filter are skipped before the first block.
  // Without `bim_records_needed` the .bim is opened but never read.
  static Result<Plink1BlockSession> open_windowed(const Plink1Paths& paths,
                                                  BlockReadOptions options,
                                                  std::uint64_t window_start,
                                                  bool bim_records_needed);

  // The next block of at most `block_size` kept variants, or nullopt at the end.
  Result<std::optional<DenseGenotypeMatrix>> next_dense_block(std::uint64_t block_size);
  Result<std::optional<SparseGenotypeMatrix>> next_sparse_block(std::uint64_t block_size);

  Result<DenseGenotypeMatrix> empty_dense_output() const;
  Result<SparseGenotypeMatrix> empty_sparse_output() const;

  bool sparse() const { return options_.sparse; }
  std::uint64_t bed_variant_count() const { return bed_variant_count_; }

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

  Plink1BlockSession(File bed, BimRecordReader bim, Plink1Paths paths, BlockReadOptions options)
      : bed_(std::move(bed)), bim_(std::move(bim)), paths_(std::move(paths)),
        options_(std::move(options)) {}

  Result<std::optional<SourceVariant>> next_source_variant();
  Status finish_source_stream();
  Status finish_source_if_done();
  Status load_packed(std::uint64_t index);
  // The next variant of the block to emit, applying the filter and the window rule.
  Result<std::optional<Emitted>> next_emitted(std::uint64_t skip, std::uint64_t quota,
                                              std::uint64_t& passed);
  Result<std::optional<SampleMetadataBuffers>> block_samples() const;
  ReadDiagnostics block_diagnostics(std::uint64_t retained) const;
  // Room for at most the variants still ahead in the .bed.
  std::uint64_t block_width(std::uint64_t block_size) const;

  File bed_;
  BimRecordReader bim_;
  Plink1Paths paths_;
  BlockReadOptions options_;
  Plink1DecoderState decoder_;
  HardcallBatch batch_;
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

Result<SourceMetadata> read_plink1_metadata(const Plink1Paths& paths);

struct Plink1ReadRequest {
  std::optional<std::vector<std::string>> samples;
  std::optional<filter::VariantFilter> filter;
  std::optional<VariantWindow> window;
  MissingDataPolicy missing = MissingDataPolicy::raise;
  bool return_samples = false;
  bool return_variants = false;
};

Result<DenseGenotypeMatrix> read_plink1_dense_windowed(const Plink1Paths& paths,
                                                       Plink1ReadRequest request);
Result<SparseGenotypeMatrix> read_plink1_sparse_windowed(const Plink1Paths& paths,
                                                         Plink1ReadRequest request);

}  // namespace tamsu
