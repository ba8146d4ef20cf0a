// PGEN phase information: the hard-call phase track of variable-width records, the
// phased-dosage tracks (variable-width bit 7, fixed-width phased-dosage mode), their
// validation, and the haplotype values of the selected samples.
//
// Haplotype values come in pairs per selected sample p (positions 2p and 2p + 1) and
// count the ALT allele. Phased-dosage components are handled in units of 1/32768, in
// which every component a file can express is an exact integer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/packed.hpp"
#include "io/formats/plink2/pgen/bitpack.hpp"
#include "io/formats/plink2/pgen/dosage_track.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/pgen/io.hpp"

namespace tamsu::plink2 {

inline constexpr std::int16_t kPgenDphaseMissing = -32768;
inline constexpr std::uint32_t kPgenHaplotypeUnit = 32768;  // one haplotype = 32768

// Where the hard-call phase track of a record lies (bit positions from the record's
// first byte).
struct PgenHardcallPhaseLayout {
  bool explicit_presence = false;  // flag 1: presence bits select the phased hets
  std::uint64_t presence_bit = 0;
  std::uint64_t phase_bit = 0;
  std::size_t end = 0;  // first byte after the track
};

Result<PgenHardcallPhaseLayout> hardcall_phase_layout(std::string_view path, PgenBytes record,
                                                      std::size_t start,
                                                      const PackedHardcalls& calls);
Result<std::size_t> skip_hardcall_phase_track(std::string_view path, PgenBytes record,
                                              std::size_t start, const PackedHardcalls& calls);

// One sample's validated haplotype dosages, in units of 1/32768.
struct PgenPhasedDosage {
  bool missing = false;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// A dosage (raw, 1/16384) and its phase difference (raw, 1/16384): both present, both
// missing, or the inconsistent-sentinel error; components must lie in [0, 1].
Result<PgenPhasedDosage> validate_phased_dosage_pair(std::string_view path, bool dosage_present,
                                                     bool phase_present, std::uint16_t dosage_raw,
                                                     std::int16_t dphase_raw);

// The N dphase values at `position` of a fixed-width phased-dosage record. `results`
// receives one result per sample when given.
Status validate_full_phased_dosage_track(std::string_view path, PgenBytes record,
                                         std::size_t position, std::uint64_t sample_count,
                                         std::span<const PgenDosagePair> pairs,
                                         std::vector<PgenPhasedDosage>* results);

// The phased-dosage track of a variable-width record (bit 7), starting after the
// dosage track at `position`, and the exact record end. `results` receives one entry
// per dosage entry (nullopt: no explicit phase) when given.
Status validate_variable_phased_dosage_record(
    std::string_view path, PgenBytes record, std::size_t position, std::uint8_t record_type,
    std::span<const std::uint64_t> ids, std::span<const PgenDosagePair> pairs,
    std::vector<std::optional<PgenPhasedDosage>>* results);

// Haplotype values of the selection for one variant, with their scratch.
struct PgenHaplotypeDecodeState {
  std::vector<float> values;           // 2 per selected sample
  std::vector<std::uint64_t> missing;  // sorted haplotype positions
  std::vector<std::uint8_t> codes;     // hard call of each selected sample
  std::vector<std::uint8_t> phase;     // 0 / 1: phase bit of a phased het; 2: none
  std::vector<std::uint16_t> dosage;   // raw dosage (1/16384): hard call or explicit
  std::vector<std::uint8_t> dosage_state;  // 0 no entry, 1 present entry, 2 missing entry
  std::vector<std::uint8_t> set;       // the pair was set by an explicit phased dosage
  std::vector<std::optional<PgenPhasedDosage>> entry_results;
  std::vector<PgenPhasedDosage> full_results;

  static PgenHaplotypeDecodeState new_state(std::uint64_t selected_count);
};

// Writes one pair and keeps the missing list sorted.
void set_selected_haplotype_pair(PgenHaplotypeDecodeState& state, std::uint64_t position,
                                 bool missing, float left, float right);

// Fills values, missing positions, codes, phase bytes and dosages of the selection
// from the hard calls and, when the record has one, its phase track.
void initialize_selected_hardcall_haplotypes(std::span<const std::uint64_t> selected,
                                             const PackedHardcalls& calls,
                                             const std::optional<PgenHardcallPhaseLayout>& layout,
                                             PgenBytes record, PgenHaplotypeDecodeState& state);

// Reads variable-width record `index` and decodes its main track (keeping the LD
// reference); returns the position after the main track.
Result<std::size_t> read_plink2_variant_haplotype_main_track(std::string_view path,
                                                             const File& file,
                                                             const PgenHeader& header,
                                                             std::uint64_t index,
                                                             PgenDecoderState& state);
// Reads the record a haplotype-dosage read needs: fixed-width phased-dosage records or
// variable-width records (main track decoded).
Result<std::size_t> read_plink2_variant_haplotype_dosage_track(std::string_view path,
                                                               const File& file,
                                                               const PgenHeader& header,
                                                               std::uint64_t index,
                                                               PgenDecoderState& state);
// Reads fixed-width phased-dosage record `index` and loads its hard calls.
Status read_fixed_width_phased_dosage_variant_record(std::string_view path, const File& file,
                                                     const PgenHeader& header,
                                                     std::uint64_t index,
                                                     PgenDecoderState& state);

// Hard-call haplotypes of a variable-width record whose main track ends at `position`.
Status decode_plink2_haplotype_hardcall_aux(std::string_view path, const PgenHeader& header,
                                            std::uint64_t index, std::size_t position,
                                            std::span<const std::uint64_t> selected,
                                            PgenDecoderState& state,
                                            PgenHaplotypeDecodeState& haplotypes);

// The same for every sample of the record, straight into `values` (2 per sample) with
// the missing haplotype positions in `missing`: a byte of codes at a time.
Status decode_plink2_all_hardcall_haplotypes(std::string_view path, const PgenHeader& header,
                                             std::uint64_t index, std::size_t position,
                                             const PgenDecoderState& state,
                                             std::span<float> values,
                                             std::vector<std::uint64_t>& missing);

// Haplotype dosages of the record read by read_plink2_variant_haplotype_dosage_track.
Status decode_plink2_haplotype_dosage_aux(std::string_view path, const PgenHeader& header,
                                          std::uint64_t index, std::size_t position,
                                          std::span<const std::uint64_t> selected,
                                          PgenDecoderState& state,
                                          PgenHaplotypeDecodeState& haplotypes);

// Samples whose pair no explicit phased dosage set: implicit phasing of dosages from
// phased heterozygous hard calls, halves of dosages over homozygous or missing hard
// calls, and the hard-call pairs of samples without a dosage.
Status finalize_implicit_haplotype_dosages(std::string_view path,
                                           std::span<const std::uint64_t> selected,
                                           PgenHaplotypeDecodeState& state);

}  // namespace tamsu::plink2
