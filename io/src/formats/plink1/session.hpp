// Reads of a PLINK 1 fileset: the metadata read and the block session that both the
// whole reads (one block as large as the request) and the streaming reader drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/dense.hpp"
#include "core/sparse.hpp"
#include "io/formats/plink1/bed.hpp"
#include "io/formats/plink1/fam_bim.hpp"
#include "io/formats/plink1/members.hpp"
#include "io/hardcall/counts.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"
#include "io/stream/file.hpp"

namespace tamsu::plink1 {

class Plink1BlockSession {
 public:
  // A whole read's window start becomes the number of passing variants the first block
  // skips. The .bim is opened but never read when nothing asks for its records (a
  // windowed dense read returning no metadata, with at most a filter on genotype
  // statistics).
  static Result<Plink1BlockSession> open(const Plink1Members& members, BlockReadOptions options);

  // The block contract (io/read/session.hpp): dense or sparse by the request.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  // The walk's source of records: a .bed variant and its .bim record (when read).
  struct SourceVariant {
    std::uint64_t index = 0;
    std::optional<VariantRecord> record;
  };
  Result<std::optional<SourceVariant>> next_variant();
  filter::PartialDecision metadata_decision(const SourceVariant& variant) const;
  // Past the last .bed variant the .bim must end too.
  Status end_block();
  const SessionState& state() const { return state_; }
  SessionState& state() { return state_; }
  // The .bed's variants, known from its size: a whole read may be divided among threads.
  std::optional<std::uint64_t> known_record_count() const { return bed_variant_count_; }
  // Variants a block reserves up front: no more than the block or the rest of the .bed.
  std::uint64_t reservation(std::uint64_t block_size) const;

 private:
  struct DenseBlock;
  struct SparseBlock;

  Plink1BlockSession(File bed, BimRecordReader bim, Plink1Members paths, SessionState state)
      : bed_(std::move(bed)), bim_(std::move(bim)), paths_(std::move(paths)),
        state_(std::move(state)) {}

  Status finish_source_stream();
  Status load_packed(std::uint64_t index);
  Result<bool> passes_genotype_filter(const SourceVariant& variant);
  // The variants a block will hold when every variant passes (no filter).
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;

  File bed_;
  BimRecordReader bim_;
  Plink1Members paths_;
  SessionState state_;
  Plink1DecoderState decoder_;
  std::optional<SelectionMask> selection_mask_;  // with a keep list: for filter counting
  std::uint64_t sample_count_ = 0;
  std::uint64_t bytes_per_variant_ = 0;
  std::uint64_t bed_variant_count_ = 0;
  std::uint64_t next_index_ = 0;
  bool bim_records_needed_ = true;
  bool exhausted_ = false;  // every .bed variant visited and the .bim checked to end
};

Result<SourceMetadata> read_plink1_metadata(const Plink1Members& paths);

}  // namespace tamsu::plink1
