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

  static constexpr auto open_session = &BcfBlockSession::open;
  // Whole reads read every record even under a constant-false filter, which a stream's
  // session answers without reading.
  static constexpr auto open_whole_read = &BcfBlockSession::open_whole_read;
  static Result<SourceMetadata> read_metadata(const BcfMembers& m) {
    return read_bcf_metadata(m.bcf);
  }
};

}  // namespace tamsu::vcf
