// What the VCF-family formats serve: both read GT hard calls (genotypes and haplotypes,
// dense and sparse) and DS dosages (dense genotypes only). BCF's refusals name VCF.
#pragma once

#include "io/read/support.hpp"

namespace tamsu::vcf {

inline constexpr ReadSupport kVcfFamilySupport =
    ReadSupport()
        .refuse(ReadKind::sparse_dosage, kSparseDosageRefusal)
        .refuse(ReadKind::dense_haplotype_dosage,
                "VCF haplotype dosage reads are unsupported because VCF haplotype support is "
                "hardcall GT-based")
        .refuse(ReadKind::sparse_haplotype_dosage,
                "sparse haplotype reads are intentionally unsupported for dosage-backed sources; "
                "use dense haplotype reads with sparse=False");

}  // namespace tamsu::vcf
