// BGEN in the format table.
#pragma once

#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/session.hpp"
#include "io/read/blocks.hpp"
#include "io/read/members.hpp"

namespace tamsu::bgen {

struct BgenFormat {
  static constexpr SourceFormat code = SourceFormat::bgen;
  using Members = BgenMembers;
  using Session = BgenBlockSession;

  static Result<BgenBlockSession> open_session(const BgenMembers& members,
                                                     BlockReadOptions options) {
    return BgenBlockSession::open(members, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const BgenMembers& members) {
    return read_bgen_metadata(members.bgen, members.sample);
  }
};

}  // namespace tamsu::bgen
