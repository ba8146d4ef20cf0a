// Text VCF in the format table (format "vcf").
#pragma once

#include <string_view>
#include <utility>

#include "io/formats/vcf/members.hpp"
#include "io/formats/vcf/support.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/session.hpp"
#include "io/read/blocks.hpp"

namespace tamsu::vcf {

// The "vcf" entry of the format table: it ties together the VCF members, the text block session
// and the VCF family's read support.
struct VcfFormat {
  static constexpr std::string_view name = "vcf";
  using Members = VcfMembers;
  using Session = TextVcfBlockSession;
  static constexpr ReadSupport support = kVcfFamilySupport;

  static constexpr auto open_session = &TextVcfBlockSession::open;
  static constexpr auto open_whole_read = &TextVcfBlockSession::open_whole_read;
  // Metadata comes from the members' `vcf` entry alone.
  static Result<SourceMetadata> read_metadata(const VcfMembers& m) {
    return read_text_vcf_metadata(m.vcf);
  }
};

}  // namespace tamsu::vcf
