/*
 * BgenBlockSession reads dense dosage or haplotype-dosage blocks from a BGEN file. open checks the
 * options, reads the samples and builds the selection, then either takes the rows of an index
 * region or positions the reader at the first variant block; window offsets then move the reader
 * straight to a window's first record. next_record walks records by index row or by the remaining
 * count, and next_variant reads or skips each record's identifying data. The DosageBlock and
 * HaplotypeBlock parts decide on, read and keep each payload through read_block. Records reached
 * by index row are checked after their payload to end where the row said.
 */
#include "io/formats/bgen/session.hpp"

#include <algorithm>
#include <utility>

#include "io/formats/bgen/filter.hpp"
#include "io/formats/bgen/haplotype.hpp"
#include "io/read/accumulate.hpp"

namespace tamsu::bgen {

Status BgenRecordPosition::validate_if_indexed(const BgenReadSession& session) const {
  // Records of a sequential walk carry no index row and are not checked.
  if (!indexed) return ok_status();
  return validate_index_record_consumed(session.reader, session.path, *indexed);
}

// ---- opening ----

Result<BgenBlockSession> BgenBlockSession::open(const BgenMembers& members,
                                                BlockReadOptions options) {
  if (options.sparse()) {
    return TamsuError::unsupported_representation("bgen block reads do not support sparse output");
  }
  if (!options.dosage()) {
    return TamsuError::unsupported_representation("bgen block reads support dosage values only");
  }
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession file, BgenReadSession::open_owned(members.bgen));
  TAMSU_ASSIGN_OR_RETURN(
      const std::vector<SampleRecord> samples,
      read_bgen_samples_inner(file.reader, file.path, members.sample, file.header));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(samples, options.samples, file.path));
  TAMSU_ASSIGN_OR_RETURN(
      std::optional<std::vector<BgenIndexRecord>> index_rows,
      indexed_region_records(BgenIndexedData::of(file), options.variant_filter()));
  // An indexed walk seeks to every row itself, so only a sequential walk is moved to the first
  // variant block here.
  if (!index_rows) file.seek_to_variants();

  const std::uint32_t variant_count = file.header.variant_count;
  // The offsets are copied out before options is moved into the session state.
  const std::optional<WindowOffsets> offsets = options.window_offsets;
  BgenBlockSession session(std::move(file), SessionState(std::move(options), std::move(selection)));
  // remaining_ counts the header's variants. It drives only the sequential walk; an indexed walk
  // counts its rows instead.
  session.remaining_ = variant_count;
  session.index_rows_ = std::move(index_rows);
  session.window_offsets_ = offsets;
  // This runs last because it reads the state, window_offsets_ and remaining_, all set just above.
  if (offsets) TAMSU_TRY(session.start_at_window_offsets());
  return session;
}

Status BgenBlockSession::start_at_window_offsets() {
  const BlockReadOptions& options = state_.options();
  if (!options.window) {
    return TamsuError::invalid_option("window_offsets need a variant_window");
  }
  if (options.variant_filter() != nullptr) {
    return TamsuError::invalid_option(
        "window_offsets need a read without a variant filter: the window then counts records");
  }
  const WindowOffsets offsets = *window_offsets_;
  const std::uint64_t first = file_.header.first_variant_offset();
  const std::uint64_t length = file_.reader.file_length();
  // end may equal the file length, so a window that reaches the last record is accepted. start
  // must not precede the first variant block.
  if (offsets.start < first || offsets.start > offsets.end || offsets.end > length) {
    return TamsuError::invalid_source(
        file_.path, "bgen window offsets " + std::to_string(offsets.start) + " to " +
                        std::to_string(offsets.end) +
                        " do not lie within its variant blocks (bytes " + std::to_string(first) +
                        " to " + std::to_string(length) + ")");
  }
  // The window's records are those from the offset on: none are skipped to reach it.
  const VariantWindow window = *options.window;
  // Example: with 1000 variants, a window starting at 900 with length 200 leaves remaining_ = 100.
  // A start at or past 1000 leaves 0, so the walk yields nothing.
  const std::uint64_t after_start = window.start >= remaining_ ? 0 : remaining_ - window.start;
  remaining_ = static_cast<std::uint32_t>(std::min(window.length, after_start));
  state_.skip_nothing();
  file_.reader.seek(offsets.start);
  return ok_status();
}

TamsuError BgenBlockSession::at_window_offset(const TamsuError& error) const {
  // The cause without the path the new error names again.
  const auto* invalid = std::get_if<InvalidSourcePayload>(&error.payload());
  // This is used for errors met while reading the window's first record, where wrong offsets show
  // up first.
  const std::string cause =
      invalid != nullptr && invalid->path == file_.path ? invalid->message : error.display();
  return TamsuError::invalid_source(
      file_.path, "bgen read from window offset " + std::to_string(window_offsets_->start) +
                      " failed (are the offsets those of its records?): " + cause);
}

