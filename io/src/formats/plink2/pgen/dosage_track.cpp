/*
 * Decodes the dosage part of PGEN variant records into one float per selected sample. Hardcalls
 * are first expanded to 0, 1 or 2, with missing calls written as 0 and flagged in a bit mask. A
 * dosage track then overlays raw per-sample dosages through PgenDosageOverlay, and finish is
 * called once all entries are in. Variable-width records carry one of three track kinds (sparse id
 * list, full track, bit array), while fixed-width records carry a full track right after the
 * hardcall bytes. All raw values of a track are range-checked before any is applied, and
 * phased-dosage records keep their entry pairs and ids so the phase data can be validated
 * afterwards.
 */
#include "io/formats/plink2/pgen/dosage_track.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "core/platform.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/pgen/main_track.hpp"

namespace tamsu::plink2 {

namespace {

TamsuError record_ended(std::string_view path) {
  return TamsuError::invalid_source(path, "pgen record ended before expected data");
}

// The error of a raw dosage outside 0..=32768 (65535 is missing in full tracks).
TamsuError raw_dosage_error(std::string_view path, std::uint16_t raw) {
  if (raw == kPgenDosageMissing) {
    return TamsuError::invalid_source(
        path, "pgen sparse dosage entry uses the full-track missing sentinel");
  }
  return TamsuError::invalid_source(
      path, "pgen dosage raw value " + std::to_string(raw) + " is reserved; expected 0..=32768");
}

// The missing sentinel is accepted only when full_track is set; sparse lists and bit arrays must
// give a real value.
bool is_valid_raw_dosage(std::uint16_t raw, bool full_track) {
  return raw <= kPgenDosageMax || (full_track && raw == kPgenDosageMissing);
}

// The first invalid value of `count` consecutive raw dosages, checked in track order.
// Valid tracks are the rule, so a branch-free pass looks for any invalid value first.
Status check_raw_dosages(std::string_view path, const std::uint8_t* values, std::uint64_t count,
                         bool full_track) {
  // The flag is OR-ed without an early exit, so the common all-valid case runs as a straight loop.
  bool any_invalid = false;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint16_t raw = load_u16_le(values + 2 * k);
    any_invalid |= raw > kPgenDosageMax && !(full_track && raw == kPgenDosageMissing);
  }
  if (!any_invalid) return ok_status();
  // The second pass runs only on failure, so that the error names the first invalid value in track
  // order.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint16_t raw = load_u16_le(values + 2 * k);
    if (!is_valid_raw_dosage(raw, full_track)) return raw_dosage_error(path, raw);
  }
  return ok_status();
}

// Applies entries whose raw values are already checked, and records them.
struct EntrySink {
  // ids and pairs are optional outputs; when ids is null no id list is built, and when pairs is
  // null no pairs are kept.
  PgenDosageOverlay overlay;
  std::vector<std::uint64_t>* ids;
  std::vector<PgenDosagePair>* pairs;

  void apply(std::uint64_t sample, std::uint16_t raw) {
    // apply is used by tracks that produce ids in sample order (full track, bit array); the list
    // track fills ids itself and uses apply_listed.
    if (ids != nullptr) ids->push_back(sample);
    apply_listed(sample, raw);
  }
  // For an entry whose id is already in `ids`.
  void apply_listed(std::uint64_t sample, std::uint16_t raw) {
    const PgenDosagePair pair{raw};
    overlay.apply(sample, pair);
    if (pairs != nullptr) pairs->push_back(pair);
  }
};

