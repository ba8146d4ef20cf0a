// Reads of a BGEN file: the block session that both the whole reads (one block as
// large as the request) and the streaming reader drive.
//
// Records are visited sequentially from the first variant block, as many as the header
// declares, or, when the filter has a concrete region and a .bgi index exists, only the
// index rows of that region, each checked to end where its row says. The filter is
// applied to every record visited, and the window counts the variants that pass it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/index.hpp"
#include "io/read/blocks.hpp"
#include "io/formats/bgen/dense.hpp"
#include "io/read/members.hpp"

namespace tamsu::bgen {

// Where the record being read came from: the index row it must fill exactly, or the
// sequential walk.
struct BgenRecordPosition {
  std::optional<BgenIndexRecord> indexed;

  // Checks that an indexed record ended at its row's offset + size.
  Status validate_if_indexed(const BgenReadSession& session) const;
};

class BgenBlockSession {
 public:
  // Opens a session for the request; a whole read's window start becomes the number of
  // passing variants the first block skips.
  static Result<BgenBlockSession> open(const BgenMembers& members, BlockReadOptions options);
  static Result<BgenBlockSession> open_windowed(std::string_view bgen_path,
                                                const std::optional<std::string>& sample_path,
                                                BlockReadOptions options,
                                                std::uint64_t pending_skip);

  // The block contract: dosage blocks (sample-major) or haplotype blocks (variant-major,
  // two rows per sample) by the request.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  Result<std::optional<DenseGenotypeMatrix>> next_dosage_block(std::uint64_t block_size);
  Result<std::optional<DenseGenotypeMatrix>> next_haplotype_block(std::uint64_t block_size);

 private:
  BgenBlockSession(BgenReadSession file, BlockReadOptions options)
      : file_(std::move(file)), options_(std::move(options)) {}

  // The next record to visit, with the reader at its start; nullopt (and finished) once
  // the records run out.
  std::optional<BgenRecordPosition> next_record();
  // Records not yet visited: what the header or the index rows leave ahead.
  std::uint64_t records_ahead() const;
  // The fewest bytes a variant block of this file can take.
  std::uint64_t minimum_record_bytes() const;
  // The width of a block when it is known before reading: no filter, sequential walk.
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;
  std::optional<VariantMetadataBuffers> block_variant_buffers(std::uint64_t block_size) const;
  bool metadata_free() const;

  // Visits records until the block's window is full or the records run out, handing
  // the kept ones to `sink` (dense.cpp and haplotype.cpp hold the two kinds).
  template <class Sink>
  Status visit_block_records(std::uint64_t block_size, Sink& sink,
                             std::optional<VariantMetadataBuffers>& variants);
  Status skip_payload(const BgenRecordPosition& position);
  Status read_payload(const BgenRecordPosition& position, BgenPayloadBuffers& payload);

  Result<DenseGenotypeMatrix> finish_block(std::uint64_t rows, std::uint64_t kept,
                                           DenseValues values, DenseLayout layout,
                                           std::optional<VariantMetadataBuffers> variants) const;

  BgenReadSession file_;
  BlockReadOptions options_;
  DenseSampleSelection selection_;
  std::vector<SampleRecord> haplotype_rows_;  // haplotype reads: two rows per sample
  // Sequential walk: records left of the header's count. Indexed: the rows and the next.
  std::uint32_t remaining_ = 0;
  std::optional<std::vector<BgenIndexRecord>> index_rows_;
  std::size_t next_row_ = 0;
  std::optional<DosageDecodeBuffers> dosage_buffers_;
  std::optional<HaplotypeDecodeBuffers> haplotype_buffers_;
  VariantRecord record_;  // reused by every record whose identifying data is read
  ReadDiagnostics counters_;
  std::uint64_t pending_skip_ = 0;
  bool finished_ = false;
};

}  // namespace tamsu::bgen
