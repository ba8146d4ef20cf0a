/*
 * Decodes the dosage tracks of PGEN records on top of hard calls that are already expanded. Each
 * entry point first expands the packed calls over the selection into values and a sorted missing
 * list. It then walks the record's dosage entries in increasing sample order and hands each one to
 * overlay_selected_pgen_dosage. That function checks the raw value and, for a selected sample,
 * overwrites its value and adds it to or drops it from the missing list. Fixed-width files hold
 * one raw value per sample after the hard-call track; variable-width records hold a list, a full
 * track or a bit array, whose entries can also be collected for the phased-dosage check that
 * follows.
 */
#include "plink/plink2/pgen/dosage_track.hpp"

#include <algorithm>
#include <string>

#include "plink/plink2/pgen/haplotype_track.hpp"
#include "plink/plink2/pgen/main_track.hpp"

namespace tamsu {

namespace {

TamsuError record_ended(std::string_view path) {
  return TamsuError::invalid_source(path, "pgen record ended before expected data");
}

// Inserts at the sorted position and skips a position already present, so the list stays sorted
// without duplicates, which the lower_bound in both helpers relies on.
void mark_missing(std::vector<std::uint64_t>& missing, std::uint64_t position) {
  const auto at = std::lower_bound(missing.begin(), missing.end(), position);
  if (at == missing.end() || *at != position) missing.insert(at, position);
}

// Removes the position only if it is there; an absent position leaves the list unchanged.
void clear_missing(std::vector<std::uint64_t>& missing, std::uint64_t position) {
  const auto at = std::lower_bound(missing.begin(), missing.end(), position);
  if (at != missing.end() && *at == position) missing.erase(at);
}

// Applies one entry of a sparse track (list or bit array) and records it.
struct EntrySink {
  std::string_view path;
  // Held by value and moved forward only, so one sink serves one track, and that track's entries
  // must arrive in increasing sample order.
  PgenSelectionCursor cursor;
  PgenDosageOutputs& outputs;
  // Null when the caller does not collect entries; otherwise every applied entry is appended,
  // selected or not, in the same order as pairs.
  std::vector<std::uint64_t>* ids;
  std::vector<PgenDosagePair>* pairs;

