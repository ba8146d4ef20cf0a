#include "source.hpp"

namespace tamsu::py {

namespace {

// Paths go through the file-system encoding so that names holding undecodable bytes
// (surrogate-escaped by os.fsdecode) reach the file system unchanged.
std::optional<std::string> path_from_py(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "source member path must be str, not %.200s",
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  PyRef encoded(PyUnicode_EncodeFSDefault(value));
  if (!encoded) return std::nullopt;
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// The value under `name`, borrowed; nullptr with no error set when absent.
PyObject* lookup_member(PyObject* members, const char* name, bool& failed) {
  PyObject* value = PyDict_GetItemString(members, name);
  failed = false;
  if (value == nullptr && PyErr_Occurred()) failed = true;
  return value;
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
  bool failed = false;
  PyObject* value = lookup_member(members, name, failed);
  if (failed) return std::nullopt;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "missing source member: %s", name);
    return std::nullopt;
  }
  return path_from_py(value);
}

std::optional<SourceMembers> resolve_source_members(SourceFormat format, PyObject* members) {
  switch (format) {
    case SourceFormat::vcf: {
      auto vcf = member_path(members, "vcf");
      if (!vcf) return std::nullopt;
      return SourceMembers(VcfMembers{std::move(*vcf)});
    }
    case SourceFormat::bcf: {
      auto bcf = member_path(members, "bcf");
      if (!bcf) return std::nullopt;
      return SourceMembers(BcfMembers{std::move(*bcf)});
    }
    case SourceFormat::plink1: {
      auto bed = member_path(members, "bed");
      if (!bed) return std::nullopt;
      auto bim = member_path(members, "bim");
      if (!bim) return std::nullopt;
      auto fam = member_path(members, "fam");
      if (!fam) return std::nullopt;
      return SourceMembers(Plink1Members{std::move(*bed), std::move(*bim), std::move(*fam)});
    }
    case SourceFormat::plink2: {
      auto pgen = member_path(members, "pgen");
      if (!pgen) return std::nullopt;
      auto pvar = member_path(members, "pvar");
      if (!pvar) return std::nullopt;
      auto psam = member_path(members, "psam");
      if (!psam) return std::nullopt;
      return SourceMembers(Plink2Members{std::move(*pgen), std::move(*pvar), std::move(*psam)});
    }
    case SourceFormat::bgen: {
      auto bgen = member_path(members, "bgen");
      if (!bgen) return std::nullopt;
      bool failed = false;
      PyObject* sample_value = lookup_member(members, "sample", failed);
      if (failed) return std::nullopt;
      BgenMembers resolved{std::move(*bgen), std::nullopt};
      if (sample_value != nullptr) {
        resolved.sample = path_from_py(sample_value);
        if (!resolved.sample) return std::nullopt;
      }
      return SourceMembers(std::move(resolved));
    }
  }
  PyErr_SetString(PyExc_SystemError, "unknown source format code");
  return std::nullopt;
}

}  // namespace tamsu::py
