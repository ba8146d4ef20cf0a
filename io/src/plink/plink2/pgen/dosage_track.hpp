// The PGEN dosage track: explicit ALT dosages overlaid on a variant's hard calls.
//
// A dosage read expands the hard calls over the selection (0, 1, 2 and a missing list)
// and then applies every explicit dosage of the record: the sample takes the dosage,
// or becomes missing at the full-track sentinel. A record without a dosage track has
// dosages equal to its hard calls (plink2 omits the track in that case).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "plink/plink2/pgen/bitpack.hpp"
#include "plink/plink2/pgen/header.hpp"
#include "plink/plink2/pgen/io.hpp"

namespace tamsu {

inline constexpr std::uint16_t kPgenDosageMissing = 65535;
inline constexpr std::uint16_t kPgenDosageMax = 32768;

// Dosage track type t: bits 5-6 of the record-type byte.
inline std::uint8_t pgen_dosage_track_type(std::uint8_t record_type) {
  return (record_type >> 5) & 3;
}

// A forward-only position in the selection (strictly increasing sample indices).
struct PgenSelectionCursor {
  std::span<const std::uint64_t> selected;
  std::size_t position = 0;

  // The selection position of `sample`, advancing past smaller indices; samples must
  // be asked for in increasing order.
  std::optional<std::size_t> find(std::uint64_t sample) {
    while (position < selected.size() && selected[position] < sample) ++position;
    if (position < selected.size() && selected[position] == sample) return position;
    return std::nullopt;
  }
};

// Where overlaid dosages go: one value per selected sample and the sorted missing
// positions.
struct PgenDosageOutputs {
  std::span<float> values;
  std::vector<std::uint64_t>& missing;
};

// Checks one raw dosage and applies it to a selected sample; returns the decoded pair.
Result<PgenDosagePair> overlay_selected_pgen_dosage(std::string_view path, std::uint64_t sample,
                                                    std::uint16_t raw, bool full_track,
                                                    PgenSelectionCursor& cursor,
                                                    PgenDosageOutputs& outputs);

// The N raw values of a fixed-width record (every value is checked); `pairs` receives
// one pair per sample when given.
Status overlay_fixed_width_dosages(std::string_view path, PgenBytes raw_values,
                                   std::uint64_t sample_count,
                                   std::span<const std::uint64_t> selected,
                                   PgenDosageOutputs outputs,
                                   std::vector<PgenDosagePair>* pairs);

// The dosage track of type t (1 list, 2 full, 3 bit array) at `position`; returns the
// position after it. `ids` and `pairs` receive each entry of the track when given.
Result<std::size_t> overlay_variable_width_dosages(std::string_view path, PgenBytes record,
                                                   std::size_t position, std::uint8_t track_type,
                                                   std::uint64_t sample_count,
                                                   std::span<const std::uint64_t> selected,
                                                   PgenDosageOutputs outputs,
                                                   std::vector<std::uint64_t>* ids,
                                                   std::vector<PgenDosagePair>* pairs);

// The dosages of variant `index` over the selection, into the state's `values` and
// `missing`. Variable-width files must be read in order from the first variant (the
// LD reference). A variable-width record without a dosage track gives its hard calls.
Status read_plink2_variant_dosage(std::string_view path, const File& file,
                                  const PgenHeader& header, std::uint64_t index,
                                  std::span<const std::uint64_t> selected,
                                  PgenDecoderState& state);

// The same for a variable-width record already read into the state's `record` whose
// main track is decoded into `calls` and ends at `position`.
Status decode_plink2_variant_dosage_aux(std::string_view path, const PgenHeader& header,
                                        std::uint64_t index, std::size_t position,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state);

// Refuses a dosage read of a file that holds no dosage at all: fixed-width hard calls,
// or a variable-width table in which no record has a dosage track.
Status validate_pgen_has_dosages(const PgenHeader& header);

}  // namespace tamsu
