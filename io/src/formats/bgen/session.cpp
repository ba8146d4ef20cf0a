#include "io/formats/bgen/session.hpp"

#include <algorithm>
#include <utility>

#include "io/formats/bgen/filter.hpp"
#include "io/formats/bgen/haplotype.hpp"
#include "io/read/session.hpp"
#include "io/read/window.hpp"

namespace tamsu::bgen {

namespace {

bool is_constant_false(const filter::VariantFilter& filter) {
  return std::holds_alternative<filter::ConstFalse>(filter.root().node);
}

// The kept records of a dosage block: written undecoded (batched when the width is
// known) or from the values a genotype decision decoded.
struct DosageSink {
  static constexpr bool kMetadataFreePath = true;

  std::string_view path;
  std::uint32_t header_sample_count;
  std::span<const std::uint64_t> selected;
  const filter::VariantFilter* filter;
  DosageDecodeBuffers& buffers;
  BgenDosageBlockOutput& output;

  BgenPayloadBuffers& payload() { return buffers.payload; }
  Status keep_undecoded() { return output.push_undecoded(buffers); }
  Result<bool> decide(const VariantRecord& record) {
    return decode_and_evaluate_dosage_filter(path, header_sample_count, selected, buffers,
                                             *filter, record);
  }
  Status keep_decoded() { return output.push_decoded(buffers); }
};

// The kept records of a haplotype block. Every record's identifying data is read.
struct HaplotypeSink {
  static constexpr bool kMetadataFreePath = false;

  std::string_view path;
  std::uint32_t header_sample_count;
  std::span<const std::uint64_t> selected;
  const filter::VariantFilter* filter;
  HaplotypeDecodeBuffers& buffers;
  VariantMajorOutput& output;

  BgenPayloadBuffers& payload() { return buffers.payload; }
  Status keep_undecoded() {
    return write_haplotype_variant(path, header_sample_count, selected, buffers, output);
  }
  Result<bool> decide(const VariantRecord& record) {
    return decode_and_evaluate_haplotype_filter(path, header_sample_count, selected, buffers,
                                                *filter, record);
  }
  Status keep_decoded() { return push_decoded_haplotypes(buffers, output); }
};

}  // namespace

Status BgenRecordPosition::validate_if_indexed(const BgenReadSession& session) const {
  if (!indexed) return ok_status();
  return validate_index_record_consumed(session.reader, session.path, *indexed);
}

Result<BgenBlockSession> BgenBlockSession::open(const BgenMembers& members,
                                                BlockReadOptions options) {
  const std::uint64_t window_start = options.window ? options.window->start : 0;
  return open_windowed(members.bgen, members.sample, std::move(options), window_start);
}

Result<BgenBlockSession> BgenBlockSession::open_windowed(
    std::string_view bgen_path, const std::optional<std::string>& sample_path,
    BlockReadOptions options, std::uint64_t pending_skip) {
  if (options.sparse) {
    return TamsuError::unsupported_representation("bgen block reads do not support sparse output");
  }
  if (!options.dosage) {
    return TamsuError::unsupported_representation("bgen block reads support dosage values only");
  }
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession file, BgenReadSession::open_owned(bgen_path));
  TAMSU_ASSIGN_OR_RETURN(
      const std::vector<SampleRecord> samples,
      read_bgen_samples_inner(file.reader, file.path, sample_path, file.header));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(samples, options.samples, file.path));
  TAMSU_ASSIGN_OR_RETURN(
      std::optional<std::vector<BgenIndexRecord>> index_rows,
      indexed_region_records(file.path, options.filter ? &*options.filter : nullptr));
  if (!index_rows) file.seek_to_variants();

  BgenBlockSession session(std::move(file), std::move(options));
  session.selection_ = std::move(selection);
  session.remaining_ = session.file_.header.variant_count;
  session.index_rows_ = std::move(index_rows);
  if (session.options_.haplotype) {
    session.haplotype_buffers_.emplace();
    session.haplotype_rows_ = expand_selected_samples_to_haplotypes(session.selection_);
  } else {
    session.dosage_buffers_.emplace();
  }
  session.finished_ = session.options_.filter && is_constant_false(*session.options_.filter);
  session.counters_ = session.selection_.diagnostics;
  session.pending_skip_ = pending_skip;
  return session;
}

