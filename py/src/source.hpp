// Turning a format name and a members dictionary into a resolved source.
#pragma once

#include "python.hpp"

#include <optional>
#include <string>
#include <variant>

#include "blocks.hpp"

namespace tamsu::py {

struct VcfMembers {
  std::string vcf;
};
struct BcfMembers {
  std::string bcf;
};
struct Plink1Members {
  std::string bed;
  std::string bim;
  std::string fam;
};
struct Plink2Members {
  std::string pgen;
  std::string pvar;
  std::string psam;
};
struct BgenMembers {
  std::string bgen;
  std::optional<std::string> sample;
};

// One alternative per format, in SourceFormat order.
using SourceMembers =
    std::variant<VcfMembers, BcfMembers, Plink1Members, Plink2Members, BgenMembers>;

// Parses a format spelling; raises ValueError "unsupported source format: {}" otherwise.
std::optional<SourceFormat> source_format_from_py(PyObject* text);

// Looks up a required member path; raises ValueError "missing source member: {}" when
// the key is absent and TypeError when the value is not a str.
std::optional<std::string> member_path(PyObject* members, const char* name);

// Resolves the members of `format` in lookup order; keys of other formats are ignored.
std::optional<SourceMembers> resolve_source_members(SourceFormat format, PyObject* members);

}  // namespace tamsu::py
