/*
 * Reads a text VCF from the first record to the end, with no region and no sample filter. Each
 * record's variant metadata row is appended to buffers that start with room for 4096 rows. The
 * sample table is built from the header's sample records. The file counts as phased once any
 * genotype in any record is phased.
 */
#include "io/formats/vcf/text/metadata.hpp"

#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"

namespace tamsu::vcf {

namespace {

constexpr std::size_t kMetadataInitialRows = 4096;

}  // namespace

Result<SourceMetadata> read_text_vcf_metadata(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(TextVcfInput input, open_text_vcf_input(path, std::nullopt, std::nullopt));
  VariantMetadataBuffers variants = VariantMetadataBuffers::with_capacity(kMetadataInitialRows);
  bool phased = false;
  TextVcfRecord record;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, read_text_vcf_record(path, input.reader, record));
    if (!more) break;
    TAMSU_ASSIGN_OR_RETURN(const TextVariantView view,
                           text_variant_view_from_text_record(path, record));
    TAMSU_TRY(variants.push_view(view));
    // After the first phased record the probe is skipped, so later records cost only the metadata
    // push.
    if (!phased) phased = text_record_has_phased_genotype(record);
  }
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples,
                         SampleMetadataBuffers::from_records(input.samples, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, phased, phased};
}

}  // namespace tamsu::vcf