Result<std::size_t> overlay_dosage_list(std::string_view path, PgenBytes record,
                                        std::size_t position, std::uint64_t sample_count,
                                        EntrySink& sink) {
  std::size_t cursor = position;
  TAMSU_ASSIGN_OR_RETURN(const DifflistIdLayout layout,
                         read_difflist_id_layout(path, record, cursor, sample_count));
  // An empty list has no ids and no values, so the track ends right after the varint L.
  if (layout.length == 0) return layout.after_groups;
  // The values begin where the deltas end: the ids are walked first (into the id list
  // when there is one, so that they are decoded once).
  std::vector<std::uint64_t>* ids = sink.ids;
  std::uint64_t* listed = nullptr;
  if (ids != nullptr) {
    // The list is sized first so the walk can write each id at its entry index.
    ids->resize(layout.length);
    listed = ids->data();
  }
  // The values follow the deltas, whose byte length is only known after decoding them, so this
  // first walk both checks every id and finds values_at.
  TAMSU_ASSIGN_OR_RETURN(const std::size_t values_at,
                         walk_difflist_ids(path, record, layout, layout.after_groups, sample_count,
                                           [&](std::uint64_t entry, std::uint64_t id) {
                                             if (listed != nullptr) listed[entry] = id;
                                           }));
  // Each value takes two bytes, so L values need 2L bytes.
  if (!pgen_range_fits(values_at, 2 * layout.length, record.size())) return record_ended(path);
  const std::uint8_t* values = record.data() + values_at;
  TAMSU_TRY(check_raw_dosages(path, values, layout.length, false));
  // When the overlay reports a prefix selection and no pairs are wanted, apply_to_prefix can stop
  // at the first id outside it; otherwise the stored ids are applied one by one, and without an id
  // list the ids are walked a second time, reading each value by its entry index.
  if (ids != nullptr && sink.pairs == nullptr && sink.overlay.selects_a_prefix()) {
    sink.overlay.apply_to_prefix(*ids, values);
  } else if (ids != nullptr) {
    for (std::uint64_t k = 0; k < layout.length; ++k) {
      sink.apply_listed((*ids)[k], load_u16_le(values + 2 * k));
    }
  } else {
    TAMSU_TRY(walk_difflist_ids(path, record, layout, layout.after_groups, sample_count,
                                [&](std::uint64_t entry, std::uint64_t id) {
                                  sink.apply_listed(id, load_u16_le(values + 2 * entry));
                                }));
  }
  return values_at + 2 * layout.length;
}

Result<std::size_t> overlay_full_dosage_track(std::string_view path, PgenBytes record,
                                              std::size_t position, std::uint64_t sample_count,
                                              EntrySink& sink) {
  // A full track has one 2-byte value per sample, and here the missing sentinel is allowed.
  if (!pgen_range_fits(position, 2 * sample_count, record.size())) return record_ended(path);
  const std::uint8_t* values = record.data() + position;
  TAMSU_TRY(check_raw_dosages(path, values, sample_count, true));
  for (std::uint64_t i = 0; i < sample_count; ++i) sink.apply(i, load_u16_le(values + 2 * i));
  return position + 2 * sample_count;
}

Result<std::size_t> overlay_dosage_bit_array(std::string_view path, PgenBytes record,
                                             std::size_t position, std::uint64_t sample_count,
                                             EntrySink& sink) {
  // One bit per sample marks the samples that have a value, then one 2-byte value per set bit
  // follows in sample order. Example: N = 10 with bit bytes 0x05 0x02 marks samples 0, 2 and 9, so
  // 3 values fill 6 bytes.
  const std::uint64_t bit_bytes = ceil_div(sample_count, 8);
  if (!pgen_range_fits(position, bit_bytes, record.size())) return record_ended(path);
  const PgenBytes bits = record.subspan(position, bit_bytes);
  // Only the first sample_count bits are counted, so padding bits in the last byte add no values.
  const std::uint64_t present = count_pgen_bits(bits, sample_count);
  const std::size_t values_at = position + bit_bytes;
  if (!pgen_range_fits(values_at, 2 * present, record.size())) return record_ended(path);
  const std::uint8_t* values = record.data() + values_at;
  TAMSU_TRY(check_raw_dosages(path, values, present, false));
  std::uint64_t k = 0;
  for (std::uint64_t byte = 0; byte < bit_bytes; ++byte) {
    // set &= set - 1 clears the lowest set bit, and ctz gives that bit's sample within the byte.
    for (unsigned set = bits[byte]; set != 0; set &= set - 1) {
      const std::uint64_t sample = 8 * byte + static_cast<unsigned>(__builtin_ctz(set));
      // A padding bit past the last sample ends the byte, matching the count taken above.
      if (sample >= sample_count) break;
      sink.apply(sample, load_u16_le(values + 2 * k++));
    }
  }
  return values_at + 2 * present;
}

