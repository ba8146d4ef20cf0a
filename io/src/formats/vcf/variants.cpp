#include "io/formats/vcf/variants.hpp"

namespace tamsu::vcf {

Status check_biallelic_alt(std::string_view path, std::string_view chrom, std::uint32_t pos,
                           std::string_view alt_alleles) {
  const bool multi = alt_alleles.find(',') != std::string_view::npos;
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

std::vector<SampleRecord> haplotype_sample_records(std::span<const SampleRecord> kept,
                                                   std::span<const std::uint64_t> source_indices) {
  std::vector<SampleRecord> rows;
  rows.reserve(kept.size() * 2);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::uint64_t source = kept[k].source_sample_index.value_or(
        k < source_indices.size() ? source_indices[k] : k);
    for (std::uint64_t haplotype = 0; haplotype < 2; ++haplotype) {
      SampleRecord row = kept[k];
      row.source_sample_index = source;
      row.haplotype_index = haplotype;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace tamsu::vcf
