// BGEN in the format table.
#pragma once

#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/session.hpp"
#include "io/read/blocks.hpp"
#include "io/read/members.hpp"

namespace tamsu {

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
