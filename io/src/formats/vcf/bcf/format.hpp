// BCF in the format table.
#pragma once

#include "io/read/blocks.hpp"
#include "io/read/members.hpp"
#include "io/formats/vcf/bcf/session.hpp"

namespace tamsu::vcf {

struct BcfFormat {
  static constexpr SourceFormat code = SourceFormat::bcf;
  using Members = BcfMembers;
  using Session = BcfBlockSession;

  static Result<BcfBlockSession> open_session(const BcfMembers& members, BlockReadOptions options) {
    return BcfBlockSession::open(members.bcf, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const BcfMembers& members) {
    return read_bcf_metadata(members.bcf);
  }
  // Whole reads read every record even under a constant-false filter, which a stream's
  // session answers without reading.
  static Result<BlockOutput> read_whole(const BcfMembers& members, BlockReadOptions options) {
    return read_bcf_whole(members.bcf, std::move(options));
  }
};

}  // namespace tamsu::vcf
