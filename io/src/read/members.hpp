// The member files of a source. Each format's members type (in its folder) lists its
// fields once, by name and whether they are required:
//
//   struct Plink1Members {
//     std::string bed, bim, fam;
//     static constexpr auto fields() {
//       return std::tuple{required_member("bed", &Plink1Members::bed), ...};
//     }
//   };
//
// so that the binding resolves any format's members from a dictionary with one generic
// routine and the reads check every path without naming a format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "io/stream/file.hpp"

namespace tamsu {

template <class Members>
struct RequiredMember {
  const char* name;
  std::string Members::*path;
};

template <class Members>
struct OptionalMember {
  const char* name;
  std::optional<std::string> Members::*path;
};

template <class Members>
constexpr RequiredMember<Members> required_member(const char* name, std::string Members::*path) {
  return {name, path};
}

template <class Members>
constexpr OptionalMember<Members> optional_member(const char* name,
                                                  std::optional<std::string> Members::*path) {
  return {name, path};
}

// Calls visit(name, path) for every member path present, in lookup order.
template <class Members, class Visit>
void for_each_member_path(const Members& members, Visit&& visit) {
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          if constexpr (requires { (members.*(f.path)).has_value(); }) {
            if ((members.*(f.path)).has_value()) visit(f.name, *(members.*(f.path)));
          } else {
            visit(f.name, members.*(f.path));
          }
        };
        (one(field), ...);
      },
      Members::fields());
}

// Refuses a member path holding a NUL byte, which every system call would silently cut
// short at that byte and so read a different file.
template <class Members>
Status check_member_paths(const Members& members) {
  Status status;
  for_each_member_path(members, [&](const char*, const std::string& path) {
    if (status.ok()) status = check_path_has_no_nul(path);
  });
  return status;
}

}  // namespace tamsu