std::optional<BgenRecordPosition> BgenBlockSession::next_record() {
  if (!index_rows_) {
    if (remaining_ == 0) {
      finished_ = true;
      return std::nullopt;
    }
    --remaining_;
    return BgenRecordPosition{};
  }
  if (next_row_ == index_rows_->size()) {
    finished_ = true;
    return std::nullopt;
  }
  const BgenIndexRecord row = (*index_rows_)[next_row_++];
  file_.reader.seek(row.offset);
  return BgenRecordPosition{row};
}

std::uint64_t BgenBlockSession::records_ahead() const {
  return index_rows_ ? index_rows_->size() - next_row_ : remaining_;
}

std::uint64_t BgenBlockSession::minimum_record_bytes() const {
  const BgenHeader& header = file_.header;
  // Stored blocks hold at least their header; compressed ones at least their length D.
  const std::uint64_t block = header.compression == kCompressionNone
                                  ? std::uint64_t{header.sample_count} + 10
                                  : 4;
  return kMinimumLayout2VariantBytes + block;
}

std::optional<std::uint64_t> BgenBlockSession::exact_block_width(std::uint64_t block_size) const {
  if (options_.filter || index_rows_) return std::nullopt;
  const std::uint64_t ahead = records_ahead();
  const std::uint64_t skip = std::min(ahead, pending_skip_);
  const std::uint64_t width = std::min(block_size, ahead - skip);
  // A header may declare more variants than the file holds. The final buffer is sized
  // up front only when the rest of the file can hold the records it covers; otherwise
  // the block grows with what is read, and the read ends at the end of the file.
  const std::uint64_t fit = file_.reader.remaining() / minimum_record_bytes();
  if (skip > fit || width > fit - skip) return std::nullopt;
  return width;
}

std::optional<VariantMetadataBuffers> BgenBlockSession::block_variant_buffers(
    std::uint64_t block_size) const {
  if (!options_.return_variants) return std::nullopt;
  // Never more rows than the header or the index rows leave ahead.
  return VariantMetadataBuffers::with_capacity(
      bounded_variant_reservation(block_size, records_ahead()));
}

bool BgenBlockSession::metadata_free() const {
  return !options_.filter && !options_.return_samples && !options_.return_variants;
}

