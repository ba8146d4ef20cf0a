// The PGEN main track: every sample's hard call, in the record encodings of
// variable-width files (two-bit, one-bit with a common-category byte, difflists over
// a constant base, LD-compressed against the latest non-LD record, inverted LD) and
// the plain two-bit track of fixed-width files.
//
// PGEN codes count ALT alleles (0 = homozygous REF, 3 = missing). The counted allele
// of a PLINK 2 variant is its first ALT allele, so the codes go into PackedHardcalls
// unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/packed.hpp"
#include "io/formats/plink2/pgen/bitpack.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/pgen/io.hpp"

namespace tamsu::plink2 {

// Decodes the main track of a read variable-width record into `calls` and returns the
// byte position just after it. The LD reference is only read; the caller replaces it
// (update_ld_reference).
Result<std::size_t> decode_variable_width_main_track(std::string_view path, PgenBytes record,
                                                     std::uint8_t record_type,
                                                     std::uint64_t sample_count,
                                                     const PackedHardcalls& ld_reference,
                                                     bool ld_reference_valid,
                                                     PackedHardcalls& calls);

// After a successful decode: a non-LD record becomes the reference of later LD records.
void update_ld_reference(std::uint8_t record_type, PgenDecoderState& state);

// Reads variable-width record `index` into the state's `record`, decodes its main track
// into `calls` and keeps the LD reference up to date; the position after the track.
Result<std::size_t> read_variable_width_main_track(std::string_view path, const File& file,
                                                   const PgenHeader& header, std::uint64_t index,
                                                   PgenDecoderState& state);

// Reads and decodes the main track of variant `index` into the state's `calls` and
// returns the position after the main track within the state's `record`.
// Variable-width files keep the LD reference up to date, so their variants must be
// decoded in order from the first one.
Result<std::size_t> read_plink2_variant_packed(std::string_view path, const File& file,
                                               const PgenHeader& header, std::uint64_t index,
                                               PgenDecoderState& state);

// Reads the next fixed-width record (see seek_fixed_width_variant_record) and loads
// its hard-call track into the state's `calls`; dosage bytes are read past.
Status read_fixed_width_variant_packed_sequential(const File& file, const PgenHeader& header,
                                                  PgenDecoderState& state);

// The encodings' steps.
Result<std::size_t> decode_one_bit_record_with_cursor(std::string_view path, PgenBytes record,
                                                      std::uint64_t sample_count,
                                                      PackedHardcalls& calls);
Result<std::size_t> decode_difflist_record(std::string_view path, PgenBytes record,
                                           std::uint64_t sample_count, std::uint64_t base_code,
                                           PackedHardcalls& calls);
Result<std::size_t> decode_ld_compressed_record(std::string_view path, PgenBytes record,
                                                std::uint64_t sample_count,
                                                const PackedHardcalls& ld_reference,
                                                bool inverted, PackedHardcalls& calls);
Status apply_difflist_entries(std::string_view path, PgenBytes record, std::size_t& cursor,
                              std::uint64_t sample_count, PackedHardcalls& calls);

}  // namespace tamsu::plink2
