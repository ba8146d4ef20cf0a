// PLINK 2 in the format table.
#pragma once

#include <string_view>

#include "io/formats/plink2/members.hpp"
#include "io/formats/plink2/metadata.hpp"
#include "io/formats/plink2/session.hpp"
#include "io/formats/plink2/whole_read.hpp"
#include "io/read/blocks.hpp"
#include "io/read/support.hpp"

namespace tamsu::plink2 {

struct Plink2Format {
  static constexpr std::string_view name = "plink2";
  using Members = Plink2Members;
  using Session = Plink2BlockSession;
  // Everything but sparse dosages.
  static constexpr ReadSupport support =
      ReadSupport()
          .refuse(ReadKind::sparse_dosage, kSparseDosageRefusal)
          .refuse(ReadKind::sparse_haplotype_dosage,
                  "plink2 sparse haplotype reads are intentionally unsupported for dosage-backed "
                  "sources; use dense haplotype reads with sparse=False");

  static Result<Plink2BlockSession> open_session(const Plink2Members& members,
                                                 BlockReadOptions options) {
    return Plink2BlockSession::open(members, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const Plink2Members& members) {
    return read_plink2_metadata(members.pgen, members.pvar, members.psam);
  }
  // The hard-call whole reads have strategies that skip what the request does not need.
  static Result<Plink2WholeRead> open_whole_read(const Plink2Members& members,
                                                 BlockReadOptions options) {
    return Plink2WholeRead::open(members, std::move(options));
  }
};

}  // namespace tamsu::plink2