Status BgenBlockSession::skip_payload(const BgenRecordPosition& position) {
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

template <class Sink>
Status BgenBlockSession::visit_block_records(std::uint64_t block_size, Sink& sink,
                                             std::optional<VariantMetadataBuffers>& variants) {
  RetainedVariantState window(VariantWindow{std::exchange(pending_skip_, 0), block_size});
  const bool skip_identifying_data = Sink::kMetadataFreePath && metadata_free();
  while (!window.window_full()) {
    const std::optional<BgenRecordPosition> position = next_record();
    if (!position) break;
    filter::PartialDecision decision = filter::PartialDecision::keep;
    if (skip_identifying_data) {
      TAMSU_TRY(skip_layout2_variant_identifying_data(file_.reader, file_.path));
    } else {
      TAMSU_TRY(read_layout2_variant_identifying_data_into(file_.reader, file_.path, record_));
      if (options_.filter) decision = options_.filter->partial_decision(record_);
    }
    switch (window.metadata_decision(decision, counters_)) {
      case MetadataRetention::skip:
        TAMSU_TRY(skip_payload(*position));
        continue;
      case MetadataRetention::stop:
        return skip_payload(*position);
      case MetadataRetention::decode_and_keep:
        TAMSU_TRY(read_payload(*position, sink.payload()));
        TAMSU_TRY(sink.keep_undecoded());
        if (variants) TAMSU_TRY(variants->push_record(record_));
        continue;
      case MetadataRetention::decode_and_decide: break;
    }
    if (!options_.filter) return TamsuError::internal("genotype decision requires a variant filter");
    TAMSU_TRY(read_payload(*position, sink.payload()));
    TAMSU_ASSIGN_OR_RETURN(const bool passed, sink.decide(record_));
    switch (window.genotype_decision(passed, counters_)) {
      case GenotypeRetention::skip: continue;
      case GenotypeRetention::stop: return ok_status();
      case GenotypeRetention::keep:
        TAMSU_TRY(sink.keep_decoded());
        if (variants) TAMSU_TRY(variants->push_record(record_));
        continue;
    }
  }
  return ok_status();
}

Result<DenseGenotypeMatrix> BgenBlockSession::finish_block(
    std::uint64_t rows, std::uint64_t kept, DenseValues values, DenseLayout layout,
    std::optional<VariantMetadataBuffers> variants) const {
  const bool haplotype = layout == DenseLayout::variant_major;
  TAMSU_ASSIGN_OR_RETURN(
      std::optional<SampleMetadataBuffers> samples,
      SampleMetadataBuffers::optional_from_records(
          haplotype ? std::span<const SampleRecord>(haplotype_rows_) : selection_.records,
          options_.return_samples, haplotype));
  ReadDiagnostics diagnostics = counters_;
  diagnostics.retained_variants = kept;
  return DenseGenotypeMatrix::new_with_layout(rows, kept, std::move(values), layout,
                                              std::move(samples), std::move(variants),
                                              diagnostics);
}

Result<std::optional<DenseGenotypeMatrix>> BgenBlockSession::next_dosage_block(
    std::uint64_t block_size) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  if (!dosage_buffers_) {
    return TamsuError::internal("bgen genotype session is missing dosage decode buffers");
  }
  const std::span<const std::uint64_t> selected = selection_.indices;
  TAMSU_ASSIGN_OR_RETURN(
      BgenDosageBlockOutput output,
      BgenDosageBlockOutput::open(file_.path, file_.header.sample_count, selected,
                                  exact_block_width(block_size), options_.missing));
  std::optional<VariantMetadataBuffers> variants = block_variant_buffers(block_size);
  DosageSink sink{file_.path,
                  file_.header.sample_count,
                  selected,
                  options_.filter ? &*options_.filter : nullptr,
                  *dosage_buffers_,
                  output};
  Status visited = visit_block_records(block_size, sink, variants);
  // Batched blocks come before the record that stopped the visit, so their errors win.
  TAMSU_TRY(output.flush(*dosage_buffers_));
  TAMSU_TRY(visited);
  const std::uint64_t kept = output.width();
  if (kept == 0) return Block();
  TAMSU_ASSIGN_OR_RETURN(DenseValues values, output.finish());
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         finish_block(selected.size(), kept, std::move(values),
                                      DenseLayout::sample_major, std::move(variants)));
  return Block(std::move(matrix));
}

Result<std::optional<DenseGenotypeMatrix>> BgenBlockSession::next_haplotype_block(
    std::uint64_t block_size) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  if (!haplotype_buffers_) {
    return TamsuError::internal("bgen haplotype session is missing haplotype decode buffers");
  }
  const std::uint64_t rows = haplotype_rows_.size();
  VariantMajorOutput output(rows, options_.missing);
  TAMSU_TRY(output.reserve_variants(dense_block_reservation(block_size, rows)));
  std::optional<VariantMetadataBuffers> variants = block_variant_buffers(block_size);
  HaplotypeSink sink{file_.path,
                     file_.header.sample_count,
                     selection_.indices,
                     options_.filter ? &*options_.filter : nullptr,
                     *haplotype_buffers_,
                     output};
  TAMSU_TRY(visit_block_records(block_size, sink, variants));
  const std::uint64_t kept = output.width();
  if (kept == 0) return Block();
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         finish_block(rows, kept, output.finish_variant_major(),
                                      DenseLayout::variant_major, std::move(variants)));
  return Block(std::move(matrix));
}

Result<std::optional<BlockOutput>> BgenBlockSession::next_block(std::uint64_t block_size) {
  using Block = std::optional<BlockOutput>;
  TAMSU_ASSIGN_OR_RETURN(std::optional<DenseGenotypeMatrix> block,
                         options_.haplotype ? next_haplotype_block(block_size)
                                            : next_dosage_block(block_size));
  return block ? Block(std::move(*block)) : Block();
}

Result<BlockOutput> BgenBlockSession::empty_output() const {
  const EmptyOutputShape shape =
      options_.haplotype
          ? EmptyOutputShape{haplotype_rows_, true, DenseLayout::variant_major, false}
          : EmptyOutputShape{selection_.records, false, DenseLayout::sample_major, false};
  return make_empty_block_output(shape, options_, counters_);
}

}  // namespace tamsu::bgen
