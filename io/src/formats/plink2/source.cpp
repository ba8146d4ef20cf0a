/*
 * Reads the .pgen and the .pvar in step. PgenRecordWalker fetches record bytes through a
 * read-ahead buffer and decodes main tracks. For variable-width files it also tracks the latest
 * non-LD record, decoding it as the reference of LD-compressed records and remembering which
 * record the calls and the reference hold so that neither is decoded twice. PvarLockstep hands out
 * variant indices one at a time and checks that the .pvar holds exactly as many variants as the
 * .pgen. Both need variants in increasing order.
 */
#include "io/formats/plink2/source.hpp"

#include <algorithm>
#include <string>

#include "io/formats/plink2/pgen/main_track.hpp"

namespace tamsu::plink2 {

namespace {

// The most a record read brings in ahead of the record itself.
constexpr std::uint64_t kReadAheadBytes = std::uint64_t{1} << 20;

// Record types whose two bits selected by mask 6 equal 01 are LD-compressed. For example, type 3
// gives 3 & 6 = 2, so it is LD-compressed; type 1 gives 0, so it is not.
bool is_ld_compressed(std::uint8_t record_type) { return (record_type & 6) == 2; }

}  // namespace

Result<DenseSampleSelection> select_samples_for_header(
    std::string_view pgen_path, std::string_view psam_path,
    const std::optional<std::vector<std::string>>& keep, const PgenHeader& header) {
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> samples, parse_psam(psam_path));
  // The .psam count must match the header before any sample is selected.
  TAMSU_TRY(validate_plink2_sample_count(pgen_path, header, samples.size()));
  return select_samples_source_order(samples, keep, pgen_path);
}

Result<Plink2ReadContext> Plink2ReadContext::new_prefix(
    std::string_view pgen_path, std::string_view psam_path,
    const std::optional<std::vector<std::string>>& keep, std::uint64_t limit) {
  Plink2ReadContext context;
  TAMSU_ASSIGN_OR_RETURN(context.header, read_supported_pgen_header_prefix(pgen_path, limit));
  TAMSU_ASSIGN_OR_RETURN(context.selection,
                         select_samples_for_header(pgen_path, psam_path, keep, context.header));
  // all_samples is set only when no keep list is given, even if a keep list names every sample.
  context.all_samples = !keep.has_value();
  return context;
}

// ---- .pgen records ----

Result<PgenRecordWalker> PgenRecordWalker::open(std::string path, File file, PgenHeader header,
                                                std::uint64_t selected_count,
                                                bool hardcalls_only) {
  PgenRecordWalker walker(std::move(path), std::move(file), std::move(header));
  // The decoder state is sized by both the file's sample count and the selected count.
  walker.state_ = PgenDecoderState::new_state(walker.header_.sample_count, selected_count);
  walker.hardcalls_only_ = hardcalls_only;
  return walker;
}

std::uint64_t PgenRecordWalker::records_end() const {
  if (header_.variable_width()) {
    // The last offset marks the end of the last record; an empty table gives 0.
    return header_.record_offsets.empty() ? 0 : header_.record_offsets.back();
  }
  // Checked against the file length when the header was read.
  return header_.fixed_records_offset + header_.variant_count * header_.fixed_record_bytes;
}

Status PgenRecordWalker::read_record_bytes(std::uint64_t start, std::uint64_t length) {
  const std::uint64_t ahead_end = ahead_offset_ + ahead_.size();
  // The buffer is reused only when the whole record lies inside it; otherwise it is refilled
  // starting at the record.
  if (start < ahead_offset_ || start > ahead_end || length > ahead_end - start) {
    // Reads past the record stay inside the record area, which the file is known to
    // hold; the record itself is read whatever the header said.
    const std::uint64_t end = records_end();
    const std::uint64_t available = end > start ? end - start : 0;
    // Reads at least the record and at most 1 MiB, capped at the end of the record area. For
    // example, a 200-byte record with 5000 bytes left reads 5000 bytes; with 3 MiB left it reads 1
    // MiB; if start is past the end, only the 200 bytes are read.
    ahead_.resize(std::max(length, std::min(available, kReadAheadBytes)));
    TAMSU_TRY(file_.read_exact_at(start, ahead_));
    ahead_offset_ = start;
  }
  const auto* first = ahead_.data() + (start - ahead_offset_);
  state_.record.assign(first, first + length);
  return ok_status();
}

Result<std::size_t> PgenRecordWalker::read_main_track(std::uint64_t index) {
  if (header_.variable_width()) return read_variable_width(index);
  TAMSU_TRY(seek_fixed_width_variant_record(path_, header_, index, state_));
  const std::uint64_t track_bytes = header_.hardcall_track_bytes;
  // seek_fixed_width_variant_record has set fixed_next_offset. Dosage reads take the whole record,
  // so the dosage bytes follow the track in `record`.
  TAMSU_TRY(read_record_bytes(state_.fixed_next_offset,
                              hardcalls_only_ ? track_bytes : header_.fixed_record_bytes));
  state_.calls.load_payload(PgenBytes(state_.record).first(track_bytes), header_.sample_count);
  // The track size is the position just after the main track within the record.
  return static_cast<std::size_t>(track_bytes);
}

Status PgenRecordWalker::extend_table(std::uint64_t limit) {
  // The whole header, including its record tables, is replaced by one read again with `limit`.
  TAMSU_ASSIGN_OR_RETURN(PgenHeader header,
                         read_supported_pgen_header_inner(path_, file_, true, limit));
  header_ = std::move(header);
  return ok_status();
}

