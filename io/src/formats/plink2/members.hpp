// The member files of a PLINK 2 fileset.
#pragma once

#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::plink2 {

// The .pvar may be zstd-compressed (.pvar.zst).
struct Plink2Members {
  std::string pgen, pvar, psam;
  static constexpr auto fields() {
    return std::tuple{required_member("pgen", &Plink2Members::pgen),
                      required_member("pvar", &Plink2Members::pvar),
                      required_member("psam", &Plink2Members::psam)};
  }
};

}  // namespace tamsu::plink2
