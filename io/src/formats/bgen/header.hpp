// Everything of a BGEN file except the genotype probabilities: the header block, the
// sample identifiers (embedded or from a .sample companion), each variant's
// identifying data (layout 2), and the metadata-only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/formats/bgen/io.hpp"
#include "io/read/blocks.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"

namespace tamsu::bgen {

enum class BgenLayout : std::uint8_t { layout1 = 1, layout2 = 2, other = 0 };

// Compression of the probability blocks, the raw two flag bits.
inline constexpr std::uint8_t kCompressionNone = 0;
inline constexpr std::uint8_t kCompressionZlib = 1;
inline constexpr std::uint8_t kCompressionZstd = 2;
inline constexpr std::uint8_t kCompressionReserved = 3;

struct BgenHeader {
  std::uint32_t offset = 0;  // the first variant block starts at offset + 4
  std::uint32_t header_length = 0;
  std::uint32_t variant_count = 0;
  std::uint32_t sample_count = 0;
  bool has_sample_identifiers = false;
  BgenLayout layout = BgenLayout::other;
  std::uint8_t compression = 0;

  // Reads from byte 0 up to and including the flags.
  static Result<BgenHeader> read_from(BgenFileReader& reader, std::string_view path);
  static Status validate(const BgenHeader& header, std::string_view path);

  std::uint64_t first_variant_offset() const { return std::uint64_t{offset} + 4; }
};

// An open BGEN file with its validated header; the reader stands just after the flags.
struct BgenReadSession {
  std::string path;
  BgenFileReader reader;
  BgenHeader header;

  static Result<BgenReadSession> open_owned(std::string_view path);
  // Positions the reader at the first variant block.
  void seek_to_variants() { reader.seek(header.first_variant_offset()); }
};

// The samples in file order: the embedded identifiers when the header has them (the
// companion is then never opened), else the companion .sample file.
Result<std::vector<SampleRecord>> read_bgen_samples_inner(
    BgenFileReader& reader, std::string_view bgen_path,
    const std::optional<std::string>& sample_path, const BgenHeader& header);

// The identifying data of one layout 2 variant, reusing the record's string capacity so
// that a loop over variants does not allocate per variant.
Status read_layout2_variant_identifying_data_into(BgenFileReader& reader, std::string_view path,
                                                  VariantRecord& record);
// Reads and discards the same fields, with the same biallelic check.
Status skip_layout2_variant_identifying_data(BgenFileReader& reader, std::string_view path);

// One row per variant, from the reader at the first variant; probability blocks are
// skipped.
Result<VariantMetadataBuffers> read_layout2_variant_metadata(BgenFileReader& reader,
                                                             std::string_view path,
                                                             std::uint32_t variant_count,
                                                             std::uint8_t compression);

// The sample and variant tables of a BGEN source, without genotypes.
Result<SourceMetadata> read_bgen_metadata(std::string_view bgen_path,
                                          const std::optional<std::string>& sample_path);

// The smallest number of bytes a layout 2 variant block can take (empty texts, two
// empty alleles and an empty probability block).
inline constexpr std::uint64_t kMinimumLayout2VariantBytes = 2 + 2 + 2 + 4 + 2 + 4 + 4 + 4;

}  // namespace tamsu::bgen
