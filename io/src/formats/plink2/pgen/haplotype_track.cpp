/*
 * Decodes the phased haplotype values of PGEN records, two floats per sample in haplotype order,
 * with a sorted list of missing haplotype positions. A read first loads the record and its main
 * hard-call track through the read_* functions, which return the byte position after that track.
 * The decode_* functions then take that position. They lay out the hard-call phase track, seed
 * every selected sample from its hard call, overlay the dosage track and its phased-dosage track,
 * and then fill in, via finalize_implicit_haplotype_dosages, samples whose dosage came without an
 * explicit phase. PgenHaplotypeDecodeState holds the per-selection arrays that these steps share.
 * decode_plink2_all_hardcall_haplotypes is a separate path over every sample that works word by
 * word on the packed codes.
 */
#include "io/formats/plink2/pgen/haplotype_track.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <charconv>
#include <string>

#include "io/formats/plink2/pgen/main_track.hpp"
#include "core/platform.hpp"

#if TAMSU_X86_SIMD
#include <immintrin.h>
#endif

namespace tamsu::plink2 {

namespace {

// Selects the low bit of each 2-bit code, which is the even bit of each of a word's 32 samples.
constexpr std::uint64_t kLowBits = 0x5555555555555555ull;
// Bound on a stored dphase magnitude; check_dphase_raw accepts [-kDphaseMax, kDphaseMax].
constexpr std::int16_t kDphaseMax = 16384;
// Value of `phase` for a sample with no known phase; otherwise it holds 1 when the first haplotype
// carries ALT and 0 when it does not.
constexpr std::uint8_t kNoPhase = 2;
// Values of `dosage_state`: the sample has no dosage-track entry, an entry with a dosage, or an
// entry marked missing.
constexpr std::uint8_t kNoDosageEntry = 0;
constexpr std::uint8_t kPresentDosageEntry = 1;
constexpr std::uint8_t kMissingDosageEntry = 2;

TamsuError invalid(std::string_view path, const std::string& message) {
  return TamsuError::invalid_source(path, message);
}

TamsuError trailing_bytes(std::string_view path) {
  return invalid(path, "pgen phased dosage record has trailing or missing bytes");
}

// Code 1 (heterozygous) is the bit pattern 01.
std::uint64_t heterozygous_bits(std::uint64_t word) { return word & ~(word >> 1) & kLowBits; }

#if TAMSU_IFUNC_CLONES
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t count_heterozygous(const PackedHardcalls& calls) {
  std::uint64_t total = 0;
  for (const std::uint64_t word : calls.words) total += std::popcount(heterozygous_bits(word));
  return total;
}

std::string format_component(std::int64_t units) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text,
                                    static_cast<float>(units) / kPgenHaplotypeUnit,
                                    std::chars_format::fixed);
  return std::string(text, result.ptr);
}

std::int16_t load_i16_le(const std::uint8_t* bytes) {
  return static_cast<std::int16_t>(load_u16_le(bytes));
}

// Range check for a dphase already known not to be the missing sentinel; callers test the sentinel
// first, since it lies outside this range.
Status check_dphase_raw(std::string_view path, std::int16_t raw) {
  if (raw >= -kDphaseMax && raw <= kDphaseMax) return ok_status();
  return invalid(path, "pgen phased dosage phase raw value " + std::to_string(raw) +
                           " is outside [-16384, 16384]");
}

float haplotype_value(std::uint32_t units) {
  return static_cast<float>(units) / kPgenHaplotypeUnit;
}

// Converts a validated pair's integer units to haplotype floats and stores them at selection
// position `p`, updating the missing list.
void set_validated_pair(PgenHaplotypeDecodeState& state, std::uint64_t p,
                        const PgenPhasedDosage& pair) {
  set_selected_haplotype_pair(state, p, pair.missing, haplotype_value(pair.left),
                              haplotype_value(pair.right));
}

// Resets the per-selection arrays for a new record: every sample starts with haplotypes 0, 0, no
// phase, no dosage entry and not explicitly set. `codes` is only resized, so it keeps stale values
// until a caller writes them.
void resize_haplotype_state(PgenHaplotypeDecodeState& state, std::size_t selected) {
  state.values.assign(2 * selected, 0.0f);
  state.missing.clear();
  state.codes.resize(selected);
  state.phase.assign(selected, kNoPhase);
  state.dosage.assign(selected, 0);
  state.dosage_state.assign(selected, kNoDosageEntry);
  state.set.assign(selected, 0);
}

