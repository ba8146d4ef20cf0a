// The PGEN header: storage mode, dimensions and, for variable-width files, the record
// table (one type byte and one file offset per variant) through which every record is
// located.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"

namespace tamsu::plink2 {

enum class PgenStorageMode : std::uint8_t {
  FixedHardcalls = 0x02,
  FixedDosage = 0x03,
  FixedPhasedDosage = 0x04,
  VariableWidth = 0x10,
};

inline constexpr std::uint64_t kPgenFixedHeaderBytes = 12;
inline constexpr std::uint64_t kPgenVariantBlockSize = 65536;

struct PgenHeader {
  // Variable-width only: the type byte of each variant in the table and its record
  // offsets (record i spans record_offsets[i] to record_offsets[i + 1]).
  std::vector<std::uint8_t> record_types;
  std::vector<std::uint64_t> record_offsets;
  std::uint64_t variant_count = 0;         // M
  std::uint64_t sample_count = 0;          // N
  std::uint64_t hardcall_track_bytes = 0;  // ceil(N / 4)
  // Fixed-width only: where record 0 starts (after the provisional-REF flag bytes when
  // the header carries them) and the length L of every record.
  std::uint64_t fixed_records_offset = kPgenFixedHeaderBytes;
  std::uint64_t fixed_record_bytes = 0;
  PgenStorageMode storage = PgenStorageMode::FixedHardcalls;

  bool variable_width() const { return storage == PgenStorageMode::VariableWidth; }
  // Variants covered by the record table (all M unless read through the prefix reader).
  std::uint64_t table_variant_count() const { return record_types.size(); }
};

// Record length L of a fixed-width mode with N samples.
std::uint64_t fixed_width_record_bytes(PgenStorageMode storage, std::uint64_t sample_count);

// The whole header, record table included.
Result<PgenHeader> read_supported_pgen_header(std::string_view path);
// The header with the record table of the first min(limit, M) variants only; the rest
// of the table is skipped.
Result<PgenHeader> read_supported_pgen_header_prefix(std::string_view path, std::uint64_t limit);
// The reader behind both, on an open file. `prefix` selects the prefix reading and the
// wording of the unsupported-mode message.
Result<PgenHeader> read_supported_pgen_header_inner(std::string_view path, const File& file,
                                                    bool prefix, std::uint64_t limit);

// Opens the .pgen for record reads (records are read at their offsets).
Result<File> open_pgen_payload(std::string_view path);

Status validate_plink2_dimensions(std::string_view path, const PgenHeader& header,
                                  std::uint64_t psam_sample_count,
                                  std::uint64_t pvar_variant_count);
Status validate_plink2_sample_count(std::string_view path, const PgenHeader& header,
                                    std::uint64_t psam_sample_count);

// The acceptance rule for one variable-width record-type byte.
Status validate_supported_variable_record_type_at(std::string_view path,
                                                  std::uint64_t variant_index,
                                                  std::uint8_t record_type);

std::string unsupported_mode_message(std::uint8_t mode, bool prefix);

// Whether any variant of the table carries a dosage track. A dosage read of a file
// where none does is refused as a whole ("pgen does not contain dosage values");
// otherwise records without a track stand for dosages equal to their hard calls.
bool pgen_table_has_dosage_track(const PgenHeader& header);

}  // namespace tamsu::plink2
