// The member files of a PLINK 2 fileset.
#pragma once

#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::plink2 {

struct Plink2Members {
  std::string pgen;
  std::string pvar;  // .pvar or .pvar.zst
  std::string psam;
  static constexpr auto fields() {
    return std::tuple{RequiredMember<Plink2Members>{"pgen", &Plink2Members::pgen},
                      RequiredMember<Plink2Members>{"pvar", &Plink2Members::pvar},
                      RequiredMember<Plink2Members>{"psam", &Plink2Members::psam}};
  }
};

}  // namespace tamsu::plink2
