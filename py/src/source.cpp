#include "py/source.hpp"

#include <cstring>
#include <tuple>

#include "py/errors.hpp"

namespace tamsu::py {

namespace {

// Paths go through the file-system encoding so that names holding undecodable bytes
// (surrogate-escaped by os.fsdecode) reach the file system unchanged. A NUL would end
// the path early in every system call, so it is refused as Python's own path functions
// refuse it.
std::optional<std::string> path_from_py(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "source member path must be str, not %.200s",
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  PyRef encoded(PyUnicode_EncodeFSDefault(value));
  if (!encoded) return std::nullopt;
  const char* bytes = PyBytes_AS_STRING(encoded.get());
  const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
  if (std::memchr(bytes, '\0', length) != nullptr) {
    PyErr_Format(PyExc_ValueError, "source member %s: embedded null character in path", name);
    return std::nullopt;
  }
  return std::string(bytes, length);
}

// The value under `name`, borrowed; nullptr when absent (check PyErr_Occurred: a key
// whose hashing or comparison fails is an error, not an absent member).
PyObject* lookup_member(PyObject* members, const char* name) {
  PyRef key(PyUnicode_FromString(name));
  if (!key) return nullptr;
  return PyDict_GetItemWithError(members, key.get());
}

template <class Members>
bool resolve_field(PyObject* members, Members& out, const RequiredMember<Members>& field) {
  std::optional<std::string> path = member_path(members, field.name);
  if (!path) return false;
  out.*(field.path) = std::move(*path);
  return true;
}

// An optional member is looked up directly: absent means no such file, and a present
// value must be a str (None included).
template <class Members>
bool resolve_field(PyObject* members, Members& out, const OptionalMember<Members>& field) {
  PyObject* value = lookup_member(members, field.name);
  if (value == nullptr) return !PyErr_Occurred();
  std::optional<std::string> path = path_from_py(value, field.name);
  if (!path) return false;
  out.*(field.path) = std::move(*path);
  return true;
}

// The first member is the one that holds the genotypes: it names the source in a
// MemoryError raised while it is read.
template <class Members>
std::optional<SourceMembers> resolve_members_of(PyObject* members, SourceFormat format) {
  Members resolved;
  const bool ok = std::apply(
      [&](const auto&... field) { return (resolve_field(members, resolved, field) && ...); },
      Members::fields());
  if (!ok) return std::nullopt;
  note_reading(std::string(source_format_name(format)) + " source " +
               resolved.*(std::get<0>(Members::fields()).path));
  return SourceMembers(std::move(resolved));
}

}  // namespace

std::optional<SourceFormat> source_format_from_py(PyObject* text) {
  bool ok = false;
  const std::string_view spelling = utf8_view(text, ok);
  if (!ok) return std::nullopt;
  if (auto format = parse_source_format(spelling)) return format;
  PyErr_Format(PyExc_ValueError, "unsupported source format: %U", text);
  return std::nullopt;
}

std::optional<std::string> member_path(PyObject* members, const char* name) {
  PyObject* value = lookup_member(members, name);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "missing source member: %s", name);
    return std::nullopt;
  }
  return path_from_py(value, name);
}

std::optional<SourceMembers> resolve_source_members(SourceFormat format, PyObject* members) {
  std::optional<SourceMembers> resolved =
      visit_format(format, [&]<class Format>(std::type_identity<Format>) {
        return resolve_members_of<typename Format::Members>(members, format);
      });
  if (!resolved) return std::nullopt;
  return settle_source_members(std::move(*resolved));
}

}  // namespace tamsu::py
