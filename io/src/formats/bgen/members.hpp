// The member files of a BGEN source.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "io/read/members.hpp"

namespace tamsu::bgen {

struct BgenMembers {
  std::string bgen;
  std::optional<std::string> sample;  // the .sample companion, when the file has no identifiers
  static constexpr auto fields() {
    return std::tuple{required_member("bgen", &BgenMembers::bgen),
                      optional_member("sample", &BgenMembers::sample)};
  }
};

}  // namespace tamsu::bgen
