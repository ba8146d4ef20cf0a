// Turning a format name and a members dictionary into a resolved source.
#pragma once

#include "py/python.hpp"

#include <optional>
#include <string>

#include "io/dispatch/format_table.hpp"

namespace tamsu::py {

using tamsu::SourceMembers;

// Parses a format spelling; raises ValueError "unsupported source format: {}" otherwise.
std::optional<SourceFormat> source_format_from_py(PyObject* text);

// Looks up a required member path; raises ValueError "missing source member: {}" when
// the key is absent, TypeError when the value is not a str, and ValueError when the
// path holds a NUL character.
std::optional<std::string> member_path(PyObject* members, const char* name);

// Resolves the members of `format` in lookup order; keys of other formats are ignored.
std::optional<SourceMembers> resolve_source_members(SourceFormat format, PyObject* members);

}  // namespace tamsu::py
