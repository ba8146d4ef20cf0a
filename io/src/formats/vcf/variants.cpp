/*
 * Rejects VCF records whose ALT field does not hold exactly one allele, naming the record as
 * chrom:pos in the error.
 */
#include "io/formats/vcf/variants.hpp"

#include <string>

namespace tamsu::vcf {

Status check_biallelic_alt(std::string_view path, std::string_view chrom, std::uint32_t pos,
                           std::string_view alt_alleles) {
  // More than one allele is detected only by a comma in the raw ALT text.
  const bool multi = alt_alleles.find(',') != std::string_view::npos;
  // Any non-empty ALT without a comma passes, and an empty ALT falls through to the "is not
  // biallelic" error.
  if (!multi && !alt_alleles.empty()) return ok_status();
  const std::string record = std::string(chrom) + ":" + std::to_string(pos);
  if (multi) {
    return TamsuError::invalid_source(
        path, "vcf dense reads require biallelic records; record " + record +
                  " has multi-ALT alleles: multi-ALT records are not supported");
  }
  return TamsuError::invalid_source(
      path, "vcf dense reads require biallelic records; record " + record + " is not biallelic");
}

}  // namespace tamsu::vcf