  // The sample and pair are recorded only after the value passes its checks, so a failing entry
  // leaves ids and pairs one short of the track.
  Status apply(std::uint64_t sample, std::uint16_t raw, bool full_track) {
    TAMSU_ASSIGN_OR_RETURN(const PgenDosagePair pair,
                           overlay_selected_pgen_dosage(path, sample, raw, full_track, cursor,
                                                        outputs));
    if (ids != nullptr) ids->push_back(sample);
    if (pairs != nullptr) pairs->push_back(pair);
    return ok_status();
  }
};

Result<std::size_t> overlay_dosage_list(std::string_view path, PgenBytes record,
                                        std::size_t position, std::uint64_t sample_count,
                                        EntrySink& sink) {
  std::size_t cursor = position;
  TAMSU_ASSIGN_OR_RETURN(const DifflistIdLayout layout,
                         read_difflist_id_layout(path, record, cursor, sample_count));
  // An empty list has no deltas and no values, so the track ends right after the layout bytes.
  if (layout.length == 0) return layout.after_groups;
  // First pass: where the deltas end is where the values begin.
  TAMSU_ASSIGN_OR_RETURN(const std::size_t values_at,
                         walk_difflist_ids(path, record, layout, layout.after_groups, sample_count,
                                           [](std::uint64_t, std::uint64_t) {}));
  // Values take 2 bytes each in entry order: with L = 3 and values_at = 100 they sit at 100, 102
  // and 104, and the track ends at 106.
  if (!pgen_range_fits(values_at, 2 * layout.length, record.size())) return record_ended(path);
  // The walk's action returns nothing, so the first failing entry is kept here and later entries
  // are skipped, while the walk itself still checks every id.
  Status status;
  TAMSU_TRY(walk_difflist_ids(path, record, layout, layout.after_groups, sample_count,
                              [&](std::uint64_t entry, std::uint64_t id) {
                                if (!status.ok()) return;
                                status = sink.apply(
                                    id, load_u16_le(record.data() + values_at + 2 * entry), false);
                              }));
  TAMSU_TRY(status);
  return values_at + 2 * layout.length;
}

Result<std::size_t> overlay_dosage_bit_array(std::string_view path, PgenBytes record,
                                             std::size_t position, std::uint64_t sample_count,
                                             EntrySink& sink) {
  // One presence bit per sample, rounded up: 10 samples take 2 bytes, and the 6 high bits of the
  // second byte are padding.
  const std::uint64_t bit_bytes = ceil_div(sample_count, 8);
  if (!pgen_range_fits(position, bit_bytes, record.size())) return record_ended(path);
  const PgenBytes bits = record.subspan(position, bit_bytes);
  // Values are stored only for present samples, packed in sample order, so their count fixes where
  // the track ends.
  const std::uint64_t present = count_pgen_bits(bits, sample_count);
  const std::size_t values_at = position + bit_bytes;
  if (!pgen_range_fits(values_at, 2 * present, record.size())) return record_ended(path);
  std::uint64_t k = 0;
  for (std::uint64_t byte = 0; byte < bit_bytes; ++byte) {
    // Each step clears the lowest set bit and __builtin_ctz gives its position, so samples come in
    // increasing order as the cursor needs; k is the sample's slot among the values.
    for (unsigned set = bits[byte]; set != 0; set &= set - 1) {
      const std::uint64_t sample = 8 * byte + __builtin_ctz(set);
      // Padding bits lie above every valid bit of the last byte, so the rest of that byte can be
      // skipped.
      if (sample >= sample_count) break;
      TAMSU_TRY(sink.apply(sample, load_u16_le(record.data() + values_at + 2 * k), false));
      ++k;
    }
  }
  return values_at + 2 * present;
}

}  // namespace

Result<PgenDosagePair> overlay_selected_pgen_dosage(std::string_view path, std::uint64_t sample,
                                                    std::uint16_t raw, bool full_track,
                                                    PgenSelectionCursor& cursor,
                                                    PgenDosageOutputs& outputs) {
  PgenDosagePair pair;
  // The 65535 sentinel means a missing dosage only in a full track; list and bit-array entries
  // must carry a value, and the pair keeps its default.
  if (raw == kPgenDosageMissing) {
    if (!full_track) {
      return TamsuError::invalid_source(
          path, "pgen sparse dosage entry uses the full-track missing sentinel");
    }
  } else if (raw > kPgenDosageMax) {
    // Raw values from 32769 to 65534 are refused.
    return TamsuError::invalid_source(
        path, "pgen dosage raw value " + std::to_string(raw) + " is reserved; expected 0..=32768");
  } else {
    pair = PgenDosagePair{true, raw};
  }
  // Unselected samples are still checked and their pair returned, so collected pairs cover the
  // whole track; find also moves the cursor past smaller selected samples.
  if (const std::optional<std::size_t> p = cursor.find(sample)) {
    if (pair.present) {
      outputs.values[*p] = pair.value();
      // A hard call that was missing becomes a dosage.
      clear_missing(outputs.missing, *p);
    } else {
      // A missing dosage overrides the hard call: the value is zeroed and the position joins the
      // missing list even if the call was present.
      outputs.values[*p] = 0.0f;
      mark_missing(outputs.missing, *p);
    }
  }
  return pair;
}

Status overlay_fixed_width_dosages(std::string_view path, PgenBytes raw_values,
                                   std::uint64_t sample_count,
                                   std::span<const std::uint64_t> selected,
                                   PgenDosageOutputs outputs, std::vector<PgenDosagePair>* pairs) {
  if (pairs != nullptr) {
    // The pairs hold one entry per sample of this record only, not an accumulation across calls.
    pairs->clear();
    pairs->reserve(sample_count);
  }
  // Two bytes per sample: a span shorter than 2N bytes fails before any value is applied.
  if (raw_values.size() / 2 < sample_count) return record_ended(path);
  PgenSelectionCursor cursor{selected};
  // Sample indices run upward from 0, matching the forward-only cursor; every value counts as
  // full-track, so 65535 means missing.
  for (std::uint64_t i = 0; i < sample_count; ++i) {
    TAMSU_ASSIGN_OR_RETURN(const PgenDosagePair pair,
                           overlay_selected_pgen_dosage(path, i, load_u16_le(&raw_values[2 * i]),
                                                        true, cursor, outputs));
    if (pairs != nullptr) pairs->push_back(pair);
  }
  return ok_status();
}

Result<std::size_t> overlay_variable_width_dosages(std::string_view path, PgenBytes record,
                                                   std::size_t position, std::uint8_t track_type,
                                                   std::uint64_t sample_count,
                                                   std::span<const std::uint64_t> selected,
                                                   PgenDosageOutputs outputs,
                                                   std::vector<std::uint64_t>* ids,
                                                   std::vector<PgenDosagePair>* pairs) {
  // Cleared here so that after the call they hold exactly this track's entries.
  if (ids != nullptr) ids->clear();
  if (pairs != nullptr) pairs->clear();
  EntrySink sink{path, PgenSelectionCursor{selected}, outputs, ids, pairs};
  switch (track_type) {
    case 1:
      return overlay_dosage_list(path, record, position, sample_count, sink);
    case 2: {
      // A full track stores one value per sample, 2N bytes, and is the only variable-width kind
      // that may use the missing sentinel.
      if (!pgen_range_fits(position, 2 * sample_count, record.size())) return record_ended(path);
      for (std::uint64_t i = 0; i < sample_count; ++i) {
        TAMSU_TRY(sink.apply(i, load_u16_le(record.data() + position + 2 * i), true));
      }
      return position + 2 * sample_count;
    }
    case 3:
      return overlay_dosage_bit_array(path, record, position, sample_count, sink);
    // Type 0 (no track) is not accepted here and fails like any other unknown type.
    default:
      return TamsuError::invalid_source(path, "unsupported pgen dosage track type " +
                                                  std::to_string(track_type));
  }
}

Status decode_plink2_variant_dosage_aux(std::string_view path, const PgenHeader& header,
                                        std::uint64_t index, std::size_t position,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state) {
  // Needs the per-variant record-type table, which only variable-width storage has.
  if (!header.variable_width()) {
    return TamsuError::internal("separate pgen dosage auxiliary decode requires variable-width storage");
  }
  if (index >= header.record_types.size()) {
    return TamsuError::invalid_source(path,
                                      "pgen variant index is outside variable-width record table");
  }
  const std::uint8_t type = header.record_types[index];
  const PgenBytes record(state.record);
  // When bit 0x10 of the record type is set, a hard-call phase track sits after the main track and
  // is passed over to reach the dosage track.
  if (type & 0x10) {
    TAMSU_ASSIGN_OR_RETURN(position, skip_hardcall_phase_track(path, record, position, state.calls));
  }
  // Hard calls go in first so that samples absent from a sparse dosage track keep their call
  // values.
  state.calls.expand_selected(selected, state.values, state.missing);
  const std::uint8_t track_type = pgen_dosage_track_type(type);
  // Cleared even without a dosage track, so the check below sees empty lists rather than a
  // previous variant's entries.
  state.dosage_ids.clear();
  state.dosage_pairs.clear();
  if (track_type != 0) {
    TAMSU_ASSIGN_OR_RETURN(position,
                           overlay_variable_width_dosages(
                               path, record, position, track_type, header.sample_count, selected,
                               PgenDosageOutputs{state.values, state.missing}, &state.dosage_ids,
                               &state.dosage_pairs));
  }
  // Gets the position after the dosage track, so it checks what follows in the record against the
  // collected entries.
  return validate_variable_phased_dosage_record(path, record, position, type, state.dosage_ids,
                                                state.dosage_pairs, nullptr);
}

Status read_plink2_variant_dosage(std::string_view path, const File& file,
                                  const PgenHeader& header, std::uint64_t index,
                                  std::span<const std::uint64_t> selected,
                                  PgenDecoderState& state) {
  switch (header.storage) {
    case PgenStorageMode::FixedHardcalls:
      return TamsuError::unsupported_representation("pgen does not contain dosage values");
    case PgenStorageMode::FixedDosage: {
      // A seek and then a sequential read: the record holds the packed hard calls followed by the
      // dosage values.
      TAMSU_TRY(seek_fixed_width_variant_record(path, header, index, state));
      TAMSU_TRY(read_fixed_width_variant_packed_sequential(file, header, state));
      state.calls.expand_selected(selected, state.values, state.missing);
      // The dosages start right after the hard-call track; no pairs are collected because no
      // phased track follows.
      return overlay_fixed_width_dosages(
          path, PgenBytes(state.record).subspan(header.hardcall_track_bytes), header.sample_count,
          selected, PgenDosageOutputs{state.values, state.missing}, nullptr);
    }
    case PgenStorageMode::FixedPhasedDosage: {
      TAMSU_TRY(read_fixed_width_phased_dosage_variant_record(path, file, header, index, state));
      state.calls.expand_selected(selected, state.values, state.missing);
      const PgenBytes record(state.record);
      const std::size_t dosages_at = header.hardcall_track_bytes;
      // Limited to exactly 2N bytes so the phased data after it is not read as dosages; the pairs
      // feed the check of that phased data.
      TAMSU_TRY(overlay_fixed_width_dosages(
          path, record.subspan(dosages_at, 2 * header.sample_count), header.sample_count,
          selected, PgenDosageOutputs{state.values, state.missing}, &state.dosage_pairs));
      return validate_full_phased_dosage_track(path, record, dosages_at + 2 * header.sample_count,
                                               header.sample_count, state.dosage_pairs, nullptr);
    }
    case PgenStorageMode::VariableWidth:
      break;
  }
  // Variable-width records go through the packed read, whose returned position is where the main
  // track ends.
  TAMSU_ASSIGN_OR_RETURN(const std::size_t position,
                         read_plink2_variant_packed(path, file, header, index, state));
  return decode_plink2_variant_dosage_aux(path, header, index, position, selected, state);
}

Status validate_pgen_has_dosages(const PgenHeader& header) {
  // Fixed-width storage has dosages in every mode except FixedHardcalls; variable-width files are
  // judged by their record-type table.
  const bool has_dosages = header.variable_width() ? pgen_table_has_dosage_track(header)
                                                   : header.storage != PgenStorageMode::FixedHardcalls;
  if (has_dosages) return ok_status();
  return TamsuError::unsupported_representation("pgen does not contain dosage values");
}

}  // namespace tamsu