Result<std::size_t> overlay_dosage_track(std::string_view path, PgenBytes record,
                                         std::size_t position, std::uint8_t track_type,
                                         std::uint64_t sample_count, EntrySink& sink) {
  // Track kinds 1, 2 and 3 are the list, the full track and the bit array; any other value is
  // rejected.
  switch (track_type) {
    case 1:
      return overlay_dosage_list(path, record, position, sample_count, sink);
    case 2:
      return overlay_full_dosage_track(path, record, position, sample_count, sink);
    case 3:
      return overlay_dosage_bit_array(path, record, position, sample_count, sink);
    default:
      return TamsuError::invalid_source(path, "unsupported pgen dosage track type " +
                                                  std::to_string(track_type));
  }
}

}  // namespace

void expand_hardcall_dosages(const PackedHardcalls& calls, std::span<const std::uint64_t> selected,
                             std::span<float> values, std::vector<std::uint64_t>& missing_mask) {
  // Hardcall codes 0, 1 and 2 map to the same dosages; code 3 is missing, written as 0 and flagged
  // in the mask.
  static constexpr float kCodeValue[4] = {0.0f, 1.0f, 2.0f, 0.0f};
  if (values.size() != selected.size()) panic("dosage values do not cover the selection");
  // One mask bit per selected position, all cleared before any are set.
  missing_mask.assign(ceil_div(selected.size(), 64), 0);
  // The per-position path is taken unless the selection is reported as identity and covers every
  // sample; the fast path below writes output position equal to sample index.
  if (!PgenSelectionCursor(selected).identity || selected.size() != calls.sample_count) {
    for (std::size_t p = 0; p < selected.size(); ++p) {
      const std::uint64_t code = calls.code_at(selected[p]);
      values[p] = kCodeValue[code];
      missing_mask[p / 64] |= std::uint64_t{code == kHardcallMissingCode} << (p % 64);
    }
    return;
  }
  struct ByteValues {
    float value[4];
  };
  // Each entry holds the four floats of the four 2-bit codes of one byte, lowest code first, so a
  // whole byte is converted with one copy.
  static const auto kTable = [] {
    std::array<ByteValues, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned k = 0; k < 4; ++k) table[byte].value[k] = kCodeValue[(byte >> (2 * k)) & 3];
    }
    return table;
  }();
  const std::uint64_t n = calls.sample_count;
  float* out = values.data();
  for (std::size_t w = 0; w < calls.words.size(); ++w) {
    const std::uint64_t word = calls.words[w];
    const std::uint64_t first = w * kSamplesPerWord;
    // The last word can be partial: with n = 70 and 32 samples per word, word 2 holds 6 samples.
    const std::uint64_t count = std::min<std::uint64_t>(kSamplesPerWord, n - first);
    if (count == kSamplesPerWord) {
      for (unsigned b = 0; b < 8; ++b) {
        const ByteValues& four = kTable[(word >> (8 * b)) & 0xFF];
        std::memcpy(out + first + 4 * b, four.value, sizeof(ByteValues));
      }
    } else {
      for (std::uint64_t k = 0; k < count; ++k) {
        // A byte value below 4 is a single code, and value[0] of its table entry is that code's
        // dosage.
        out[first + k] = kTable[(word >> (2 * k)) & 3].value[0];
      }
    }
    // Code 3 has both bits set; one mask bit per sample, 32 samples per code word.
    const std::uint64_t both = word & (word >> 1) & 0x5555555555555555ull;
    // Two code words fill one 64-bit mask word: even w fills the low half and odd w the high half,
    // so w = 3 shifts by 32 into mask word 1.
    missing_mask[w / 2] |= compress_even_bits(both) << (32 * (w % 2));
  }
}

void PgenDosageOverlay::apply_to_prefix(std::span<const std::uint64_t> ids,
                                        const std::uint8_t* raw_values) {
  // With a prefix selection, sample id p is output position p, and every id at or past the
  // selection size is unselected.
  const std::uint64_t size = cursor_.selected.size();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::uint64_t p = ids[k];
    if (p >= size) break;  // ids increase: no later one is selected either
    // Raw values are indexed by entry k, not by sample id.
    write(static_cast<std::size_t>(p), PgenDosagePair{load_u16_le(raw_values + 2 * k)});
  }
}

