// BCF in the format table.
#pragma once

#include <string_view>
#include <utility>

#include "io/formats/vcf/bcf/session.hpp"
#include "io/formats/vcf/members.hpp"
#include "io/formats/vcf/support.hpp"
#include "io/read/blocks.hpp"

namespace tamsu::vcf {

struct BcfFormat {
  static constexpr std::string_view name = "bcf";
  using Members = BcfMembers;
  using Session = BcfBlockSession;
  static constexpr ReadSupport support = kVcfFamilySupport;

  static Result<BcfBlockSession> open_session(const BcfMembers& members, BlockReadOptions options) {
    return BcfBlockSession::open(members.bcf, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const BcfMembers& members) {
    return read_bcf_metadata(members.bcf);
  }
  // Whole reads read every record even under a constant-false filter, which a stream's
  // session answers without reading.
  static Result<BcfBlockSession> open_whole_read(const BcfMembers& members,
                                                 BlockReadOptions options) {
    return BcfBlockSession::open_whole_read(members.bcf, std::move(options));
  }
};

}  // namespace tamsu::vcf
