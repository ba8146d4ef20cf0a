// The PGEN dosage track: explicit ALT dosages overlaid on a variant's hard calls.
//
// A dosage read expands the hard calls over the selection (0, 1, 2 and a missing list)
// and then applies every explicit dosage of the record: the sample takes the dosage,
// or becomes missing at the full-track sentinel. A record without a dosage track has
// dosages equal to its hard calls (plink2 omits the track in that case).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/packed.hpp"
#include "io/formats/plink2/pgen/bitpack.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/pgen/io.hpp"

namespace tamsu::plink2 {

inline constexpr std::uint16_t kPgenDosageMissing = 65535;
inline constexpr std::uint16_t kPgenDosageMax = 32768;

// Dosage track type t: bits 5-6 of the record-type byte.
inline std::uint8_t pgen_dosage_track_type(std::uint8_t record_type) {
  return (record_type >> 5) & 3;
}

// A forward-only position in the selection (strictly increasing sample indices).
struct PgenSelectionCursor {
  explicit PgenSelectionCursor(std::span<const std::uint64_t> selection)
      : selected(selection),
        // Strictly increasing indices from 0 that end at size - 1 are every sample.
        identity(!selection.empty() && selection.back() + 1 == selection.size()) {}

  std::span<const std::uint64_t> selected;
  std::size_t position = 0;
  bool identity = false;

  static constexpr std::size_t kNotSelected = SIZE_MAX;

  // The selection position of `sample` (kNotSelected when it is not selected),
  // advancing past smaller indices; samples must be asked for in increasing order. Runs
  // of consecutive indices (every sample, or a range) are crossed in one step, anything
  // else by binary search.
  std::size_t find(std::uint64_t sample) {
    if (identity) return sample < selected.size() ? static_cast<std::size_t>(sample) : kNotSelected;
    if (position >= selected.size()) return kNotSelected;
    const std::uint64_t current = selected[position];
    if (current >= sample) return current == sample ? position : kNotSelected;
    const std::uint64_t gap = sample - current;
    if (gap < selected.size() - position && selected[position + gap] == sample) {
      position += gap;
      return position;
    }
    const std::size_t end = gap < selected.size() - position ? position + gap : selected.size();
    position = static_cast<std::size_t>(
        std::lower_bound(selected.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                         selected.begin() + static_cast<std::ptrdiff_t>(end), sample) -
        selected.begin());
    return position < selected.size() && selected[position] == sample ? position : kNotSelected;
  }
};

// Where overlaid dosages go: one value per selected sample and the sorted missing
// positions. From the expansion of the hard calls (expand_hardcall_dosages) until the
// overlay finishes, missing positions are bits of `missing_mask` (bit p of word p / 64),
// so an entry is two stores however many hard-call-missing samples the track fills in.
struct PgenDosageOutputs {
  std::span<float> values;
  std::vector<std::uint64_t>& missing;
  std::vector<std::uint64_t>& missing_mask;
};

// Applies the entries of one track, in increasing sample order, to the outputs.
class PgenDosageOverlay {
 public:
  PgenDosageOverlay(std::span<const std::uint64_t> selected, PgenDosageOutputs outputs)
      : cursor_(selected), outputs_(outputs) {}

  // Applies a decoded entry to `sample` when it is selected.
  void apply(std::uint64_t sample, const PgenDosagePair& pair) {
    const std::size_t p = cursor_.find(sample);
    if (p == PgenSelectionCursor::kNotSelected) return;
    write(p, pair);
  }
  // Whether the selection is the first samples in order (every sample, most often),
  // so that a sample's position is its index.
  bool selects_a_prefix() const { return cursor_.identity; }
  // The entries of a list (ids increasing, raw values checked) over such a selection.
  void apply_to_prefix(std::span<const std::uint64_t> ids, const std::uint8_t* raw_values);
  // Lists the missing positions; once, after the last entry.
  void finish() { collect_missing_positions(outputs_.missing_mask, outputs_.missing); }

  static void collect_missing_positions(std::span<const std::uint64_t> mask,
                                        std::vector<std::uint64_t>& missing);

 private:
  // The value of selection position `p` and its missing bit.
  void write(std::size_t p, const PgenDosagePair& pair) {
    outputs_.values[p] = pair.value();
    std::uint64_t& word = outputs_.missing_mask[p / 64];
    const std::uint64_t bit = std::uint64_t{1} << (p % 64);
    word = pair.present() ? word & ~bit : word | bit;
  }

  PgenSelectionCursor cursor_;
  PgenDosageOutputs outputs_;
};

// The hard calls of the selection as dosages 0, 1, 2 (0 for missing calls, whose
// positions go to the mask; see PgenDosageOutputs). Selections of every sample expand a
// byte of codes at a time.
void expand_hardcall_dosages(const PackedHardcalls& calls, std::span<const std::uint64_t> selected,
                             std::span<float> values, std::vector<std::uint64_t>& missing_mask);

// Checks one raw dosage and applies it; returns the decoded pair.
Result<PgenDosagePair> overlay_selected_pgen_dosage(std::string_view path, std::uint64_t sample,
                                                    std::uint16_t raw, bool full_track,
                                                    PgenDosageOverlay& overlay);

// The N raw values of a fixed-width record (every value is checked) over outputs from
// expand_hardcall_dosages (the overlay finishes them); `pairs` receives one pair per
// sample when given.
Status overlay_fixed_width_dosages(std::string_view path, PgenBytes raw_values,
                                   std::uint64_t sample_count,
                                   std::span<const std::uint64_t> selected,
                                   PgenDosageOutputs outputs,
                                   std::vector<PgenDosagePair>* pairs);

// The dosage track of type t (1 list, 2 full, 3 bit array) at `position`, over outputs
// from expand_hardcall_dosages; returns the position after it. `ids` and `pairs`
// receive each entry of the track when given.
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
// main track is decoded into `calls` and ends at `position`: the values go to `values`
// (one per selected sample), the missing positions to the state's `missing`.
Status decode_plink2_variant_dosage_aux(std::string_view path, const PgenHeader& header,
                                        std::uint64_t index, std::size_t position,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state, std::span<float> values);

// The same for a fixed-width dosage or phased-dosage record read whole into the
// state's `record`, with its hard calls loaded into `calls`.
Status decode_fixed_width_dosage_record(std::string_view path, const PgenHeader& header,
                                        std::span<const std::uint64_t> selected,
                                        PgenDecoderState& state, std::span<float> values);

// Refuses a dosage read of a file that holds no dosage at all: fixed-width hard calls,
// or a variable-width table in which no record has a dosage track.
Status validate_pgen_has_dosages(const PgenHeader& header);

}  // namespace tamsu::plink2
