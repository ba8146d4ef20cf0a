/*
 * Tests how a Python dict of member paths and a format string become typed source members.
 * Required keys are looked up in a fixed order, and the first one missing raises `ValueError`
 * naming it. Extra keys are ignored, and an optional member given as a non-string raises
 * `TypeError`. Paths keep bytes that are not valid UTF-8. A `vcf` member whose name ends in
 * `.bcf`, in either case, resolves to BCF members. Format names must match exactly, including
 * case.
 */
#include <gtest/gtest.h>

#include <string>

#include "py/errors.hpp"
#include "py/source.hpp"

namespace tamsu::py {
namespace {

using bgen::BgenMembers;
using plink1::Plink1Members;
using plink2::Plink2Members;
using vcf::BcfMembers;
using vcf::VcfMembers;

// The embedded interpreter is started by test_errors.cpp's environment.

PyRef dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  // The dict takes its own reference, so the `Py_DECREF` drops the caller's. Every value passed in
  // must therefore be a new reference.
  PyRef dict(PyDict_New());
  for (const auto& [key, value] : items) {
    PyDict_SetItemString(dict.get(), key, value);
    Py_DECREF(value);
  }
  return dict;
}

PyObject* text(const char* value) { return PyUnicode_FromString(value); }

// Consumes the pending exception and formats it as class name and message.
std::string take_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  PyRef message(PyObject_Str(value));
  return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
         PyUnicode_AsUTF8(message.get());
}

TEST(ResolveSourceMembers, Plink1LooksUpBedBimFamInOrder) {
  PyRef complete = dict_of({{"bed", text("a.bed")}, {"bim", text("a.bim")},
                            {"fam", text("a.fam")}, {"extra", PyLong_FromLong(1)}});
  auto members = resolve_source_members(SourceFormat::plink1, complete.get());
  ASSERT_TRUE(members.has_value());
  const auto& plink1 = std::get<Plink1Members>(*members);
  EXPECT_EQ(plink1.bed, "a.bed");
  EXPECT_EQ(plink1.fam, "a.fam");

  PyRef no_bim = dict_of({{"bed", text("a.bed")}, {"fam", text("a.fam")}});
  EXPECT_FALSE(resolve_source_members(SourceFormat::plink1, no_bim.get()).has_value());
  EXPECT_EQ(take_error(), "ValueError: missing source member: bim");

  PyRef only_fam = dict_of({{"fam", text("a.fam")}});
  // Both `bed` and `bim` are missing, but only `bed` is reported, since lookup stops at the first
  // missing key.
  EXPECT_FALSE(resolve_source_members(SourceFormat::plink1, only_fam.get()).has_value());
  EXPECT_EQ(take_error(), "ValueError: missing source member: bed");
}

TEST(ResolveSourceMembers, BgenSampleIsOptionalButMustBeText) {
  PyRef without = dict_of({{"bgen", text("x.bgen")}});
  auto members = resolve_source_members(SourceFormat::bgen, without.get());
  ASSERT_TRUE(members.has_value());
  EXPECT_FALSE(std::get<BgenMembers>(*members).sample.has_value());

  PyRef with = dict_of({{"bgen", text("x.bgen")}, {"sample", text("x.sample")}});
  members = resolve_source_members(SourceFormat::bgen, with.get());
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(std::get<BgenMembers>(*members).sample, "x.sample");

  // `dict_of` drops one reference per value, so the borrowed `None` needs one added first.
  Py_INCREF(Py_None);
  PyRef none_sample = dict_of({{"bgen", text("x.bgen")}, {"sample", Py_None}});
  EXPECT_FALSE(resolve_source_members(SourceFormat::bgen, none_sample.get()).has_value());
  // Only the prefix is checked, so any `TypeError` message passes.
  EXPECT_EQ(take_error().rfind("TypeError: ", 0), 0u);
}

TEST(ResolveSourceMembers, PathsKeepUndecodableBytes) {
  // The stray `\xff` byte is not valid UTF-8 and must survive the round trip into the stored path
  // unchanged.
  PyRef path(PyUnicode_DecodeFSDefault("/d/caf\xff.vcf"));
  // `release()` hands the new reference to `dict_of`, which drops it after insertion.
  PyRef members_dict = dict_of({{"vcf", path.release()}});
  auto members = resolve_source_members(SourceFormat::vcf, members_dict.get());
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(std::get<VcfMembers>(*members).vcf, "/d/caf\xff.vcf");
}

TEST(ResolveSourceMembers, VcfSourceNamedAsBcfIsReadAsBcf) {
  // The extension check ignores case.
  for (const char* name : {"/d/x.bcf", "/d/x.BCF"}) {
    PyRef members_dict = dict_of({{"vcf", text(name)}});
    auto members = resolve_source_members(SourceFormat::vcf, members_dict.get());
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(format_of(*members), SourceFormat::bcf) << name;
    EXPECT_EQ(std::get<BcfMembers>(*members).bcf, name);
  }
  // Only the final extension counts, so `.bcf` in the middle of the name still means VCF.
  PyRef text_dict = dict_of({{"vcf", text("/d/x.bcf.vcf.gz")}});
  auto members = resolve_source_members(SourceFormat::vcf, text_dict.get());
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(format_of(*members), SourceFormat::vcf);
}

TEST(SourceFormatFromPy, MatchesExactSpellings) {
  PyRef plink2(text("plink2"));
  EXPECT_EQ(source_format_from_py(plink2.get()), SourceFormat::plink2);
  PyRef upper(text("VCF"));
  // Format names are case-sensitive, so `VCF` is rejected.
  EXPECT_FALSE(source_format_from_py(upper.get()).has_value());
  EXPECT_EQ(take_error(), "ValueError: unsupported source format: VCF");
}

}  // namespace
}  // namespace tamsu::py
