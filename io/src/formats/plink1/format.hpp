// PLINK 1 in the format table.
#pragma once

#include <string_view>

#include "io/formats/plink1/members.hpp"
#include "io/formats/plink1/session.hpp"
#include "io/read/blocks.hpp"
#include "io/read/support.hpp"

namespace tamsu::plink1 {

// One message shared by the four haplotype refusals.
inline constexpr std::string_view kPlink1HaplotypeRefusal = "unsupported haplotype format: plink1";

// The format table entry for PLINK 1: member files, session type, read support and entry points.
// Only dense and sparse hard-call reads are left unrefused.
struct Plink1Format {
  static constexpr std::string_view name = "plink1";
  using Members = Plink1Members;
  using Session = Plink1BlockSession;
  // Hard-call genotypes only.
  static constexpr ReadSupport support =
      ReadSupport()
          .refuse(ReadKind::dense_dosage, "plink1 does not support dosage-backed genotype reads")
          .refuse(ReadKind::sparse_dosage, kSparseDosageRefusal)
          .refuse(ReadKind::dense_haplotype, kPlink1HaplotypeRefusal)
          .refuse(ReadKind::sparse_haplotype, kPlink1HaplotypeRefusal)
          .refuse(ReadKind::dense_haplotype_dosage, kPlink1HaplotypeRefusal)
          .refuse(ReadKind::sparse_haplotype_dosage, kPlink1HaplotypeRefusal);

  // Opening and metadata reads go to the PLINK 1 session's open and to read_plink1_metadata; the
  // session's open also refuses haplotype and dosage requests itself.
  static constexpr auto open_session = &Plink1BlockSession::open;
  static constexpr auto read_metadata = &read_plink1_metadata;
};

}  // namespace tamsu::plink1