// Fixed-width phased-dosage records: every sample carries a dosage and a dphase.
Status decode_fixed_width_haplotype_dosages(std::string_view path, const PgenHeader& header,
                                            std::span<const std::uint64_t> selected,
                                            PgenDecoderState& state,
                                            PgenHaplotypeDecodeState& haplotypes) {
  const std::uint64_t n = header.sample_count;
  const PgenBytes record(state.record);
  const std::size_t dosages_at = header.hardcall_track_bytes;
  // The record is the hard-call track, then one 16-bit dosage per sample, then one dphase per
  // sample. Dividing the remaining bytes by 2 avoids computing 2 * n, which could overflow.
  if (record.size() < dosages_at || (record.size() - dosages_at) / 2 < n) {
    return invalid(path, "pgen record ended before expected data");
  }
  state.dosage_pairs.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint16_t raw = load_u16_le(record.data() + dosages_at + 2 * i);
    // 65535 marks a missing dosage; any other raw value must be at most 32768.
    if (raw != kPgenDosageMissing && raw > kPgenDosageMax) {
      return invalid(path, "pgen phased dosage total raw value " + std::to_string(raw) +
                               " exceeds 32768");
    }
    state.dosage_pairs.push_back(PgenDosagePair{raw});
  }
  // The dphase values start right after the n dosages and must end the record exactly; this fills
  // `full_results` with one entry per sample.
  TAMSU_TRY(validate_full_phased_dosage_track(path, record, dosages_at + 2 * n, n,
                                              state.dosage_pairs, &haplotypes.full_results));
  if (haplotypes.full_results.size() != n) {
    return TamsuError::internal("full pgen phased dosage validation is incomplete");
  }
  // Selection indices pick samples out of the full results, so each selected index must be below
  // the sample count.
  resize_haplotype_state(haplotypes, selected.size());
  for (std::size_t p = 0; p < selected.size(); ++p) {
    set_validated_pair(haplotypes, p, haplotypes.full_results[selected[p]]);
  }
  return ok_status();
}

}  // namespace

// Reserves capacity only; the arrays stay empty until resize_haplotype_state sizes them for a
// record.
PgenHaplotypeDecodeState PgenHaplotypeDecodeState::new_state(std::uint64_t selected_count) {
  PgenHaplotypeDecodeState state;
  state.values.reserve(2 * selected_count);
  state.codes.reserve(selected_count);
  state.phase.reserve(selected_count);
  state.dosage.reserve(selected_count);
  state.dosage_state.reserve(selected_count);
  state.set.reserve(selected_count);
  return state;
}

// The track's first bit (bit 0 of byte `start`) says whether presence bits are explicit. The same
// first_bytes holds that flag and one bit per het, either phase bits or presence bits; for 10 hets
// that is 11 bits, so 2 bytes. With explicit presence, the phase bits start at the next byte
// boundary with one bit per present het; 3 present hets add 1 byte, so the track ends at start +
// 3.
Result<PgenHardcallPhaseLayout> hardcall_phase_layout(std::string_view path, PgenBytes record,
                                                      std::size_t start,
                                                      const PackedHardcalls& calls) {
  // Even a record with no hets needs the flag byte.
  if (start >= record.size()) return invalid(path, "pgen record ended before expected data");
  const std::uint64_t hets = count_heterozygous(calls);
  PgenHardcallPhaseLayout layout;
  layout.explicit_presence = record[start] & 1;
  const std::uint64_t first_bytes = ceil_div(hets + 1, 8);
  if (!pgen_range_fits(start, first_bytes, record.size())) {
    return invalid(path, "pgen record ended before expected bitarray data");
  }
  // Bit offsets in the layout count from the start of the whole record, not from the track.
  const std::uint64_t track_bit = 8 * std::uint64_t{start};
  if (!layout.explicit_presence) {
    layout.phase_bit = track_bit + 1;
    layout.end = start + first_bytes;
    return layout;
  }
  layout.presence_bit = track_bit + 1;
  // Counts the set presence bits among the hets' bits, which gives how many phase bits follow.
  const std::uint64_t present = count_pgen_bits_from(record, layout.presence_bit, hets);
  layout.phase_bit = 8 * (start + first_bytes);
  const std::uint64_t phase_bytes = ceil_div(present, 8);
  if (!pgen_range_fits(start + first_bytes, phase_bytes, record.size())) {
    return invalid(path, "pgen record ended before expected bitarray data");
  }
  layout.end = start + first_bytes + phase_bytes;
  return layout;
}

Result<std::size_t> skip_hardcall_phase_track(std::string_view path, PgenBytes record,
                                              std::size_t start, const PackedHardcalls& calls) {
  TAMSU_ASSIGN_OR_RETURN(const PgenHardcallPhaseLayout layout,
                         hardcall_phase_layout(path, record, start, calls));
  return layout.end;
}

