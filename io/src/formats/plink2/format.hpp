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

  static constexpr auto open_session = &Plink2BlockSession::open;
  // The hard-call whole reads have strategies that skip what the request does not need.
  static constexpr auto open_whole_read = &open_plink2_whole_read;
  static Result<SourceMetadata> read_metadata(const Plink2Members& m) {
    return read_plink2_metadata(m.pgen, m.pvar, m.psam);
  }
};

}  // namespace tamsu::plink2
