#include "io/formats/vcf/bcf/session.hpp"

#include <utility>

#include "io/formats/vcf/bcf/haplotype.hpp"
#include "io/formats/vcf/blocks.hpp"
#include "io/formats/vcf/dosage_fallback.hpp"

namespace tamsu::vcf {

namespace {

constexpr std::size_t kMetadataInitialRows = 4096;

}  // namespace

Result<BcfBlockSession> BcfBlockSession::open(const BcfMembers& members, BlockReadOptions options) {
  return open_with(members.bcf, std::move(options), false);
}

Result<BcfBlockSession> BcfBlockSession::open_whole_read(const BcfMembers& members,
                                                         BlockReadOptions options) {
  return open_with(members.bcf, std::move(options), true);
}

Result<BcfBlockSession> BcfBlockSession::open_with(std::string_view path, BlockReadOptions options,
                                                   bool whole_read) {
  if (options.dosage() && (options.haplotype() || options.sparse())) {
    return TamsuError::unsupported_representation(
        "BCF dosage blocks support dense genotype matrices only");
  }
  // Threads inflate BGZF blocks ahead of the decode, for the session's life.
  TAMSU_ASSIGN_OR_RETURN(BcfInput input,
                         open_bcf_input(path, options.samples, options.threads - 1));
  const bool all_samples = input.selection.indices.size() == input.samples.size();
  const std::size_t selected = input.selection.indices.size();
  DenseSampleSelection selection = std::move(input.selection);
  BcfBlockSession session(std::move(input),
                          SessionState(std::move(options), std::move(selection), whole_read));
  session.all_samples_ = all_samples;
  session.buffers_.values.resize(selected);
  if (session.state_.options().haplotype()) session.haplotype_values_.resize(2 * selected);
  return session;
}

BcfSampleSelection BcfBlockSession::samples() const {
  return BcfSampleSelection{state_.selected(), all_samples_};
}

// ---- the walk ----

Result<std::optional<BcfVariantView>> BcfBlockSession::next_variant() {
  using Next = std::optional<BcfVariantView>;
  Result<bool> more = input_.reader.read_next();
  // After a record that cannot be read htslib's position is unknown (it may report the
  // failure again, or a clean end further on): the stream ends here rather than
  // continuing somewhere after the damage.
  if (!more.ok() || !more.value()) state_.finish();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return Next();
  TAMSU_ASSIGN_OR_RETURN(const BcfVariantView view,
                         bcf_variant_view_from_record(input_.reader.path(), input_.reader.header(),
                                                      input_.reader.record(), joined_alts_));
  return Next(view);
}

// ---- the current record's decoders ----

Status BcfBlockSession::decode_calls(std::span<float> out, GtDecodeMode mode) {
  return decode_bcf_gt_record(input_.reader.path(), input_.reader.keys(), input_.reader.record(),
                              samples(), mode, out, buffers_);
}

Status BcfBlockSession::decode_dosages(std::span<float> out) {
  buffers_.counts.reset();
  buffers_.stats.reset();
  const bool fallback = state_.options().dosage_fallback == DosageFallback::hardcall;
  const std::string_view path = input_.reader.path();
  bcf1_t* record = input_.reader.record();
  TAMSU_TRY(decode_bcf_ds_record(path, input_.reader.keys(), record, samples(), out,
                                 buffers_.missing, fallback));
  if (!fallback || buffers_.missing.empty()) return ok_status();
  return fill_dosages_from_calls(out);
}

// The hard calls go to their own buffers: the dosages' missing positions live in
// buffers_ while they are filled.
Status BcfBlockSession::fill_dosages_from_calls(std::span<float> out) {
  const std::string_view path = input_.reader.path();
  bcf1_t* record = input_.reader.record();
  TAMSU_ASSIGN_OR_RETURN(const std::optional<BcfFormatSeries> gt,
                         find_bcf_gt_series(path, input_.reader.keys(), record));
  if (!gt) return ok_status();
  fallback_calls_.values.resize(out.size());
  TAMSU_TRY(decode_bcf_gt_record(path, input_.reader.keys(), record, samples(),
                                 GtDecodeMode::values, fallback_calls_.values, fallback_calls_));
  BcfMissingPositions& missing = buffers_.missing;
  missing.set_count(fill_missing_dosages_from_calls(out, missing.mutable_positions(),
                                                    fallback_calls_.values,
                                                    fallback_calls_.missing.positions()));
  return ok_status();
}

Status BcfBlockSession::decode_haplotypes(std::span<float> out) {
  return decode_bcf_phased_record(input_.reader.path(), input_.reader.keys(),
                                  input_.reader.record(), samples(), out, haplotype_missing_);
}

Result<bool> BcfBlockSession::push_sparse_haplotypes(SparseColumnsOutput& columns) {
  const std::span<float> values(haplotype_values_);
  TAMSU_TRY(decode_haplotypes(values));
  TAMSU_TRY(reject_sparse_missing(!haplotype_missing_.empty()));
  const bool flipped = flip_haplotypes_to_minor_allele(values);
  TAMSU_TRY(columns.push(values));
  return flipped;
}

// ---- the block contract ----

Result<std::optional<BlockOutput>> BcfBlockSession::next_block(std::uint64_t block_size) {
  return read_vcf_block(*this, block_size, "bcf");
}

Result<BlockOutput> BcfBlockSession::empty_output() const {
  return state_.empty_output(DenseLayout::variant_major);
}

Result<SourceMetadata> read_bcf_metadata(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(BcfInput input, open_bcf_input(path, std::nullopt));
  VariantMetadataBuffers variants = VariantMetadataBuffers::with_capacity(kMetadataInitialRows);
  BcfReader& reader = input.reader;
  bool phased = false;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, reader.read_next());
    if (!more) break;
    TAMSU_TRY(append_bcf_metadata_row(path, reader.header(), reader.record(), variants));
    if (!phased) {
      TAMSU_ASSIGN_OR_RETURN(phased,
                             bcf_record_has_phased_genotype(path, reader.keys(), reader.record()));
    }
  }
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples,
                         SampleMetadataBuffers::from_records(input.samples, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, phased, phased};
}

}  // namespace tamsu::vcf