// The two haplotype components are dosage + dphase and dosage - dphase, and both must lie in [0,
// kPgenHaplotypeUnit]. For example, dosage 10000 with dphase -3000 gives left 7000 and right 13000
// units. A missing dosage must come with a missing phase, and the reverse, or the pair is refused.
Result<PgenPhasedDosage> validate_phased_dosage_pair(std::string_view path, bool dosage_present,
                                                     bool phase_present, std::uint16_t dosage_raw,
                                                     std::int16_t dphase_raw) {
  if (dosage_present != phase_present) {
    return invalid(path, "pgen full dosage and phased-dosage missing sentinels are inconsistent");
  }
  if (!dosage_present) return PgenPhasedDosage{true, 0, 0};
  // Widening to 64 bits keeps the sum of an unsigned and a signed 16-bit value from wrapping, and
  // keeps negative components visible to the range check.
  const std::int64_t left = std::int64_t{dosage_raw} + dphase_raw;
  const std::int64_t right = std::int64_t{dosage_raw} - dphase_raw;
  const auto inside = [](std::int64_t units) { return units >= 0 && units <= kPgenHaplotypeUnit; };
  if (!inside(left) || !inside(right)) {
    return invalid(path, "pgen phased dosage haplotype components are outside [0, 1]: left=" +
                             format_component(left) + ", right=" + format_component(right));
  }
  return PgenPhasedDosage{false, static_cast<std::uint32_t>(left),
                          static_cast<std::uint32_t>(right)};
}

namespace {

// The phased dosage stored at `at` for a sample whose dosage total is `pair`.
Result<PgenPhasedDosage> stored_phased_dosage(std::string_view path, const std::uint8_t* at,
                                              const PgenDosagePair& pair) {
  // Signed read: the dphase sentinel and negative phases share the same 16 bits.
  const std::int16_t raw = load_i16_le(at);
  const bool phase_present = raw != kPgenDphaseMissing;
  if (phase_present) TAMSU_TRY(check_dphase_raw(path, raw));
  return validate_phased_dosage_pair(path, pair.present(), phase_present, pair.present_raw(),
                                     phase_present ? raw : 0);
}

}  // namespace

// The full track holds one 2-byte dphase per sample, with the sentinel allowed, and must end the
// record exactly. On failure `results` keeps the entries validated before the bad one.
Status validate_full_phased_dosage_track(std::string_view path, PgenBytes record,
                                         std::size_t position, std::uint64_t sample_count,
                                         std::span<const PgenDosagePair> pairs,
                                         std::vector<PgenPhasedDosage>* results) {
  if (pairs.size() != sample_count) {
    return TamsuError::internal("pgen full phased dosage totals do not match the sample count");
  }
  std::uint64_t end = 0;
  // position + 2 * sample_count is checked for overflow before the bounds test relies on it.
  if (__builtin_add_overflow(std::uint64_t{position}, 2 * sample_count, &end)) {
    return invalid(path, "pgen phased dosage offset is out of range");
  }
  if (end > record.size()) return invalid(path, "pgen record ended before expected data");
  if (end != record.size()) return trailing_bytes(path);
  if (results != nullptr) results->clear();
  for (std::uint64_t i = 0; i < sample_count; ++i) {
    TAMSU_ASSIGN_OR_RETURN(const PgenPhasedDosage result,
                           stored_phased_dosage(path, record.data() + position + 2 * i, pairs[i]));
    if (results != nullptr) results->push_back(result);
  }
  return ok_status();
}

// `results` gets one slot per dosage entry; a slot stays empty when the entry has no explicit
// phase. The ids are only checked for alignment with the pairs.
Status validate_variable_phased_dosage_record(
    std::string_view path, PgenBytes record, std::size_t position, std::uint8_t record_type,
    std::span<const std::uint64_t> ids, std::span<const PgenDosagePair> pairs,
    std::vector<std::optional<PgenPhasedDosage>>* results) {
  if (results != nullptr) results->assign(pairs.size(), std::nullopt);
  // Bit 7 of the record type marks a phased-dosage track. Without it, the dosage track must have
  // ended the record.
  if ((record_type & 0x80) == 0) {
    return position == record.size() ? ok_status() : Status(trailing_bytes(path));
  }
  if (ids.size() != pairs.size()) {
    return TamsuError::internal("pgen phased dosage totals and source indices are misaligned");
  }
  const std::uint64_t entries = pairs.size();
  std::size_t end = position;
  // For a full dosage track (type 2), every entry has a 2-byte dphase that may be the missing
  // sentinel.
  if (pgen_dosage_track_type(record_type) == 2) {
    if (!pgen_range_fits(position, 2 * entries, record.size())) {
      return invalid(path, "pgen record ended before expected data");
    }
    for (std::uint64_t k = 0; k < entries; ++k) {
      TAMSU_ASSIGN_OR_RETURN(const PgenPhasedDosage result,
                             stored_phased_dosage(path, record.data() + position + 2 * k, pairs[k]));
      if (results != nullptr) (*results)[k] = result;
    }
    end = position + 2 * entries;
  } else {
    // Other track types store a bitarray with one bit per entry, then dphase values only for the
    // entries whose bit is set.
    const std::uint64_t bit_bytes = ceil_div(entries, 8);
    if (!pgen_range_fits(position, bit_bytes, record.size())) {
      return invalid(path, "pgen record ended before expected data");
    }
    const PgenBytes bits = record.subspan(position, bit_bytes);
    const std::uint64_t phased = count_pgen_bits(bits, entries);
    const std::size_t values_at = position + bit_bytes;
    if (!pgen_range_fits(values_at, 2 * phased, record.size())) {
      return invalid(path, "pgen record ended before expected data");
    }
    // `v` counts the packed values consumed, which is the rank of entry k among the phased
    // entries.
    std::uint64_t v = 0;
    for (std::uint64_t k = 0; k < entries; ++k) {
      if (!pgen_bit_at(bits, k)) continue;
      const std::int16_t raw = load_i16_le(record.data() + values_at + 2 * v++);
      // In the sparse form a missing phase is expressed by a clear bit, so the sentinel is refused
      // here.
      if (raw == kPgenDphaseMissing) {
        return invalid(path,
                       "pgen sparse phased-dosage entry uses the full-track missing sentinel");
      }
      TAMSU_TRY(check_dphase_raw(path, raw));
      TAMSU_ASSIGN_OR_RETURN(const PgenPhasedDosage result,
                             validate_phased_dosage_pair(path, pairs[k].present(), true,
                                                         pairs[k].present_raw(), raw));
      if (results != nullptr) (*results)[k] = result;
    }
    end = values_at + 2 * phased;
  }
  return end == record.size() ? ok_status() : Status(trailing_bytes(path));
}