namespace {

// Set bits of a mask; with the popcnt instruction where the machine has it (the generic
// build calls a library routine per word).
#if TAMSU_IFUNC_CLONES
__attribute__((target_clones("popcnt", "default")))
#endif
std::size_t count_mask_bits(std::span<const std::uint64_t> mask) {
  std::size_t count = 0;
  for (const std::uint64_t word : mask) count += static_cast<std::size_t>(std::popcount(word));
  return count;
}

}  // namespace

void PgenDosageOverlay::collect_missing_positions(std::span<const std::uint64_t> mask,
                                                  std::vector<std::uint64_t>& missing) {
  // The vector is sized to the exact number of set bits, so positions can be written through a raw
  // pointer.
  missing.resize(count_mask_bits(mask));
  std::uint64_t* out = missing.data();
  for (std::size_t w = 0; w < mask.size(); ++w) {
    // Each set bit gives its position 64 * w + bit: bits 0 and 5 of word 1 give 64 and 69.
    for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      *out++ = 64 * w + static_cast<unsigned>(__builtin_ctzll(bits));
    }
  }
}

Result<PgenDosagePair> overlay_selected_pgen_dosage(std::string_view path, std::uint64_t sample,
                                                    std::uint16_t raw, bool full_track,
                                                    PgenDosageOverlay& overlay) {
  // The single-entry form checks and applies one value and returns its pair to the caller.
  if (!is_valid_raw_dosage(raw, full_track)) return raw_dosage_error(path, raw);
  const PgenDosagePair pair{raw};
  overlay.apply(sample, pair);
  return pair;
}

Status overlay_fixed_width_dosages(std::string_view path, PgenBytes raw_values,
                                   std::uint64_t sample_count,
                                   std::span<const std::uint64_t> selected,
                                   PgenDosageOutputs outputs, std::vector<PgenDosagePair>* pairs) {
  if (pairs != nullptr) {
    pairs->clear();
    // A full track yields one pair per sample.
    pairs->reserve(sample_count);
  }
  // The span must hold two bytes for every sample.
  if (raw_values.size() / 2 < sample_count) return record_ended(path);
  TAMSU_TRY(check_raw_dosages(path, raw_values.data(), sample_count, true));
  // No id list is built, since a full track covers the samples 0..N-1 in order.
  EntrySink sink{PgenDosageOverlay(selected, outputs), nullptr, pairs};
  for (std::uint64_t i = 0; i < sample_count; ++i) sink.apply(i, load_u16_le(&raw_values[2 * i]));
  // finish runs only after every entry is applied.
  sink.overlay.finish();
  return ok_status();
}

Result<std::size_t> overlay_variable_width_dosages(std::string_view path, PgenBytes record,
                                                   std::size_t position, std::uint8_t track_type,
                                                   std::uint64_t sample_count,
                                                   std::span<const std::uint64_t> selected,
                                                   PgenDosageOutputs outputs,
                                                   std::vector<std::uint64_t>* ids,
                                                   std::vector<PgenDosagePair>* pairs) {
  // The caller's buffers are reused across variants, so they are cleared before this record's
  // entries are appended.
  if (ids != nullptr) ids->clear();
  if (pairs != nullptr) pairs->clear();
  EntrySink sink{PgenDosageOverlay(selected, outputs), ids, pairs};
  TAMSU_ASSIGN_OR_RETURN(const std::size_t end,
                         overlay_dosage_track(path, record, position, track_type, sample_count,
                                              sink));
  sink.overlay.finish();
  return end;
}

