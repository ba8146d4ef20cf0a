// Phased haplotypes of BCF records: two values per selected sample (haplotype 0, then
// 1), and the minor-allele orientation of sparse haplotype columns.
#pragma once

#include <span>
#include <string_view>

#include <htslib/vcf.h>

#include "core/error.hpp"
#include "io/formats/vcf/bcf/decode.hpp"
#include "io/formats/vcf/bcf/source.hpp"

namespace tamsu::vcf {

// Writes 0.0 or 1.0 for each allele of the selected samples into `values` (2 per
// sample: position 2k + h), with missing alleles (and both haplotypes of a sample
// without GT) listed in `missing`. A second allele without the phase mark is the
// unsupported-representation error "vcf haplotype read record {} contains an unphased
// GT separator in a retained haplotype variant"; the other refusals are those of the
// hard-call decoder.
Status decode_bcf_phased_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                                const BcfSampleSelection& samples, std::span<float> values,
                                BcfMissingPositions& missing);

// Orients a column of 0/1 haplotype values on the minor allele: when the ALT allele is
// on more than half of the haplotypes every value v becomes 1 - v (a tie is not
// flipped). Returns whether it flipped.
bool flip_haplotypes_to_minor_allele(std::span<float> values);

}  // namespace tamsu::vcf
