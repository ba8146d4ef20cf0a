// FORMAT/GT of text records: hard calls (ALT allele counts), phased haplotype alleles
// (dense values or the sparse list of ALT haplotypes), and the phasing probe.
//
// Ten tokens decode (0/0 0|0 0/1 0|1 1/0 1|0 1/1 1|1 ./. .|.); they are recognised
// inline, and the general routine runs only to name the reason of a refused token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter/model.hpp"
#include "io/hardcall/counts.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/variants.hpp"

namespace tamsu::vcf {

struct GtTokenResult {
  float value = 0.0f;     // ALT allele count (0.0 for a missing call)
  std::uint8_t code = 0;  // 0, 1, 2, or 3 for missing
  bool missing = false;
};

// The decoded token, or the reason it is refused: "non-diploid GT", "multiallelic GT"
// or "expected diploid biallelic hardcall" (checked in that order).
struct GtTokenDecode {
  std::optional<GtTokenResult> result;
  const char* reason = nullptr;
};
GtTokenDecode decode_gt_token(std::string_view token);

// The phased decoders compute statistics in mode GtDecodeMode::stats and nothing extra
// otherwise.

// Reused for every record; values hold one float per selected sample (0.0 where the
// call is missing, with its position listed in `missing`).
struct GtDecodeBuffers {
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  // One slot per selected sample: missing positions are written without a branch.
  std::vector<std::uint64_t> missing_scratch;
  std::optional<HardcallCounts> counts;
  std::optional<filter::VariantStats> stats;
};

// Two values per selected sample (haplotype 0, then 1: position 2k + h).
struct HaplotypeDenseDecodeBuffers {
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  std::optional<filter::VariantStats> stats;
};

// The haplotype positions (2k + h, ascending) that carry the ALT allele.
struct SparseHaplotypeDecode {
  std::vector<std::uint64_t> alt_haplotypes;
  bool has_missing = false;
  std::optional<filter::VariantStats> stats;
};

// Errors: "vcf record {CHROM:POS} is missing FORMAT/GT" and
// "vcf record {CHROM:POS} has unsupported GT: {reason}" (invalid-source).
// The values go to `out` (one per selected sample, e.g. the next row of a matrix).
Status decode_gt_record_into(std::string_view path, const TextVcfRecord& record,
                             std::span<const std::uint64_t> selected, GtDecodeMode mode,
                             float* out, GtDecodeBuffers& buffers);

// Tokens must be a|b with a, b in {., 0, 1}. An unphased "/" is an
// unsupported-representation error; other refusals are invalid-source errors.
// The 2 x selected values go to `out`.
Status decode_phased_gt_dense_record_into(std::string_view path, const TextVcfRecord& record,
                                          std::span<const std::uint64_t> selected,
                                          GtDecodeMode mode, float* out,
                                          HaplotypeDenseDecodeBuffers& buffers);
Status decode_phased_gt_sparse_record(std::string_view path, const TextVcfRecord& record,
                                      std::span<const std::uint64_t> selected, GtDecodeMode mode,
                                      SparseHaplotypeDecode& decoded);

// True when FORMAT has GT and the GT piece of any sample column (selected or not)
// holds a "|". Never fails.
bool text_record_has_phased_genotype(const TextVcfRecord& record);

}  // namespace tamsu::vcf
