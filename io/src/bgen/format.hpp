// BGEN in the format table.
#pragma once

#include "bgen/header.hpp"
#include "bgen/session.hpp"
#include "blocks.hpp"
#include "source_members.hpp"

namespace tamsu {

// The BGEN table entry. Sessions and metadata both come from the resolved members. Metadata reads
// only the .bgen path and the optional .sample path, passing the sample path on even when it is
// absent.
struct BgenFormat {
  static constexpr SourceFormat code = SourceFormat::bgen;
  using Members = BgenMembers;
  using Session = bgen::BgenBlockSession;

  static Result<bgen::BgenBlockSession> open_session(const BgenMembers& members,
                                                     BlockReadOptions options) {
    return bgen::BgenBlockSession::open(members, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const BgenMembers& members) {
    return bgen::read_bgen_metadata(members.bgen, members.sample);
  }
};

}  // namespace tamsu
