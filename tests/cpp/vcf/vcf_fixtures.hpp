// Helpers of the VCF tests: a scratch directory, fixture files, the real tools
// (bgzip, tabix, bcftools, plink2) and a small record loop over the engine's pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/filter/expression.hpp"
#include "core/filter/ir.hpp"
#include "io/dispatch/format_table.hpp"
#include "io/formats/vcf/members.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"

namespace tamsu::vcf_testing {

// A fresh directory under the system temp dir, removed with its contents.
class ScratchDir {
 public:
  // mkdtemp fills in the trailing XXXXXX of the buffer in place, so `pattern` then names the
  // directory it made. On failure the test is marked failed, but construction still goes on and
  // `path_` takes whatever the buffer holds.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-vcf-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps removal errors from throwing out of a destructor; the
    // directory may simply be left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted because two copies would each remove the same directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Only joins `name` onto the directory path; nothing is created on disk.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Binary mode writes the bytes unchanged, and the default ofstream mode truncates an existing
// file. A failed open is not reported.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Reads the whole file through its stream buffer in binary mode, so line endings and NUL bytes
// come back as they were written.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command; the test fails when it exits non-zero.
inline bool run(const std::string& command) {
  // std::system returns the raw wait status rather than the exit code, so the message shows that
  // status.
  const int rc = std::system(command.c_str());
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return rc == 0;
}

// Standard output of a command.
inline std::string capture(const std::string& command) {
  std::string out;
  // Only the command's standard output is read; its standard error passes through to the test's
  // own.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // pclose gives the wait status; a non-zero status marks the test failed, but the output
  // collected so far is still returned.
  const int rc = ::pclose(pipe);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return out;
}

// Single quotes make the shell treat a path holding spaces or `$` literally.
inline std::string quote(const std::string& path) { return "'" + path + "'"; }

// Every entry of /proc/self/fd is counted, including `.`, `..` and the descriptor opendir holds
// itself. Only the difference between two calls is meaningful. The count is 0 when the directory
// cannot be opened.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// The header of a small VCF with the given sample names.
inline std::string vcf_header(const std::vector<std::string>& samples) {
  std::string text =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=1>\n##contig=<ID=2>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  // With no samples the FORMAT column is left out too, so the header line ends at INFO.
  if (!samples.empty()) text += "\tFORMAT";
  for (const std::string& s : samples) text += "\t" + s;
  return text + "\n";
}

// The decoders into their buffers' own values.
inline Status decode_gt_record(std::string_view path, const vcf::TextVcfRecord& record,
                               std::span<const std::uint64_t> selected, vcf::GtDecodeMode mode,
                               vcf::GtDecodeBuffers& buffers) {
  // The decoder writes through a raw pointer, so `values` is sized to one slot per selected sample
  // first.
  buffers.values.resize(selected.size());
  return vcf::decode_gt_record_into(path, record, selected, mode, buffers.values.data(), buffers);
}
inline Status decode_phased_gt_dense_record(std::string_view path, const vcf::TextVcfRecord& record,
                                            std::span<const std::uint64_t> selected,
                                            vcf::GtDecodeMode mode,
                                            vcf::HaplotypeDenseDecodeBuffers& buffers) {
  // Two haplotype slots per sample: 3 selected samples give 6 values.
  buffers.values.resize(selected.size() * 2);
  return vcf::decode_phased_gt_dense_record_into(path, record, selected, mode,
                                                 buffers.values.data(), buffers);
}
inline Status decode_ds_record(std::string_view path, const vcf::TextVcfRecord& record,
                               std::span<const std::uint64_t> selected,
                               vcf::DsDecodeBuffers& buffers, bool absent_as_missing = false) {
  buffers.values.resize(selected.size());
  return vcf::decode_ds_record_into(path, record, selected, buffers.values.data(), buffers,
                                    absent_as_missing);
}

// A "vcf" source as the binding resolves it (a .bcf path is read as BCF).
inline SourceMembers vcf_source(const std::string& path) {
  return settle_source_members(vcf::VcfMembers{path});
}

// On a compile error the test is marked failed and a filter of ConstFalse is returned, so the
// caller can still run.
inline filter::VariantFilter compile_filter(const filter::Json& json) {
  auto compiled = filter::VariantFilter::from_json_value(json);
  if (!compiled.ok()) ADD_FAILURE() << compiled.error().display();
  return compiled.ok() ? std::move(compiled).value()
                       : filter::VariantFilter(filter::Expr{filter::ConstFalse{}});
}

// Builds {"op":"predicate","name":name,"params":params}; params defaults to an empty object.
inline filter::Json predicate(const char* name, filter::Json params = filter::Json::object()) {
  return {{"op", "predicate"}, {"name", name}, {"params", std::move(params)}};
}
inline filter::Json region_filter(const std::string& region) {
  // For example, "1:2-40" becomes params {"value":"1:2-40"}.
  return predicate("region", {{"value", region}});
}

}  // namespace tamsu::vcf_testing
