#include "io/read/blocks.hpp"

#include <string>

namespace tamsu {

namespace {

Status refuse(const char* message) { return TamsuError::unsupported_representation(message); }

bool is_vcf_family(SourceFormat format) {
  return format == SourceFormat::vcf || format == SourceFormat::bcf;
}

Status validate_genotype_hardcall(SourceFormat format, bool sparse) {
  if (format != SourceFormat::bgen) return ok_status();
  return sparse ? refuse("bgen sparse genotype reads are not implemented")
                : refuse("bgen hardcall genotype reads are not implemented; use dosage=\"dosage\"");
}

Status validate_genotype_dosage(SourceFormat format, bool sparse) {
  // The sparse refusal wins over the format's own, except for BGEN.
  if (format == SourceFormat::bgen) {
    return sparse ? refuse("bgen sparse genotype reads are not implemented") : ok_status();
  }
  if (sparse) return refuse("sparse dosage-backed genotype reads are intentionally unsupported");
  if (format == SourceFormat::plink1) {
    return refuse("plink1 does not support dosage-backed genotype reads");
  }
  return ok_status();
}

Status validate_haplotype_hardcall(SourceFormat format, bool sparse) {
  if (format == SourceFormat::bgen) {
    return sparse ? refuse("bgen sparse haplotype reads are not implemented; use dense haplotype "
                           "reads with sparse=False")
                  : refuse("bgen hardcall haplotype reads are not implemented; use "
                           "dosage=\"dosage\" for source-encoded phased haplotype dosage");
  }
  return ok_status();
}

Status validate_haplotype_dosage(SourceFormat format, bool sparse) {
  if (is_vcf_family(format)) {
    return sparse ? refuse("sparse haplotype reads are intentionally unsupported for "
                           "dosage-backed sources; use dense haplotype reads with sparse=False")
                  : refuse("VCF haplotype dosage reads are unsupported because VCF haplotype "
                           "support is hardcall GT-based");
  }
  if (!sparse) return ok_status();
  if (format == SourceFormat::plink2) {
    return refuse("plink2 sparse haplotype reads are intentionally unsupported for dosage-backed "
                  "sources; use dense haplotype reads with sparse=False");
  }
  return refuse(
      "bgen sparse haplotype reads are not implemented; use dense haplotype reads with "
      "sparse=False");
}

}  // namespace

Result<bool> parse_genotype_kind(std::string_view text) {
  if (text == "geno" || text == "haplo") return text == "haplo";
  return TamsuError::unsupported_representation("unsupported genotype kind: " + std::string(text));
}

Result<bool> parse_dosage_source(std::string_view text) {
  if (text == "hardcall" || text == "dosage") return text == "dosage";
  return TamsuError::invalid_option("unsupported dosage source: " + std::string(text));
}

Result<std::uint64_t> checked_sparse_indptr_len(std::uint64_t block_size) {
  if (block_size == UINT64_MAX) {
    return TamsuError::internal("sparse block column count is out of range");
  }
  return block_size + 1;
}

std::string_view source_format_name(SourceFormat format) noexcept {
  switch (format) {
    case SourceFormat::vcf: return "vcf";
    case SourceFormat::bcf: return "bcf";
    case SourceFormat::plink1: return "plink1";
    case SourceFormat::plink2: return "plink2";
    case SourceFormat::bgen: return "bgen";
  }
  return "unknown";
}

std::optional<SourceFormat> parse_source_format(std::string_view text) noexcept {
  for (auto format : {SourceFormat::vcf, SourceFormat::bcf, SourceFormat::plink1,
                      SourceFormat::plink2, SourceFormat::bgen}) {
    if (text == source_format_name(format)) return format;
  }
  return std::nullopt;
}

Status validate_block_support(SourceFormat format, bool haplotype, bool dosage, bool sparse) {
  if (haplotype && format == SourceFormat::plink1) {
    return refuse("unsupported haplotype format: plink1");
  }
  if (!haplotype) {
    return dosage ? validate_genotype_dosage(format, sparse)
                  : validate_genotype_hardcall(format, sparse);
  }
  return dosage ? validate_haplotype_dosage(format, sparse)
                : validate_haplotype_hardcall(format, sparse);
}

}  // namespace tamsu