Status decode_plink2_variant_dosage_aux(std::string_view path, const PgenHeader& header,
                                        std::uint64_t index, std::size_t position,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state, std::span<float> values) {
  // Fixed-width records go through decode_fixed_width_dosage_record instead.
  if (!header.variable_width()) {
    return TamsuError::internal(
        "separate pgen dosage auxiliary decode requires variable-width storage");
  }
  if (index >= header.record_types.size()) {
    return TamsuError::invalid_source(path,
                                      "pgen variant index is outside variable-width record table");
  }
  const std::uint8_t type = header.record_types[index];
  const PgenBytes record(state.record);
  // Type bit 0x10 marks a hardcall phase track lying before the dosage track; it is skipped so
  // that position reaches the dosage data.
  if (type & 0x10) {
    TAMSU_ASSIGN_OR_RETURN(position,
                           skip_hardcall_phase_track(path, record, position, state.calls));
  }
  // Hardcalls are expanded first so that the dosage entries overwrite their values.
  expand_hardcall_dosages(state.calls, selected, values, state.missing_mask);
  const std::uint8_t track_type = pgen_dosage_track_type(type);
  state.dosage_ids.clear();
  state.dosage_pairs.clear();
  if (track_type != 0) {
    // The ids are kept so that a dosage list decodes them once; the entry pairs are only
    // needed to check a phased-dosage track.
    const bool phased = (type & 0x80) != 0;
    TAMSU_ASSIGN_OR_RETURN(
        position, overlay_variable_width_dosages(
                      path, record, position, track_type, header.sample_count, selected,
                      PgenDosageOutputs{values, state.missing, state.missing_mask},
                      &state.dosage_ids, phased ? &state.dosage_pairs : nullptr));
  } else {
    // Without a dosage track the missing positions come from the hardcall mask alone; with a
    // track, the missing list is passed to the overlay instead.
    PgenDosageOverlay::collect_missing_positions(state.missing_mask, state.missing);
  }
  // Validation runs even without a dosage track, from the position after the last track read and
  // with the ids and pairs collected for this record.
  return validate_variable_phased_dosage_record(path, record, position, type, state.dosage_ids,
                                                state.dosage_pairs, nullptr);
}

Status decode_fixed_width_dosage_record(std::string_view path, const PgenHeader& header,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state, std::span<float> values) {
  const PgenBytes record(state.record);
  // In fixed-width storage the dosage track starts right after the hardcall track.
  const std::size_t dosages_at = header.hardcall_track_bytes;
  expand_hardcall_dosages(state.calls, selected, values, state.missing_mask);
  const PgenDosageOutputs outputs{values, state.missing, state.missing_mask};
  switch (header.storage) {
    case PgenStorageMode::FixedDosage:
      return overlay_fixed_width_dosages(path, record.subspan(dosages_at), header.sample_count,
                                         selected, outputs, nullptr);
    case PgenStorageMode::FixedPhasedDosage:
      // The span is cut to exactly 2N bytes, so the phased data after it is not read as dosages;
      // that data is then checked from dosages_at + 2N against the collected pairs.
      TAMSU_TRY(overlay_fixed_width_dosages(path, record.subspan(dosages_at, 2 * header.sample_count),
                                            header.sample_count, selected, outputs,
                                            &state.dosage_pairs));
      return validate_full_phased_dosage_track(path, record, dosages_at + 2 * header.sample_count,
                                               header.sample_count, state.dosage_pairs, nullptr);
    default:
      return TamsuError::unsupported_representation("pgen does not contain dosage values");
  }
}

Status read_plink2_variant_dosage(std::string_view path, const File& file,
                                  const PgenHeader& header, std::uint64_t index,
                                  std::span<const std::uint64_t> selected,
                                  PgenDecoderState& state) {
  // The output is sized to the selection before any early return.
  state.values.resize(selected.size());
  if (header.storage == PgenStorageMode::FixedHardcalls) {
    return TamsuError::unsupported_representation("pgen does not contain dosage values");
  }
  if (!header.variable_width()) {
    // The seek must come before the sequential read, which reads the record at the position the
    // seek set.
    TAMSU_TRY(seek_fixed_width_variant_record(path, header, index, state));
    TAMSU_TRY(read_fixed_width_variant_packed_sequential(file, header, state));
    return decode_fixed_width_dosage_record(path, header, selected, state, state.values);
  }
  TAMSU_ASSIGN_OR_RETURN(const std::size_t position,
                         read_plink2_variant_packed(path, file, header, index, state));
  return decode_plink2_variant_dosage_aux(path, header, index, position, selected, state,
                                          state.values);
}

Status validate_pgen_has_dosages(const PgenHeader& header) {
  // Variable-width files are checked through their record-type table; a fixed-width file has
  // dosages in any storage mode but FixedHardcalls.
  const bool has_dosages = header.variable_width()
                               ? pgen_table_has_dosage_track(header)
                               : header.storage != PgenStorageMode::FixedHardcalls;
  if (has_dosages) return ok_status();
  return TamsuError::unsupported_representation("pgen does not contain dosage values");
}

}  // namespace tamsu::plink2
