// The member files of a PLINK 1 fileset.
#pragma once

#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::plink1 {

struct Plink1Members {
  std::string bed, bim, fam;
  static constexpr auto fields() {
    return std::tuple{required_member("bed", &Plink1Members::bed),
                      required_member("bim", &Plink1Members::bim),
                      required_member("fam", &Plink1Members::fam)};
  }
};

}  // namespace tamsu::plink1
