// Genotype-stage filter decisions on BGEN probability blocks.
//
// A variant whose metadata leaves the filter undecided is decoded once; the decoded
// values stay in the decode buffers, so a variant that passes is written from them
// without decoding again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "io/formats/bgen/decode/payload.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/metadata.hpp"

namespace tamsu::bgen {

// Decodes the block in buffers.payload.decompressed into buffers.values and
// buffers.missing and decides the filter on the selected samples' dosages. Complete
// unphased 8-bit and phased 16-bit blocks gather the filter's counts while decoding,
// so a filter on allele counts or frequencies needs no second pass.
Result<bool> decode_and_evaluate_dosage_filter(std::string_view path,
                                               std::uint32_t header_sample_count,
                                               std::span<const std::uint64_t> selected,
                                               DosageDecodeBuffers& buffers,
                                               const filter::VariantFilter& filter,
                                               const VariantRecord& record);

// Decodes the phased block in buffers.payload.decompressed into haplotype values (and
// per-sample dosages) and decides the filter on the per-sample dosages.
Result<bool> decode_and_evaluate_haplotype_filter(std::string_view path,
                                                  std::uint32_t header_sample_count,
                                                  std::span<const std::uint64_t> selected,
                                                  HaplotypeDecodeBuffers& buffers,
                                                  const filter::VariantFilter& filter,
                                                  const VariantRecord& record);

}  // namespace tamsu::bgen
