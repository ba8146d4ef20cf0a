// Locating and reading PGEN variant records, and the per-read decoder state that
// holds the record bytes, the decoded calls and the LD reference across records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/packed.hpp"
#include "io/formats/plink2/pgen/header.hpp"

namespace tamsu::plink2 {

// One explicit dosage of a record: a checked raw value (units of 1/16384, kept so that
// haplotype components are exact) or the full-track missing sentinel 65535. One 16-bit
// word, so building one never splits a store.
struct PgenDosagePair {
  static constexpr std::uint16_t kMissingRaw = 65535;
  std::uint16_t raw = kMissingRaw;

  bool present() const { return raw != kMissingRaw; }
  // 0 for a missing entry.
  std::uint16_t present_raw() const { return present() ? raw : 0; }
  float value() const { return static_cast<float>(present_raw()) / 16384.0f; }
};

// Decoding scratch of one read or block session over one file; every buffer keeps its
// capacity from record to record. The dosage lists grow with the records that need
// them rather than being reserved for N up front.
struct PgenDecoderState {
  PackedHardcalls ld_reference;  // main track of the latest non-LD record
  std::vector<std::uint8_t> record;
  PackedHardcalls calls;  // main track of the current variant
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  std::vector<std::uint64_t> missing_mask;  // dosage overlays: one bit per selected sample
  std::vector<std::uint64_t> dosage_ids;
  std::vector<PgenDosagePair> dosage_pairs;
  bool ld_reference_valid = false;
  // Fixed-width sequential reads: offset of the next record.
  std::uint64_t fixed_next_offset = kPgenFixedHeaderBytes;

  static PgenDecoderState new_state(std::uint64_t sample_count, std::uint64_t selected_count);
};

// Positions the sequential reader at fixed-width record `index`.
Status seek_fixed_width_variant_record(std::string_view path, const PgenHeader& header,
                                       std::uint64_t index, PgenDecoderState& state);
// Reads the next fixed-width record (L bytes) into the state's `record`.
Status read_fixed_width_record_sequential(const File& file, const PgenHeader& header,
                                          PgenDecoderState& state);

// Reads variable-width record `index` (one positioned read) into the state's `record`.
// An index outside the record table fails with "pgen variant index is outside
// variable-width record table".
Status read_variable_width_record(std::string_view path, const File& file,
                                  const PgenHeader& header, std::uint64_t index,
                                  PgenDecoderState& state);

}  // namespace tamsu::plink2
