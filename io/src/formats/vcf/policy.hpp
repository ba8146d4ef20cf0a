// Which reader a VCF-family path goes to, and the checks made before a record is read:
// thread counts, misrouted paths, and whether a region can use an index.
//
// The extension "bcf" (any letter case) names BCF, and so does BCF content under another
// name. Text is compressed (gzip or BGZF) when
// its first bytes say so, whatever its name; only a file that cannot be read is judged
// by its extension ("gz" or "bgz", any letter case), and its open then says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/read/blocks.hpp"

namespace tamsu::vcf {

enum class VcfPathKind : std::uint8_t { plain_text = 0, compressed_text = 1, bcf = 2 };

// The text after the last dot of the final path component; none when the name has no
// dot, its only dot is its first character, or it is not valid UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);
VcfPathKind classify_vcf_path(std::string_view path);
inline bool is_bcf_path(std::string_view path) { return classify_vcf_path(path) == VcfPathKind::bcf; }
bool is_compressed_vcf(std::string_view path);
// BCF by name (".bcf") or by content (BGZF data that starts with the BCF magic), so
// that a BCF file named like text VCF goes to the BCF reader.
bool holds_bcf(std::string_view path);

// With a thread count: 0, a BCF path and an uncompressed path are refused, in that order.
Status validate_threaded_read_support(std::string_view path, std::optional<std::size_t> threads);

// Guards against misrouting; the dispatcher never sends such paths.
Status ensure_text_vcf_supported(std::string_view path, bool threaded);
Status ensure_text_indexed_vcf_supported(std::string_view path);

// `path` + "." + `extension` (cohort.vcf.gz -> cohort.vcf.gz.tbi).
std::string companion_index_path(std::string_view path, std::string_view extension);
// A tabix or CSI companion exists (existence only; nothing is opened).
bool has_vcf_index(std::string_view path);

// The region an index could answer: the filter's region pushdown.
std::optional<filter::Region> filter_region(const filter::VariantFilter* filter);

// A region on a gz/bgz file without a companion index would mean decompressing the
// whole file to find a few records, so it is refused.
Status reject_unindexed_compressed_region(std::string_view path, const filter::VariantFilter* filter);

// True when the read goes through the index: a region, a compressed path and an index.
bool uses_vcf_index(std::string_view path, const filter::VariantFilter* filter);

}  // namespace tamsu::vcf