// `missing` stays sorted and holds haplotype positions in adjacent pairs 2p, 2p+1, so a binary
// search for 2p finds a sample's pair. Marking p = 3 missing inserts 6 and 7 once; clearing it
// erases both. Missing samples get values 0, 0.
void set_selected_haplotype_pair(PgenHaplotypeDecodeState& state, std::uint64_t position,
                                 bool missing, float left, float right) {
  state.values[2 * position] = missing ? 0.0f : left;
  state.values[2 * position + 1] = missing ? 0.0f : right;
  const auto at = std::lower_bound(state.missing.begin(), state.missing.end(), 2 * position);
  const bool listed = at != state.missing.end() && *at == 2 * position;
  if (missing && !listed) {
    const auto next = state.missing.insert(at, 2 * position);
    // `insert` returns the iterator to 2p, so its successor slot is where 2p + 1 belongs.
    state.missing.insert(next + 1, 2 * position + 1);
  } else if (!missing && listed) {
    state.missing.erase(at, at + 2);
  }
}

// Seeds every selected sample from its hard call: code 0 gives 0, 0; code 2 gives 1, 1 and dosage
// 32768; code 3 goes to the missing list; code 1 gives dosage 16384 and a phase from the phase
// track when there is one. The selection must be strictly increasing. Word and presence counters
// only move forward, and missing entries are appended in order.
void initialize_selected_hardcall_haplotypes(std::span<const std::uint64_t> selected,
                                             const PackedHardcalls& calls,
                                             const std::optional<PgenHardcallPhaseLayout>& layout,
                                             PgenBytes record, PgenHaplotypeDecodeState& state) {
  resize_haplotype_state(state, selected.size());
  // Het ranks are counted word by word as the selection moves forward; with explicit
  // presence, so is the number of phased hets before each rank.
  std::size_t word = 0;
  std::uint64_t hets_before_word = 0;
  std::uint64_t presence_counted_to = 0;
  std::uint64_t present_before = 0;
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const std::uint64_t sample = selected[p];
    const std::uint64_t w = sample / kSamplesPerWord;
    // Adds the hets of every word the selection has passed, so the rank of a het is
    // hets_before_word plus the hets below it in its own word.
    for (; word < w; ++word) {
      hets_before_word += std::popcount(heterozygous_bits(calls.words[word]));
    }
    const unsigned shift = 2 * (sample % kSamplesPerWord);
    const std::uint8_t code = (calls.words[w] >> shift) & 3;
    state.codes[p] = code;
    float* pair = &state.values[2 * p];
    switch (code) {
      case 0:
        break;
      case 2:
        pair[0] = pair[1] = 1.0f;
        state.dosage[p] = 2 * 16384;
        break;
      case 3:
        state.missing.push_back(2 * p);
        state.missing.push_back(2 * p + 1);
        break;
      default: {
        state.dosage[p] = 16384;
        if (!layout) break;
        // Mask of the code bits of the samples before this one in the word. For the sample at slot
        // 5, shift is 10 and `low` is 0x3FF, covering slots 0 to 4.
        const std::uint64_t low = shift == 0 ? 0 : (std::uint64_t{1} << shift) - 1;
        const std::uint64_t rank =
            hets_before_word + std::popcount(heterozygous_bits(calls.words[w]) & low);
        std::uint64_t phase_index = rank;
        // Presence bits are counted incrementally from the previous het's rank up to this rank, so
        // present_before is the number of present hets ranked below this one. A het whose own
        // presence bit is clear keeps kNoPhase. For presence bits 1, 0, 1, 1, 0, the het of rank 3
        // reads phase bit 2.
        if (layout->explicit_presence) {
          present_before += count_pgen_bits_from(record, layout->presence_bit + presence_counted_to,
                                                 rank - presence_counted_to);
          presence_counted_to = rank;
          if (!pgen_bit_at(record, layout->presence_bit + rank)) break;
          phase_index = present_before;
        }
        // A set phase bit puts ALT on the first haplotype, giving values 1, 0; a clear bit gives
        // 0, 1.
        const bool alt_first = pgen_bit_at(record, layout->phase_bit + phase_index);
        state.phase[p] = alt_first ? 1 : 0;
        pair[0] = alt_first ? 1.0f : 0.0f;
        pair[1] = alt_first ? 0.0f : 1.0f;
        break;
      }
    }
  }
}

