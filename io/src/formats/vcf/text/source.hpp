// Opening a text VCF: the reader stack chosen by the extension, the header, the keep
// list, and the index policy that decides between a whole-file pass and index chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/index.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::vcf {

// Which reader stack a text input runs on.
enum class TextVcfInputKind : std::uint8_t { plain = 0, gzip = 1, bgzf = 2, threaded_bgzf = 3 };

// An opened text VCF positioned after its #CHROM line.
struct TextVcfInput {
  stream::LineReader reader;
  TextVcfInputKind kind = TextVcfInputKind::plain;
  std::vector<SampleRecord> samples;  // one per sample column, in file order
  DenseSampleSelection selection;
};

// The stack of a path by its first bytes: plain, or for gzip content the BGZF reader when
// htslib finds BGZF (with `threads` workers when given) and zlib for other gzip. A
// file that cannot be opened is "vcf open error: {}".
Result<stream::LineReader> open_text_vcf_reader(std::string_view path,
                                                std::optional<std::size_t> threads,
                                                TextVcfInputKind& kind);

// Opens, reads the header and resolves the keep list. With a keep list every selected
// record carries its source column in `source_sample_index`.
Result<TextVcfInput> open_text_vcf_input(std::string_view path,
                                         const std::optional<std::vector<std::string>>& keep,
                                         std::optional<std::size_t> threads);
// The same over an already opened reader.
Result<TextVcfInput> open_text_vcf_input_from_reader(
    std::string_view path, stream::LineReader reader, TextVcfInputKind kind,
    const std::optional<std::vector<std::string>>& keep);

struct TextSampleSelection {
  std::vector<SampleRecord> samples;
  DenseSampleSelection selection;
};
// Reads the header and resolves the keep list, then closes the file.
Result<TextSampleSelection> open_text_sample_selection(
    std::string_view path, const std::optional<std::vector<std::string>>& keep);

// An input restricted to the chunks of a region. Without chunks (the chromosome is not
// in the index) no record is read and `has_chunks` is false.
struct IndexedTextVcfInput {
  TextVcfInput input;
  filter::Region region;
  bool has_chunks = false;
};

// Opens the BGZF file, queries the index, reads the header from the start and then
// restricts the reader to the region's chunks.
Result<IndexedTextVcfInput> open_indexed_text_vcf_input(
    std::string_view path, const std::optional<std::vector<std::string>>& keep,
    const filter::Region& region, std::optional<std::size_t> threads);

// The index policy of a whole read. `whole(TextVcfInput&)` runs over every record,
// `indexed(IndexedTextVcfInput&)` over the region's chunks, and
// `empty(const TextSampleSelection&)` answers a constant-false filter without reading a
// record. All three return the same Result type.
template <class Whole, class Indexed, class Empty>
auto read_text_vcf_with_optional_index(std::string_view path,
                                       const std::optional<std::vector<std::string>>& keep,
                                       const filter::VariantFilter* filter,
                                       std::optional<std::size_t> threads, Whole&& whole,
                                       Indexed&& indexed, Empty&& empty)
    -> decltype(whole(std::declval<TextVcfInput&>())) {
  const bool threaded = threads.has_value();
  if (is_constant_false_filter(filter)) {
    TAMSU_TRY(ensure_text_vcf_supported(path, threaded));
    TAMSU_ASSIGN_OR_RETURN(const TextSampleSelection selection,
                           open_text_sample_selection(path, keep));
    return empty(selection);
  }
  if (uses_vcf_index(path, filter)) {
    TAMSU_TRY(ensure_text_indexed_vcf_supported(path));
    TAMSU_ASSIGN_OR_RETURN(IndexedTextVcfInput input,
                           open_indexed_text_vcf_input(path, keep, *filter_region(filter), threads));
    return indexed(input);
  }
  TAMSU_TRY(reject_unindexed_compressed_region(path, filter));
  TAMSU_TRY(ensure_text_vcf_supported(path, threaded));
  TAMSU_ASSIGN_OR_RETURN(TextVcfInput input, open_text_vcf_input(path, keep, threads));
  return whole(input);
}

// An input opened by the index policy, owned by a read or a block session: every
// record, or the chunks of an indexed region (whose records outside it are dropped), or
// no reader at all when a constant-false filter leaves nothing to read.
struct PolicyTextVcfInput {
  std::optional<stream::LineReader> reader;
  TextVcfInputKind kind = TextVcfInputKind::plain;
  std::vector<SampleRecord> samples;
  DenseSampleSelection selection;
  std::optional<filter::Region> region;  // indexed inputs
};

// read_text_vcf_with_optional_index, keeping the opened input.
Result<PolicyTextVcfInput> open_text_vcf_by_index_policy(
    std::string_view path, const std::optional<std::vector<std::string>>& keep,
    const filter::VariantFilter* filter, std::optional<std::size_t> threads);

}  // namespace tamsu::vcf
