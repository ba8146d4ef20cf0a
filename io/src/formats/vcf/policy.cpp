/*
 * Decides which reader a VCF-family path goes to and checks a read request before any record is
 * read. classify_vcf_path looks only at the extension of the final path component.
 * is_compressed_vcf and holds_bcf read the file's first bytes and fall back to the name only when
 * that read gives nothing. The threaded-read and misrouting checks build on these. The index
 * checks combine a filter's region pushdown with a ".tbi" or ".csi" file beside the path.
 */
#include "io/formats/vcf/policy.hpp"

#include <sys/stat.h>

#include "io/stream/file.hpp"
#include "io/stream/gzip.hpp"

namespace tamsu::vcf {

namespace {

// Unequal lengths fail at once. Only 'A' to 'Z' are folded to lower case; every other byte,
// including non-ASCII ones, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool path_exists(const std::string& path) {
  // c_str() would stop at an embedded NUL, so stat could describe a different, shorter path; such
  // a path counts as absent instead.
  if (!check_path_has_no_nul(path).ok()) return false;
  struct stat info {};
  // Only stat's success is used, so a directory with the companion's name also counts as existing.
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this, ".." would have its last dot at index 1 and yield an empty extension.
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads, such as ".bcf", has no extension. A trailing dot, as in "x.",
  // still yields an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  return name.substr(dot + 1);
}

VcfPathKind classify_vcf_path(std::string_view path) {
  const std::optional<std::string_view> extension = path_extension(path);
  // A name without an extension, such as "cohort" or "/data/.vcf", is taken as plain text.
  if (!extension) return VcfPathKind::plain_text;
  if (equals_ignoring_ascii_case(*extension, "bcf")) return VcfPathKind::bcf;
  // "cohort.vcf.gz" gives "gz", which is compressed. "cohort.VCF" gives "VCF", which falls through
  // to plain text.
  if (equals_ignoring_ascii_case(*extension, "gz") || equals_ignoring_ascii_case(*extension, "bgz")) {
    return VcfPathKind::compressed_text;
  }
  return VcfPathKind::plain_text;
}

bool is_compressed_vcf(std::string_view path) {
  // The name decides only when the magic check returns nothing. So a gzip file named "x.vcf" is
  // compressed, and a readable plain file named "x.vcf.gz" is not.
  return stream::starts_with_gzip_magic(path).value_or(classify_vcf_path(path) ==
                                                       VcfPathKind::compressed_text);
}

bool holds_bcf(std::string_view path) {
  // When the name is not enough, the first 4 decompressed bytes must be "BCF" followed by byte 2.
  // A file that cannot be read, or that is shorter than 4 bytes, gives no match.
  if (is_bcf_path(path)) return true;
  const std::optional<std::string> start = stream::gzip_first_bytes(path, 4);
  return start && *start == std::string_view("BCF\x02", 4);
}

Status validate_threaded_read_support(std::string_view path, std::optional<std::size_t> threads) {
  // Without a count the read is unthreaded, and every path kind passes.
  if (!threads) return ok_status();
  if (*threads == 0) {
    return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
  }
  // BCF is judged by name here, so BCF content under a text name reaches the compression check
  // instead.
  const VcfPathKind kind = classify_vcf_path(path);
  if (kind == VcfPathKind::bcf) {
    return TamsuError::invalid_source(path,
                                      "threaded BCF reads are not supported by the vexil backend");
  }
  if (!is_compressed_vcf(path)) {
    return TamsuError::invalid_source(
        path, "threaded reads are only supported for compressed VCF sources");
  }
  return ok_status();
}

Status ensure_text_vcf_supported(std::string_view path, bool threaded) {
  const VcfPathKind kind = classify_vcf_path(path);
  // BCF is refused by name. A threaded read also needs compressed content, whatever the file is
  // named.
  if (kind == VcfPathKind::bcf || (threaded && !is_compressed_vcf(path))) {
    return TamsuError::internal("text VCF backend called for unsupported source " +
                                display_path_lossy(path));
  }
  return ok_status();
}

Status ensure_text_indexed_vcf_supported(std::string_view path) {
  if (!is_compressed_vcf(path)) {
    return TamsuError::internal("indexed text VCF backend called for uncompressed source " +
                                display_path_lossy(path));
  }
  return ok_status();
}

std::string companion_index_path(std::string_view path, std::string_view extension) {
  std::string companion(path);
  companion += '.';
  companion += extension;
  return companion;
}

bool has_vcf_index(std::string_view path) {
  // The ".tbi" companion is checked first; the ".csi" path is checked only when no ".tbi" exists.
  return path_exists(companion_index_path(path, "tbi")) ||
         path_exists(companion_index_path(path, "csi"));
}

std::optional<filter::Region> filter_region(const filter::VariantFilter* filter) {
  // No filter means there is no region to push down.
  if (filter == nullptr) return std::nullopt;
  return filter->concrete_region_pushdown();
}

Status reject_unindexed_compressed_region(std::string_view path,
                                          const filter::VariantFilter* filter) {
  // The cheap region test comes first, so a read without a region never opens the file or stats
  // companion paths.
  if (filter_region(filter) && is_compressed_vcf(path) && !has_vcf_index(path)) {
    return TamsuError::invalid_source(path, "region filter on compressed VCF requires an index");
  }
  return ok_status();
}

bool uses_vcf_index(std::string_view path, const filter::VariantFilter* filter) {
  // These are the refusal's conditions with the index present. For a region on compressed content,
  // either this returns true or the refusal fires.
  return filter_region(filter) && is_compressed_vcf(path) && has_vcf_index(path);
}

}  // namespace tamsu::vcf