Status BgenBlockSession::end_block() const {
  // The position is compared with the end offset only once the window's last record has been read.
  if (!window_offsets_ || remaining_ != 0) return ok_status();
  const std::uint64_t at = file_.reader.position();
  if (at == window_offsets_->end) return ok_status();
  return TamsuError::invalid_source(
      file_.path, "bgen window offsets do not match its records: the window's records from byte " +
                      std::to_string(window_offsets_->start) + " end at byte " +
                      std::to_string(at) + ", not at " + std::to_string(window_offsets_->end));
}

// ---- the walk ----

std::optional<BgenRecordPosition> BgenBlockSession::next_record() {
  // Without index rows the walk counts down remaining_ and reads wherever the reader stands. With
  // index rows it seeks to each row's offset in turn. Either way, state_.finish() marks the end.
  if (!index_rows_) {
    if (remaining_ == 0) {
      state_.finish();
      return std::nullopt;
    }
    --remaining_;
    return BgenRecordPosition{};
  }
  if (next_row_ == index_rows_->size()) {
    state_.finish();
    return std::nullopt;
  }
  const BgenIndexRecord row = (*index_rows_)[next_row_++];
  file_.reader.seek(row.offset);
  return BgenRecordPosition{row};
}

bool BgenBlockSession::skips_identifying_data() const {
  // When nothing uses the identifying data (no haplotype read, no filter, no returned samples and
  // no returned variants), it is skipped and record_ is not updated for that record.
  return !state_.options().haplotype() && state_.filter() == nullptr &&
         !state_.options().return_samples && !state_.return_variants();
}

Result<std::optional<BgenRecordPosition>> BgenBlockSession::next_variant() {
  std::optional<BgenRecordPosition> position = next_record();
  if (!position) return position;
  // This is taken before the read, which moves the position past the identifying data.
  const bool at_window_offset_start =
      window_offsets_ && file_.reader.position() == window_offsets_->start;
  const Status read =
      skips_identifying_data()
          ? skip_layout2_variant_identifying_data(file_.reader, file_.path)
          : read_layout2_variant_identifying_data_into(file_.reader, file_.path, record_);
  if (!read.ok()) return at_window_offset_start ? at_window_offset(read.error()) : read.error();
  return position;
}

filter::PartialDecision BgenBlockSession::metadata_decision(const BgenRecordPosition&) const {
  const filter::VariantFilter* filter = state_.filter();
  // Without a filter every record is kept.
  return filter != nullptr ? filter->partial_decision(record_) : filter::PartialDecision::keep;
}

Status BgenBlockSession::pass_over(const BgenRecordPosition& position) {
  // A skipped payload still moves the reader to the record's end, which is the position the index
  // check compares.
  TAMSU_TRY(skip_layout2_probability_payload_raw(file_.reader, file_.path,
                                                 file_.header.compression));
  return position.validate_if_indexed(file_);
}

Status BgenBlockSession::read_payload(const BgenRecordPosition& position,
                                      BgenPayloadBuffers& payload) {
  TAMSU_TRY(read_layout2_probability_payload_into(file_.reader, file_.path,
                                                  file_.header.compression,
                                                  file_.header.sample_count, payload));
  return position.validate_if_indexed(file_);
}

Result<const filter::VariantFilter*> BgenBlockSession::decision_filter() const {
  const filter::VariantFilter* filter = state_.filter();
  if (filter == nullptr) return TamsuError::internal("genotype decision requires a variant filter");
  return filter;
}

Status BgenBlockSession::push_record_row(std::optional<VariantMetadataBuffers>& rows) const {
  if (!rows) return ok_status();
  return rows->push_record(record_);
}

std::uint64_t BgenBlockSession::records_ahead() const {
  // For an indexed walk this is the number of rows not yet visited; otherwise it is the remaining
  // header count.
  return index_rows_ ? index_rows_->size() - next_row_ : remaining_;
}

std::optional<std::uint64_t> BgenBlockSession::known_record_count() const {
  // The count is known only for a sequential walk without window offsets, and only when the rest
  // of the file can hold that many records at minimum size. Example: 1000 records of at least 40
  // bytes need 40 000 bytes left.
  if (index_rows_ || window_offsets_) return std::nullopt;
  if (remaining_ > file_.reader.remaining() / minimum_record_bytes()) return std::nullopt;
  return remaining_;
}

std::uint64_t BgenBlockSession::minimum_record_bytes() const {
  // Example: 500 samples in an uncompressed file give kMinimumLayout2VariantBytes + 510.
  const BgenHeader& header = file_.header;
  // Stored blocks hold at least their header; compressed ones at least their length D.
  const std::uint64_t block = header.compression == kCompressionNone
                                  ? std::uint64_t{header.sample_count} + 10
                                  : 4;
  return kMinimumLayout2VariantBytes + block;
}