// Seeks to the fixed-width record and reads it whole into the state's record and calls; the
// decoded call count must match the header's sample count.
Status read_fixed_width_phased_dosage_variant_record(std::string_view path, const File& file,
                                                     const PgenHeader& header,
                                                     std::uint64_t index,
                                                     PgenDecoderState& state) {
  TAMSU_TRY(seek_fixed_width_variant_record(path, header, index, state));
  TAMSU_TRY(read_fixed_width_variant_packed_sequential(file, header, state));
  if (state.calls.sample_count != header.sample_count) {
    return invalid(path, "pgen decoded category count does not match sample count");
  }
  return ok_status();
}

// Haplotype hard-call reads accept only variable-width files. The returned position is the byte
// after the main track, where the aux decoders start.
Result<std::size_t> read_plink2_variant_haplotype_main_track(std::string_view path,
                                                             const File& file,
                                                             const PgenHeader& header,
                                                             std::uint64_t index,
                                                             PgenDecoderState& state) {
  if (!header.variable_width()) {
    return TamsuError::unsupported_representation(
        "plink2 haplotype reads require variable-width explicit phased records");
  }
  return read_variable_width_main_track(path, file, header, index, state);
}

// For fixed-width phased-dosage files the record is read whole, and the dosages start right after
// the hard-call track. Variable-width records return the position after the main track.
Result<std::size_t> read_plink2_variant_haplotype_dosage_track(std::string_view path,
                                                               const File& file,
                                                               const PgenHeader& header,
                                                               std::uint64_t index,
                                                               PgenDecoderState& state) {
  switch (header.storage) {
    case PgenStorageMode::FixedPhasedDosage:
      TAMSU_TRY(read_fixed_width_phased_dosage_variant_record(path, file, header, index, state));
      return static_cast<std::size_t>(header.hardcall_track_bytes);
    case PgenStorageMode::VariableWidth:
      return read_plink2_variant_haplotype_main_track(path, file, header, index, state);
    default:
      return TamsuError::unsupported_representation(
          "plink2 haplotype dosage reads require explicit phased dosage records");
  }
}

// Record types of 32 or more carry dosage data and are refused here; bit 4 marks a hard-call phase
// track. Every selected het must have a phase, and that error is reported before any
// trailing-bytes error.
Status decode_plink2_haplotype_hardcall_aux(std::string_view path, const PgenHeader& header,
                                            std::uint64_t index, std::size_t position,
                                            std::span<const std::uint64_t> selected,
                                            PgenDecoderState& state,
                                            PgenHaplotypeDecodeState& haplotypes) {
  if (!header.variable_width() || index >= header.record_types.size()) {
    return TamsuError::internal("pgen hardcall haplotype decode requires a variable-width record");
  }
  const std::uint8_t type = header.record_types[index];
  if (type >= 32) {
    return TamsuError::unsupported_representation(
        "pgen haplotype hardcall read does not accept dosage records");
  }
  const PgenBytes record(state.record);
  std::optional<PgenHardcallPhaseLayout> layout;
  std::size_t end = position;
  if (type & 0x10) {
    TAMSU_ASSIGN_OR_RETURN(layout, hardcall_phase_layout(path, record, position, state.calls));
    end = layout->end;
  }
  initialize_selected_hardcall_haplotypes(selected, state.calls, layout, record, haplotypes);
  for (std::size_t p = 0; p < selected.size(); ++p) {
    if (haplotypes.codes[p] == 1 && haplotypes.phase[p] == kNoPhase) {
      return TamsuError::unsupported_representation(
          "unphased pgen heterozygous hardcall retained in haplotype read");
    }
  }
  if (end != record.size()) {
    return invalid(path, "pgen phased hardcall record has trailing or missing bytes");
  }
  return ok_status();
}

namespace {

// Eight haplotype values (0 or 1) from the eight bits of a byte, low bit first.
struct EightValues {
  float value[8];
};

// Built once on first use; entry b holds bit k of b as the float at index k, so one lookup expands
// 8 haplotypes.
const std::array<EightValues, 256>& byte_values() {
  static const std::array<EightValues, 256> table = [] {
    std::array<EightValues, 256> built{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned k = 0; k < 8; ++k) built[byte].value[k] = static_cast<float>((byte >> k) & 1);
    }
    return built;
  }();
  return table;
}

