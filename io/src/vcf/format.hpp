// Text VCF in the format table (format "vcf").
#pragma once

#include <string_view>
#include <utility>

#include "blocks.hpp"
#include "source_members.hpp"
#include "vcf/policy.hpp"
#include "vcf/reads.hpp"
#include "vcf/text/metadata.hpp"
#include "vcf/text/session.hpp"

namespace tamsu {

struct VcfFormat {
  static constexpr SourceFormat code = SourceFormat::vcf;
  using Members = VcfMembers;
  using Session = TextVcfBlockSession;

  static Result<TextVcfBlockSession> open_session(const VcfMembers& members,
                                                  BlockReadOptions options) {
    if (is_bcf_path(members.vcf)) return route_bcf_path(members.vcf);
    return TextVcfBlockSession::open(members.vcf, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const VcfMembers& members) {
    return read_vcf_public_metadata(members.vcf);
  }
  static Result<BlockOutput> read_whole(const VcfMembers& members, BlockReadOptions options) {
    return read_vcf_whole_with_threads(members.vcf, std::move(options), std::nullopt);
  }

  // A .bcf path read as format "vcf" belongs to the BCF reader (its own folder and
  // entry). Every read of such a path comes here; until the BCF reader is wired in, it
  // is refused.
  static TamsuError route_bcf_path(std::string_view path) {
    static_cast<void>(path);
    return TamsuError::unsupported_representation("bcf reads are not implemented in this release");
  }
};

}  // namespace tamsu