std::optional<std::uint64_t> PgenRecordWalker::latest_non_ld_before(std::uint64_t index) {
  // The scan only moves forward, so an index below one already scanned ends the program.
  if (index < scanned_to_) panic("pgen records must be read in increasing variant order");
  // Scans types up to index − 1, so the result is the latest non-LD record strictly before
  // `index`. For example, with types 0,2,2,1,2 and index 4, it scans 0 to 3 and returns 3.
  for (; scanned_to_ < index; ++scanned_to_) {
    if (!is_ld_compressed(header_.record_types[scanned_to_])) latest_non_ld_ = scanned_to_;
  }
  return latest_non_ld_;
}

Status PgenRecordWalker::decode_into_calls(std::uint64_t index, std::size_t& end) {
  // Needs both offset `index` and offset `index + 1` to bound the record.
  if (index + 1 >= header_.record_offsets.size()) {
    return TamsuError::invalid_source(path_,
                                      "pgen variant index is outside variable-width record table");
  }
  const std::uint64_t start = header_.record_offsets[index];
  const std::uint64_t record_end = header_.record_offsets[index + 1];
  if (record_end < start) {
    return TamsuError::invalid_source(path_, "pgen record length is out of range");
  }
  TAMSU_TRY(read_record_bytes(start, record_end - start));
  TAMSU_ASSIGN_OR_RETURN(
      end, decode_variable_width_main_track(path_, state_.record, header_.record_types[index],
                                            header_.sample_count, state_.ld_reference,
                                            state_.ld_reference_valid, state_.calls));
  return ok_status();
}

Result<std::size_t> PgenRecordWalker::read_variable_width(std::uint64_t index) {
  if (index >= header_.record_types.size()) {
    panic("pgen variant " + std::to_string(index) + " is outside the record table of " +
          std::to_string(header_.record_types.size()) + " variants");
  }
  const std::optional<std::uint64_t> reference = latest_non_ld_before(index);
  const bool ld = is_ld_compressed(header_.record_types[index]);
  // The reference is replaced only when this LD record needs a different one from the reference
  // already held.
  if (ld && reference && reference_index_ != reference) {
    // The reference is the calls just decoded, or is decoded now from its record.
    if (calls_index_ != reference) {
      std::size_t end = 0;
      TAMSU_TRY(decode_into_calls(*reference, end));
    }
    // The swap moves the reference into ld_reference; the old reference buffer becomes `calls` and
    // is overwritten by the decode below.
    std::swap(state_.ld_reference, state_.calls);
    state_.ld_reference_valid = true;
    reference_index_ = reference;
    calls_index_.reset();
  }
  std::size_t end = 0;
  // Cleared before decoding, so a failed decode leaves no stale claim about what `calls` hold.
  calls_index_.reset();
  TAMSU_TRY(decode_into_calls(index, end));
  // Only non-LD calls can later serve as a reference, so LD results are never remembered.
  if (!ld) calls_index_ = index;
  return end;
}

// ---- .pvar records ----

Result<PvarLockstep> PvarLockstep::open(std::string_view pvar_path, std::uint64_t variant_count,
                                        bool records_wanted) {
  TAMSU_ASSIGN_OR_RETURN(PvarRecordReader reader, PvarRecordReader::open(pvar_path));
  PvarLockstep lockstep(std::move(reader), variant_count);
  lockstep.records_wanted_ = records_wanted;
  return lockstep;
}

Result<std::optional<Plink2SourceVariant>> PvarLockstep::next_source_variant() {
  using Next = std::optional<Plink2SourceVariant>;
  // Once finished, every later call returns no variant.
  if (finished_) return Next();
  // At the .pgen count, the end check runs, and it fails if the .pvar has extra rows.
  if (next_index_ >= variant_count_) {
    TAMSU_TRY(finish_source_if_at_pgen_end());
    return Next();
  }
  const auto fewer = [&] {
    return TamsuError::invalid_source(reader_.path(), "pvar contains fewer variants than pgen");
  };
  // Without records, only the row position is checked, and each variant carries an empty
  // VariantRecord.
  if (!records_wanted_) {
    TAMSU_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> row, reader_.next_checked_row());
    if (!row) return fewer();
    if (*row != next_index_) panic("PLINK2 PVAR source position is not monotonic");
    ++next_index_;
    return Next(Plink2SourceVariant{*row, VariantRecord{}});
  }
  TAMSU_ASSIGN_OR_RETURN(auto next, reader_.next_record());
  if (!next) return fewer();
  if (next->first != next_index_) panic("PLINK2 PVAR source position is not monotonic");
  ++next_index_;
  return Next(Plink2SourceVariant{next->first, std::move(next->second)});
}

Status PvarLockstep::finish_source_if_at_pgen_end() {
  // Acts only once the last .pgen variant has been handed out, and only the first time. After
  // that, finished_ makes it return at once.
  if (finished_ || next_index_ != variant_count_) return ok_status();
  TAMSU_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> extra, reader_.next_checked_row());
  if (extra) {
    return TamsuError::invalid_source(reader_.path(),
                                      "pvar variant count exceeds pgen variant count");
  }
  TAMSU_TRY(reader_.validate_count(variant_count_));
  finished_ = true;
  return ok_status();
}

}  // namespace tamsu::plink2