// Up to 57 bits of `bytes` from bit `first` on (bits past the end read as 0).
inline std::uint64_t load_bits(PgenBytes bytes, std::uint64_t first) {
  // Copies the 8 bytes from the byte holding `first`, or as many as remain, then drops the up to 7
  // bits before `first`. At least 57 requested bits therefore survive the shift.
  const std::uint64_t at = first / 8;
  std::uint64_t word = 0;
  if (at + 8 <= bytes.size()) {
    std::memcpy(&word, bytes.data() + at, 8);
  } else if (at < bytes.size()) {
    std::memcpy(&word, bytes.data() + at, bytes.size() - at);
  }
  return word >> (first % 8);
}

// Bit operations of the haplotype decoder: portable, and with the x86 instructions
// that do them in one step where the processor has them.
struct PortableBitOps {
  static unsigned count(std::uint64_t bits) { return static_cast<unsigned>(std::popcount(bits)); }
  // Places the low bits of `bits`, in order, at the set bits of `mask`.
  static std::uint64_t deposit(std::uint64_t bits, std::uint64_t mask) {
    std::uint64_t out = 0;
    // `mask & (~mask + 1)` isolates the lowest remaining set bit of mask; each turn places the
    // next low bit of `bits` there. For example, bits 0b10 with mask 0b1010 gives 0b1000.
    for (; mask != 0; mask &= mask - 1, bits >>= 1) {
      if (bits & 1) out |= mask & (~mask + 1);
    }
    return out;
  }
};

#if TAMSU_X86_SIMD
// The same operations as PortableBitOps, as single instructions: deposit is one pdep.
struct Bmi2BitOps {
  __attribute__((target("popcnt"))) static unsigned count(std::uint64_t bits) {
    return static_cast<unsigned>(__builtin_popcountll(bits));
  }
  __attribute__((target("bmi2"))) static std::uint64_t deposit(std::uint64_t bits,
                                                               std::uint64_t mask) {
    return _pdep_u64(bits, mask);
  }
};
#endif

// Writes the two haplotypes of every sample (2 values per sample) and lists the
// missing haplotype positions; false at the first heterozygous call without a phase.
//
// Works on the 2-bit codes in place: a word's even bits mark its samples' codes, so
// the phase bits, deposited at the even bits of its hets, give each het's first
// haplotype, and a shift by one puts the second haplotypes at the odd bits. The word
// then holds the 64 values of its 32 samples in output order.
template <class BitOps>
[[gnu::always_inline]] inline bool write_all_hardcall_haplotypes(
    const PackedHardcalls& calls, const PgenHardcallPhaseLayout* layout, PgenBytes record,
    float* out, std::vector<std::uint64_t>& missing) {
  const std::array<EightValues, 256>& table = byte_values();
  const std::uint64_t n = calls.sample_count;
  const std::size_t words = calls.words.size();
  // Every het must have a phase bit; they are then the phase bits in het order, so
  // the k-th het of the record takes phase bit k.
  std::uint64_t het_rank = 0;
  for (std::size_t w = 0; w < words; ++w) {
    // Codes past the last sample are not samples (an inverted track may have set them).
    const std::uint64_t word =
        w + 1 == words ? calls.words[w] & last_word_mask(n) : calls.words[w];
    // Splits the codes into bit planes at the even positions: het is code 1, hom_alt is code 2,
    // and low & high is code 3, the missing call.
    const std::uint64_t low = word & kLowBits;
    const std::uint64_t high = (word >> 1) & kLowBits;
    const std::uint64_t het = low & ~high;
    const std::uint64_t hom_alt = high & ~low;
    std::uint64_t alt_first = 0;
    if (het != 0) {
      if (layout == nullptr) return false;
      const unsigned hets = BitOps::count(het);
      // At most 32 hets per word, so the shift is safe, and load_bits supplies at least 57 bits.
      const std::uint64_t het_bits = (std::uint64_t{1} << hets) - 1;
      // With explicit presence, every het of the word must be marked present. Since all earlier
      // hets were too, each het's phase index equals its rank, which is why phase_bit + het_rank
      // is read directly.
      if (layout->explicit_presence &&
          (load_bits(record, layout->presence_bit + het_rank) & het_bits) != het_bits) {
        return false;
      }
      alt_first = BitOps::deposit(load_bits(record, layout->phase_bit + het_rank), het);
      het_rank += hets;
    }
    // Haplotype 2s carries ALT for hom-ALT and hets phased ALT-first; 2s + 1 for hom-ALT
    // and the other hets.
    const std::uint64_t haplotypes = hom_alt | alt_first | ((hom_alt | (het & ~alt_first)) << 1);
    const std::uint64_t sample0 = w * kSamplesPerWord;
    float* row = out + 2 * sample0;
    // Full words write all 64 floats through the byte table; the last partial word writes only its
    // 2 * (samples left) values so it never runs past the end of `out`.
    if (w + 1 < words || n % kSamplesPerWord == 0) {
      for (unsigned b = 0; b < 8; ++b) {
        std::memcpy(row + 8 * b, table[(haplotypes >> (8 * b)) & 0xFF].value, sizeof(EightValues));
      }
    } else {
      for (std::uint64_t k = 0; k < 2 * (n - sample0); ++k) {
        row[k] = static_cast<float>((haplotypes >> k) & 1);
      }
    }
    // Each missing sample's code sets its even bit in low & high, so the trailing zero count
    // halved is its slot. Words and bits are visited in increasing order, so the list comes out
    // sorted.
    for (std::uint64_t absent = low & high; absent != 0; absent &= absent - 1) {
      const std::uint64_t sample = sample0 + static_cast<unsigned>(std::countr_zero(absent)) / 2;
      missing.push_back(2 * sample);
      missing.push_back(2 * sample + 1);
    }
  }
  return true;
}