std::optional<std::uint64_t> BgenBlockSession::exact_block_width(std::uint64_t block_size) const {
  // Example: 100 records ahead, 30 pending skips and a block of 50 give width 50, which is offered
  // only if the file can still hold at least 80 records. The check is written as width > fit -
  // skip, after skip > fit, so it cannot overflow.
  if (state_.filter() != nullptr || index_rows_) return std::nullopt;
  const std::uint64_t ahead = records_ahead();
  const std::uint64_t skip = std::min(ahead, state_.pending_skip());
  const std::uint64_t width = std::min(block_size, ahead - skip);
  // A header may declare more variants than the file holds. The final buffer is sized
  // up front only when the rest of the file can hold the records it covers; otherwise
  // the block grows with what is read, and the read ends at the end of the file.
  const std::uint64_t fit = file_.reader.remaining() / minimum_record_bytes();
  if (skip > fit || width > fit - skip) return std::nullopt;
  return width;
}

std::uint64_t BgenBlockSession::reservation(std::uint64_t block_size) const {
  return bounded_variant_reservation(block_size, records_ahead());
}

// ---- blocks ----

// Dosages, sample-major: blocks kept undecoded are batched when the width is known
// (dense.hpp); a genotype decision decodes once and its values are kept as they are.
struct BgenBlockSession::DosageBlock : BlockParts<BgenBlockSession, BgenDosageBlockOutput> {
  static Result<DosageBlock> open(BgenBlockSession& session, std::uint64_t block_size) {
    // The exact width, when known, lets the output size its final buffer up front.
    TAMSU_ASSIGN_OR_RETURN(
        BgenDosageBlockOutput output,
        BgenDosageBlockOutput::open(session.file_.path, session.file_.header.sample_count,
                                    session.state_.selected(),
                                    session.exact_block_width(block_size),
                                    session.state_.missing(), session.state_.dtype()));
    return DosageBlock{{session, std::move(output), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const BgenRecordPosition& position) {
    // The payload is decoded once here. keep with decoded set pushes these values instead of
    // reading the payload again.
    DosageDecodeBuffers& buffers = session.dosage_buffers_;
    TAMSU_ASSIGN_OR_RETURN(const filter::VariantFilter* filter, session.decision_filter());
    TAMSU_TRY(session.read_payload(position, buffers.payload));
    return decode_and_evaluate_dosage_filter(session.file_.path, session.file_.header.sample_count,
                                             session.state_.selected(), buffers, *filter,
                                             session.record_);
  }
  Status keep(const BgenRecordPosition& position, bool decoded) {
    DosageDecodeBuffers& buffers = session.dosage_buffers_;
    if (decoded) {
      TAMSU_TRY(values.push_decoded(buffers));
    } else {
      // Without a decision, the payload is read only now, for a record that is kept.
      TAMSU_TRY(session.read_payload(position, buffers.payload));
      TAMSU_TRY(values.push_undecoded(buffers));
    }
    return session.push_record_row(variants);
  }
  // Batched blocks come before the record that stopped the walk, so their errors win.
  Status settle() { return values.flush(session.dosage_buffers_); }
};

// Haplotype dosages, variant-major, two rows per sample.
struct BgenBlockSession::HaplotypeBlock : BlockParts<BgenBlockSession, VariantMajorOutput> {
  static Result<HaplotypeBlock> open(BgenBlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(
        VariantMajorOutput output,
        open_variant_major(session.state_,
                           dense_block_reservation(block_size, session.state_.row_count())));
    return HaplotypeBlock{{session, std::move(output), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const BgenRecordPosition& position) {
    // As in the dosage block, the payload is read and decoded once for the filter, and keep reuses
    // it.
    HaplotypeDecodeBuffers& buffers = session.haplotype_buffers_;
    TAMSU_ASSIGN_OR_RETURN(const filter::VariantFilter* filter, session.decision_filter());
    TAMSU_TRY(session.read_payload(position, buffers.payload));
    return decode_and_evaluate_haplotype_filter(session.file_.path,
                                                session.file_.header.sample_count,
                                                session.state_.selected(), buffers, *filter,
                                                session.record_);
  }
  Status keep(const BgenRecordPosition& position, bool decoded) {
    HaplotypeDecodeBuffers& buffers = session.haplotype_buffers_;
    if (decoded) {
      TAMSU_TRY(push_decoded_haplotypes(buffers, values));
    } else {
      TAMSU_TRY(session.read_payload(position, buffers.payload));
      TAMSU_TRY(write_haplotype_variant(session.file_.path, session.file_.header.sample_count,
                                        session.state_.selected(), buffers, values));
    }
    return session.push_record_row(variants);
  }
};

// ---- the block contract ----

Result<std::optional<BlockOutput>> BgenBlockSession::next_block(std::uint64_t block_size) {
  // Only the two dense kinds have block parts; any other kind is an error.
  switch (state_.kind()) {
    case ReadKind::dense_dosage: return read_block<DosageBlock>(*this, state_, block_size);
    case ReadKind::dense_haplotype_dosage:
      return read_block<HaplotypeBlock>(*this, state_, block_size);
    default: break;
  }
  return session_kind_error("bgen", state_.kind());
}

Result<BlockOutput> BgenBlockSession::empty_output() const {
  // The empty output uses the same layout as the blocks: variant-major for haplotypes and
  // sample-major for dosages.
  return state_.empty_output(state_.options().haplotype() ? DenseLayout::variant_major
                                                          : DenseLayout::sample_major);
}

}  // namespace tamsu::bgen
