// Reads of a BGEN file: the block session that both the whole reads (one block as
// large as the request) and the streaming reader drive.
//
// Records are visited sequentially from the first variant block, as many as the header
// declares, or, when the filter has a concrete region and a .bgi index exists, only the
// index rows of that region, each checked to end where its row says. A whole read given
// its window's offsets starts at the first and must end exactly at the second. The filter
// is applied to every record visited, and the window counts the variants that pass it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/formats/bgen/dense.hpp"
#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/index.hpp"
#include "io/formats/bgen/members.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"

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

  // The block contract (io/read/session.hpp): dosage blocks (sample-major) or haplotype
  // blocks (variant-major, two rows per sample) by the request.
  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

  // The walk's source of records: the reader at a record's probability data, its
  // identifying data read into the session's record (or skipped, when nothing looks at it).
  Result<std::optional<BgenRecordPosition>> next_variant();
  filter::PartialDecision metadata_decision(const BgenRecordPosition& position) const;
  Status pass_over(const BgenRecordPosition& position);
  const SessionState& state() const { return state_; }
  SessionState& state() { return state_; }
  // The header's variant count, for a sequential walk over a file that can hold them:
  // a whole read may then be divided among threads.
  std::optional<std::uint64_t> known_record_count() const;
  // A read given window offsets must have ended where they say.
  Status end_block() const;
  // Variants a block reserves up front: never more than the header or the index rows
  // leave ahead.
  std::uint64_t reservation(std::uint64_t block_size) const;

 private:
  struct DosageBlock;
  struct HaplotypeBlock;

  BgenBlockSession(BgenReadSession file, SessionState state)
      : file_(std::move(file)), state_(std::move(state)) {}

  // The next record to visit, with the reader at its start; nullopt (and finished) once
  // the records run out.
  std::optional<BgenRecordPosition> next_record();
  // Records not yet visited: what the header or the index rows leave ahead.
  std::uint64_t records_ahead() const;
  // The fewest bytes a variant block of this file can take.
  std::uint64_t minimum_record_bytes() const;
  // The width of a block when it is known before reading: no filter, sequential walk.
  std::optional<std::uint64_t> exact_block_width(std::uint64_t block_size) const;
  // Dosage reads that look at no identifying data skip it.
  bool skips_identifying_data() const;
  Status read_payload(const BgenRecordPosition& position, BgenPayloadBuffers& payload);
  // Takes the window offsets of the request: the reader at their start, the window's
  // records (the window then has no skip) left to read.
  Status start_at_window_offsets();
  // An error in the identifying data of the record at a caller's start offset says so:
  // an offset off a record boundary reads as a damaged record.
  TamsuError at_window_offset(const TamsuError& error) const;
  // The filter a genotype decision needs (an internal error without one).
  Result<const filter::VariantFilter*> decision_filter() const;
  // The current record's row, when rows are wanted.
  Status push_record_row(std::optional<VariantMetadataBuffers>& rows) const;

  BgenReadSession file_;
  SessionState state_;
  // Sequential walk: records left of the header's count. Indexed: the rows and the next.
  std::uint32_t remaining_ = 0;
  std::optional<std::vector<BgenIndexRecord>> index_rows_;
  std::size_t next_row_ = 0;
  std::optional<WindowOffsets> window_offsets_;
  DosageDecodeBuffers dosage_buffers_;
  HaplotypeDecodeBuffers haplotype_buffers_;
  VariantRecord record_;  // reused by every record whose identifying data is read
};

}  // namespace tamsu::bgen