#if TAMSU_X86_SIMD
__attribute__((target("popcnt,bmi2"))) bool write_all_hardcall_haplotypes_bmi2(
    const PackedHardcalls& calls, const PgenHardcallPhaseLayout* layout, PgenBytes record,
    float* out, std::vector<std::uint64_t>& missing) {
  return write_all_hardcall_haplotypes<Bmi2BitOps>(calls, layout, record, out, missing);
}

// The deposit instruction is microcoded, and slower than the loop, before Zen 3.
bool have_fast_bmi2() {
  static const bool fast = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                           !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
  return fast;
}
#endif

// Chooses the pdep path when the processor has fast bmi2 and the portable loop otherwise; both
// give the same output.
bool write_all_hardcall_haplotypes_best(const PackedHardcalls& calls,
                                        const PgenHardcallPhaseLayout* layout, PgenBytes record,
                                        float* out, std::vector<std::uint64_t>& missing) {
#if TAMSU_X86_SIMD
  if (have_fast_bmi2()) {
    return write_all_hardcall_haplotypes_bmi2(calls, layout, record, out, missing);
  }
#endif
  return write_all_hardcall_haplotypes<PortableBitOps>(calls, layout, record, out, missing);
}

}  // namespace

// Decodes every sample, with no selection. `values` must hold 2 * sample_count floats and the
// words must match the sample count; otherwise it panics, as a caller error rather than a file
// error. Without a phase track, `layout` is null and any het fails the read.
Status decode_plink2_all_hardcall_haplotypes(std::string_view path, const PgenHeader& header,
                                             std::uint64_t index, std::size_t position,
                                             const PgenDecoderState& state,
                                             std::span<float> values,
                                             std::vector<std::uint64_t>& missing) {
  if (!header.variable_width() || index >= header.record_types.size()) {
    return TamsuError::internal("pgen hardcall haplotype decode requires a variable-width record");
  }
  const std::uint8_t type = header.record_types[index];
  if (type >= 32) {
    return TamsuError::unsupported_representation(
        "pgen haplotype hardcall read does not accept dosage records");
  }
  const PackedHardcalls& calls = state.calls;
  const std::uint64_t n = calls.sample_count;
  if (values.size() != 2 * n || calls.words.size() != packed_word_count(n)) {
    panic("haplotype values do not cover the samples");
  }
  const PgenBytes record(state.record);
  std::optional<PgenHardcallPhaseLayout> layout;
  std::size_t end = position;
  if (type & 0x10) {
    TAMSU_ASSIGN_OR_RETURN(layout, hardcall_phase_layout(path, record, position, calls));
    end = layout->end;
  }
  missing.clear();
  if (!write_all_hardcall_haplotypes_best(calls, layout ? &*layout : nullptr, record,
                                          values.data(), missing)) {
    return TamsuError::unsupported_representation(
        "unphased pgen heterozygous hardcall retained in haplotype read");
  }
  if (end != record.size()) {
    return invalid(path, "pgen phased hardcall record has trailing or missing bytes");
  }
  return ok_status();
}

