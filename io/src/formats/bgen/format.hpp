// BGEN in the format table.
#pragma once

#include <string_view>

#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/members.hpp"
#include "io/formats/bgen/session.hpp"
#include "io/read/blocks.hpp"
#include "io/read/support.hpp"

namespace tamsu::bgen {

// Registers BGEN with the generic read machinery. BgenFormat binds the format's member files, its
// block session and its metadata read, and its support table refuses each hardcall read kind and
// each sparse read kind, each with a message saying what to use instead. Only dense dosage and
// dense haplotype dosage reads remain. The two shared refusal texts give sparse hardcall and
// sparse dosage requests the same message, and likewise both sparse haplotype kinds.
inline constexpr std::string_view kBgenSparseGenotypeRefusal =
    "bgen sparse genotype reads are not implemented";
inline constexpr std::string_view kBgenSparseHaplotypeRefusal =
    "bgen sparse haplotype reads are not implemented; use dense haplotype reads with sparse=False";

struct BgenFormat {
  static constexpr std::string_view name = "bgen";
  using Members = BgenMembers;
  using Session = BgenBlockSession;
  // Only dosage-backed dense reads: genotype dosages and phased haplotype dosages.
  static constexpr ReadSupport support =
      ReadSupport()
          .refuse(ReadKind::dense_hardcall,
                  "bgen hardcall genotype reads are not implemented; use dosage=\"dosage\"")
          .refuse(ReadKind::sparse_hardcall, kBgenSparseGenotypeRefusal)
          .refuse(ReadKind::sparse_dosage, kBgenSparseGenotypeRefusal)
          .refuse(ReadKind::dense_haplotype,
                  "bgen hardcall haplotype reads are not implemented; use dosage=\"dosage\" for "
                  "source-encoded phased haplotype dosage")
          .refuse(ReadKind::sparse_haplotype, kBgenSparseHaplotypeRefusal)
          .refuse(ReadKind::sparse_haplotype_dosage, kBgenSparseHaplotypeRefusal);

  // A whole read may start at its window's first record (offsets from scan_bgen_records).
  static constexpr bool takes_window_offsets = true;
  static constexpr auto open_session = &BgenBlockSession::open;
  // Reads only the sample and variant tables; m.sample, the companion path, is opened only when
  // the file embeds no identifiers.
  static Result<SourceMetadata> read_metadata(const BgenMembers& m) {
    return read_bgen_metadata(m.bgen, m.sample);
  }
};

}  // namespace tamsu::bgen
