// PLINK 1 in the format table.
#pragma once

#include "io/read/blocks.hpp"
#include "io/formats/plink1/session.hpp"
#include "io/read/members.hpp"

namespace tamsu::plink1 {

struct Plink1Format {
  static constexpr SourceFormat code = SourceFormat::plink1;
  using Members = Plink1Members;
  using Session = Plink1BlockSession;

  static Result<Plink1BlockSession> open_session(const Plink1Members& members,
                                                 BlockReadOptions options) {
    return Plink1BlockSession::open(members, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const Plink1Members& members) {
    return read_plink1_metadata(members);
  }
};

}  // namespace tamsu::plink1