// Fixed-width phased-dosage files take their own path. Variable-width records are seeded from the
// hard calls. Then the dosage track is overlaid, which records each entry's id and pair; the
// phased-dosage track is validated against those entries; and selected entries are applied.
// finalize_implicit_haplotype_dosages completes samples without an explicit phase.
Status decode_plink2_haplotype_dosage_aux(std::string_view path, const PgenHeader& header,
                                          std::uint64_t index, std::size_t position,
                                          std::span<const std::uint64_t> selected,
                                          PgenDecoderState& state,
                                          PgenHaplotypeDecodeState& haplotypes) {
  if (header.storage == PgenStorageMode::FixedPhasedDosage) {
    return decode_fixed_width_haplotype_dosages(path, header, selected, state, haplotypes);
  }
  if (!header.variable_width()) {
    return TamsuError::unsupported_representation(
        "plink2 haplotype dosage reads require explicit phased dosage records");
  }
  if (index >= header.record_types.size()) {
    return invalid(path, "pgen variant index is outside variable-width record table");
  }
  const std::uint8_t type = header.record_types[index];
  const PgenBytes record(state.record);
  std::optional<PgenHardcallPhaseLayout> layout;
  if (type & 0x10) {
    TAMSU_ASSIGN_OR_RETURN(layout, hardcall_phase_layout(path, record, position, state.calls));
    position = layout->end;
  }
  initialize_selected_hardcall_haplotypes(selected, state.calls, layout, record, haplotypes);
  // Cleared so that a record without a dosage track passes empty entry lists to the phased
  // validation.
  state.dosage_ids.clear();
  state.dosage_pairs.clear();
  const std::uint8_t track_type = pgen_dosage_track_type(type);
  if (track_type != 0) {
    // The overlay needs one value and one mask bit per selected position, ceil(n / 64) words; 100
    // selected samples take 2 words. Its outputs are scratch here: the haplotype values come from
    // the ids and pairs it records.
    state.values.assign(selected.size(), 0.0f);
    state.missing_mask.assign(ceil_div(selected.size(), 64), 0);
    TAMSU_ASSIGN_OR_RETURN(position,
                           overlay_variable_width_dosages(
                               path, record, position, track_type, header.sample_count, selected,
                               PgenDosageOutputs{state.values, state.missing, state.missing_mask},
                               &state.dosage_ids, &state.dosage_pairs));
  }
  TAMSU_TRY(validate_variable_phased_dosage_record(path, record, position, type, state.dosage_ids,
                                                   state.dosage_pairs, &haplotypes.entry_results));
  // A fresh cursor, since the dosage ids increase just as the selection does.
  PgenSelectionCursor cursor(selected);
  for (std::size_t k = 0; k < state.dosage_ids.size(); ++k) {
    const std::size_t p = cursor.find(state.dosage_ids[k]);
    if (p == PgenSelectionCursor::kNotSelected) continue;
    const PgenDosagePair& pair = state.dosage_pairs[k];
    haplotypes.dosage_state[p] = pair.present() ? kPresentDosageEntry : kMissingDosageEntry;
    haplotypes.dosage[p] = pair.present_raw();
    // Samples with an explicit phase are final and marked `set`; the others keep their dosage for
    // the finalize step.
    if (const std::optional<PgenPhasedDosage>& phased = haplotypes.entry_results[k]) {
      set_validated_pair(haplotypes, p, *phased);
      haplotypes.set[p] = 1;
    }
  }
  return finalize_implicit_haplotype_dosages(path, selected, haplotypes);
}

// Completes every selected sample not set from an explicit phase. A missing dosage entry makes the
// sample missing. A present dosage is split evenly unless the hard call is a phased het, in which
// case it follows that phase. Without an entry, the hard-call values stand. A present dosage
// clears a hard-call missing sample from the missing list.
Status finalize_implicit_haplotype_dosages([[maybe_unused]] std::string_view path,
                                           std::span<const std::uint64_t> selected,
                                           PgenHaplotypeDecodeState& state) {
  for (std::size_t p = 0; p < selected.size(); ++p) {
    if (state.set[p]) continue;
    const std::uint8_t code = state.codes[p];
    switch (state.dosage_state[p]) {
      case kMissingDosageEntry:
        set_selected_haplotype_pair(state, p, true, 0.0f, 0.0f);
        break;
      case kPresentDosageEntry: {
        const std::uint32_t dosage = state.dosage[p];
        if (code != 1) {
          // Without a het to follow, the dosage is split evenly (a dphase of 0, which
          // plink2 does not store).
          const float half = haplotype_value(dosage);
          set_selected_haplotype_pair(state, p, false, half, half);
          break;
        }
        if (state.phase[p] == kNoPhase) {
          return TamsuError::unsupported_representation(
              "pgen phased dosage is unavailable: the dosage lacks explicit phase and cannot be "
              "implicitly phased from a phased heterozygous hardcall");
        }
        // The ALT-carrying haplotype of the hard call takes as much of the dosage as it
        // can hold.
        const std::uint32_t alt = std::min<std::uint32_t>(dosage, 16384);
        // Dosage 20000 with phase 1 gives alt 16384, so left is 1.0 and right is 3616 / 16384,
        // about 0.221. With phase 0 the two values swap.
        const float alt_value = static_cast<float>(alt) / 16384.0f;
        const float other_value = static_cast<float>(dosage - alt) / 16384.0f;
        if (state.phase[p] == 1) {
          set_selected_haplotype_pair(state, p, false, alt_value, other_value);
        } else {
          set_selected_haplotype_pair(state, p, false, other_value, alt_value);
        }
        break;
      }
      default:
        // No dosage entry: the hard-call values from initialization stand, but a het without a
        // phase has no haplotypes to give.
        if (code == 1 && state.phase[p] == kNoPhase) {
          return TamsuError::unsupported_representation(
              "pgen phased dosage is unavailable for an unphased heterozygous hardcall");
        }
        break;
    }
  }
  return ok_status();
}

}  // namespace tamsu::plink2
