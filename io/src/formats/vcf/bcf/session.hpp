// Reads of a BCF file: the block session of the streaming reader, the whole reads (one
// block of a session opened for the read's window), and the metadata-only read.
//
// BCF files are read from the start, on the calling thread: no index is consulted (a
// region filter is decided record by record) and no thread count is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/read/window.hpp"
#include "core/sparse.hpp"
#include "io/formats/vcf/bcf/decode.hpp"
#include "io/formats/vcf/bcf/record.hpp"
#include "io/formats/vcf/bcf/source.hpp"

namespace tamsu::vcf {

// ---- the genotype stage of a candidate ----

enum class BcfCandidateAction : std::uint8_t { keep = 0, skip = 1, stop = 2 };

struct BcfCandidateDecision {
  BcfCandidateAction action = BcfCandidateAction::skip;
  // The statistics of a genotype decision, for the metadata row.
  std::optional<filter::VariantStats> stats;
};

struct BcfCandidateFlags {
  // The read needs the decoded values of every kept variant (hard-call and dosage
  // reads); haplotype reads decode hard calls only to decide.
  bool always_decode = false;
  // Decode FORMAT/DS instead of FORMAT/GT.
  bool ds = false;
  // Decide on full statistics (for the metadata row) rather than on counts.
  bool full_stats = false;
};

// Decodes what the flags ask for into `values` (one per selected sample, with the
// missing positions in `buffers.missing`), lets the filter decide when metadata could
// not, and applies the window. `label` ("GT" or "haplotype") names the internal errors.
Result<BcfCandidateDecision> process_bcf_candidate(
    std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
    const BcfSampleSelection& samples, const BcfCandidate& candidate,
    const filter::VariantFilter* filter, RetainedVariantState& window, ReadDiagnostics& counters,
    BcfCandidateFlags flags, std::string_view label, std::span<float> values,
    BcfDenseDecodeBuffers& buffers);

// ---- the session ----

// What a session produces, from the request's kind, dosage source and layout.
enum class BcfReadMode : std::uint8_t {
  dense_genotypes = 0,
  dense_dosages = 1,
  sparse_genotypes = 2,
  dense_haplotypes = 3,
  sparse_haplotypes = 4,
};

class BcfBlockSession {
 public:
  // A streaming session: a constant-false filter yields no block at all.
  static Result<BcfBlockSession> open(std::string_view path, BlockReadOptions options);
  // A whole read's session: the window's start is skipped before the first block, and
  // every record is read even under a constant-false filter (each counted and dropped
  // on metadata).
  static Result<BcfBlockSession> open_whole_read(std::string_view path, BlockReadOptions options);

  // The next block of at most `block_size` kept variants, or nothing once the file is
  // exhausted. A record that cannot be read ends the stream; a record that cannot be
  // decoded fails this call and the next call goes on after it.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  // The result of a read that kept nothing.
  Result<BlockOutput> empty_output() const;

  // Dense hard calls (ds false) or dosages (ds true); the session's mode must be one
  // of the two.
  Result<std::optional<DenseGenotypeMatrix>> next_dense_block(std::uint64_t block_size, bool ds);

  BcfReadMode mode() const { return mode_; }

 private:
  // A record kept for the block: its view (valid until the next read) and statistics.
  struct KeptRecord {
    BcfVariantView view;
    std::optional<filter::VariantStats> stats;
  };

  BcfBlockSession(BcfInput input, BlockReadOptions options, BcfReadMode mode)
      : input_(std::move(input)), options_(std::move(options)), mode_(mode) {}
  static Result<BcfBlockSession> open_with(std::string_view path, BlockReadOptions options,
                                           bool whole_read);

  Result<bool> read_next_record();
  // Reads until a record is kept for the block, the window is full or the file ends.
  Result<std::optional<KeptRecord>> next_kept(RetainedVariantState& window,
                                              BcfCandidateFlags flags, std::string_view label,
                                              std::span<float> values);
  RetainedVariantState block_window(std::uint64_t block_size);
  BcfSampleSelection samples() const;

  Result<std::optional<SparseGenotypeMatrix>> next_sparse_block(std::uint64_t block_size);
  Result<std::optional<DenseGenotypeMatrix>> next_dense_haplotype_block(std::uint64_t block_size);
  Result<std::optional<SparseGenotypeMatrix>> next_sparse_haplotype_block(std::uint64_t block_size);
  Result<std::optional<SampleMetadataBuffers>> block_samples() const;
  ReadDiagnostics block_diagnostics(std::uint64_t retained) const;
  // The block of what was kept (none when nothing was), with its tables and counters.
  Result<std::optional<DenseGenotypeMatrix>> finish_dense_block(VariantMajorOutput& values,
                                                                VariantMetadataSink sink) const;
  Result<std::optional<SparseGenotypeMatrix>> finish_sparse_block(std::uint64_t width,
                                                                  SparseIndices indptr,
                                                                  SparseIndices indices,
                                                                  SparseValues data,
                                                                  VariantMetadataSink sink) const;

  BcfInput input_;
  BlockReadOptions options_;
  BcfReadMode mode_ = BcfReadMode::dense_genotypes;
  // The rows of the sample axis: the selected samples, or their haplotype rows.
  std::vector<SampleRecord> rows_;
  ReadDiagnostics counters_;
  BcfDenseDecodeBuffers buffers_;
  std::vector<float> haplotype_values_;
  BcfMissingPositions haplotype_missing_;
  std::string joined_alts_;
  std::uint64_t pending_skip_ = 0;
  bool all_samples_ = true;
  bool finished_ = false;
};

// ---- whole reads ----

// A whole read of the representation the options ask for (kind, dosage source, layout),
// over the options' window. A thread count is refused: 0 with "vcf thread count must be
// greater than zero", any other with "threaded BCF reads are not supported by the vexil
// backend".
Result<BlockOutput> read_bcf_whole(std::string_view path, BlockReadOptions options,
                                   std::optional<std::size_t> threads = std::nullopt);

enum class BcfField : std::uint8_t { gt = 0, ds = 1 };

// The same, one function per representation (the options' kind, dosage and layout
// flags are set by the call).
Result<DenseGenotypeMatrix> read_bcf_dense_windowed_with_field(std::string_view path,
                                                               BlockReadOptions options,
                                                               BcfField field);
Result<SparseGenotypeMatrix> read_bcf_sparse_windowed(std::string_view path,
                                                      BlockReadOptions options);
Result<DenseGenotypeMatrix> read_bcf_haplotypes_dense_windowed(std::string_view path,
                                                               BlockReadOptions options);
Result<SparseGenotypeMatrix> read_bcf_haplotypes_sparse_windowed(std::string_view path,
                                                                 BlockReadOptions options);

// Every record's metadata row and the header's samples; phased (and haplotypes
// supported) when some record carries a phased GT.
Result<SourceMetadata> read_bcf_metadata(std::string_view path);

}  // namespace tamsu::vcf
