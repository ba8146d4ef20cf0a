// The variant-major haplotype matrix of one BGEN block: two rows per selected sample
// (haplotype 1, then haplotype 2), one column of rows per variant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "io/read/accumulate.hpp"
#include "io/formats/bgen/decode/payload.hpp"
#include "core/error.hpp"

namespace tamsu::bgen {

// Decodes the phased block in buffers.payload.decompressed and appends its haplotype
// values, resolved by the missing-data policy, as the next variant.
Status write_haplotype_variant(std::string_view path, std::uint32_t header_sample_count,
                               std::span<const std::uint64_t> selected,
                               HaplotypeDecodeBuffers& buffers, VariantMajorOutput& values);

// Appends the values already decoded into `buffers` as the next variant.
Status push_decoded_haplotypes(HaplotypeDecodeBuffers& buffers, VariantMajorOutput& values);

}  // namespace tamsu::bgen
