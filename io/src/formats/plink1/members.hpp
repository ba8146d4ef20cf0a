// The member files of a PLINK 1 fileset.
#pragma once

#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::plink1 {

struct Plink1Members {
  std::string bed;
  std::string bim;
  std::string fam;
  static constexpr auto fields() {
    return std::tuple{RequiredMember<Plink1Members>{"bed", &Plink1Members::bed},
                      RequiredMember<Plink1Members>{"bim", &Plink1Members::bim},
                      RequiredMember<Plink1Members>{"fam", &Plink1Members::fam}};
  }
};

}  // namespace tamsu::plink1
