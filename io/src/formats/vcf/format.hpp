// Text VCF in the format table (format "vcf").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "io/read/blocks.hpp"
#include "io/read/members.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/reads.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/session.hpp"

namespace tamsu::vcf {

struct VcfFormat {
  static constexpr SourceFormat code = SourceFormat::vcf;
  using Members = VcfMembers;
  using Session = TextVcfBlockSession;

  static Result<TextVcfBlockSession> open_session(const VcfMembers& members,
                                                  BlockReadOptions options) {
    if (is_bcf_path(members.vcf)) return refuse_bcf_stream(members.vcf);
    return TextVcfBlockSession::open(members.vcf, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const VcfMembers& members) {
    return read_vcf_public_metadata(members.vcf);
  }
  static Result<BlockOutput> read_whole(const VcfMembers& members, BlockReadOptions options) {
    return read_vcf_whole_with_threads(members.vcf, std::move(options), std::nullopt);
  }

  // Whole reads and metadata reads of a .bcf path given as format "vcf" go to the BCF
  // reader; a stream is one session type per format, so a BCF stream is opened as
  // format "bcf" and this one says so rather than reading binary records as text.
  static TamsuError refuse_bcf_stream(std::string_view path) {
    return TamsuError::unsupported_representation(
        "bcf source " + std::string(path) + " streams as format \"bcf\", not \"vcf\"");
  }
};

}  // namespace tamsu::vcf
