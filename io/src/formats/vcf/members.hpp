// The member files of the VCF-family sources: one file each.
#pragma once

#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::vcf {

struct VcfMembers {
  std::string vcf;  // plain, gzip or BGZF text; a tabix/CSI index is found beside it
  static constexpr auto fields() {
    return std::tuple{required_member("vcf", &VcfMembers::vcf)};
  }
};

struct BcfMembers {
  std::string bcf;
  static constexpr auto fields() {
    return std::tuple{required_member("bcf", &BcfMembers::bcf)};
  }
};

}  // namespace tamsu::vcf
