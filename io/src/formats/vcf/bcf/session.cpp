/*
 * Drives block reads of a BCF file. open_with opens the input with BGZF inflating threads and
 * sizes the per-session buffers. next_variant steps the reader and turns each record into a view,
 * and the decode methods read GT, DS or phased haplotypes of that same current record. A whole
 * read can instead hand batches of swapped-out records to worker threads through
 * read_whole_in_pipeline, with one decoder's buffers per worker. read_bcf_metadata walks every
 * record without a session, collecting metadata rows and whether any GT is phased. The decoders
 * read whatever record next_variant last produced, so they must follow it.
 */
#include "io/formats/vcf/bcf/session.hpp"

#include <utility>

#include "io/formats/vcf/bcf/haplotype.hpp"
#include "io/formats/vcf/blocks.hpp"
#include "io/formats/vcf/dosage_fallback.hpp"
#include "io/formats/vcf/pipelined_read.hpp"

namespace tamsu::vcf {

namespace {

constexpr std::size_t kMetadataInitialRows = 4096;

// Missing dosages of called samples take their hard calls (decoded with `calls`).
Status fill_dosages_from_calls(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                               const BcfSampleSelection& samples, std::span<float> out,
                               BcfMissingPositions& missing, BcfDenseDecodeBuffers& calls) {
  // A record with no GT series leaves the missing dosages as they are. Otherwise GT is decoded in
  // full into calls.values, sized to match out. fill_missing_dosages_from_calls writes calls into
  // the missing positions, and its returned count becomes the new length of the dosage missing
  // list.
  TAMSU_ASSIGN_OR_RETURN(const std::optional<BcfFormatSeries> gt,
                         find_bcf_gt_series(path, keys, record));
  if (!gt) return ok_status();
  calls.values.resize(out.size());
  TAMSU_TRY(decode_bcf_gt_record(path, keys, record, samples, GtDecodeMode::values, calls.values,
                                 calls));
  missing.set_count(fill_missing_dosages_from_calls(out, missing.mutable_positions(), calls.values,
                                                    calls.missing.positions()));
  return ok_status();
}

// A record's dosages, with the hard-call fallback when the request asks for it (the
// dosages' missing positions go to `buffers`, the calls to `calls`).
Status decode_dosages_of(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                         const BcfSampleSelection& samples, bool fallback, std::span<float> out,
                         BcfDenseDecodeBuffers& buffers, BcfDenseDecodeBuffers& calls) {
  // Counts and stats in these buffers are cleared first, so values left by an earlier hard-call
  // decode into the same buffers are not reported for this dosage record.
  buffers.counts.reset();
  buffers.stats.reset();
  TAMSU_TRY(decode_bcf_ds_record(path, keys, record, samples, out, buffers.missing, fallback));
  // GT is decoded only when fallback is requested and at least one selected dosage is missing.
  if (!fallback || buffers.missing.empty()) return ok_status();
  return fill_dosages_from_calls(path, keys, record, samples, out, buffers.missing, calls);
}

}  // namespace

Result<BcfBlockSession> BcfBlockSession::open(const BcfMembers& members, BlockReadOptions options) {
  // One of options.threads is the calling thread and the rest inflate; for example, 4 threads give
  // 3 inflating.
  const std::size_t inflating = options.threads - 1;
  return open_with(members.bcf, std::move(options), false, inflating);
}

Result<BcfBlockSession> BcfBlockSession::open_whole_read(const BcfMembers& members,
                                                         BlockReadOptions options) {
  // A whole read without a pipeline splits threads as a streaming read does. With a pipeline,
  // pipeline_threads divides them between inflating and decoding, and the nonzero
  // pipeline_workers_ is what later lets read_whole_in_pipeline run.
  if (!pipelined_read(options)) {
    const std::size_t inflating = options.threads - 1;
    return open_with(members.bcf, std::move(options), true, inflating);
  }
  const PipelineThreads split = pipeline_threads(options.threads, true);
  TAMSU_ASSIGN_OR_RETURN(BcfBlockSession session,
                         open_with(members.bcf, std::move(options), true, split.inflating));
  session.pipeline_workers_ = split.decoding;
  return session;
}

Result<BcfBlockSession> BcfBlockSession::open_with(std::string_view path, BlockReadOptions options,
                                                   bool whole_read, std::size_t inflating) {
  // Refused before the file is opened, so an unsupported request touches no input.
  if (options.dosage() && (options.haplotype() || options.sparse())) {
    return TamsuError::unsupported_representation(
        "BCF dosage blocks support dense genotype matrices only");
  }
  // Threads inflate BGZF blocks ahead of the decode, for the session's life.
  TAMSU_ASSIGN_OR_RETURN(BcfInput input, open_bcf_input(path, options.samples, inflating));
  // Both sizes are taken before the selection is moved out of input below; all_samples_ then
  // travels with every BcfSampleSelection the decoders get.
  const bool all_samples = input.selection.indices.size() == input.samples.size();
  const std::size_t selected = input.selection.indices.size();
  DenseSampleSelection selection = std::move(input.selection);
  BcfBlockSession session(std::move(input),
                          SessionState(std::move(options), std::move(selection), whole_read));
  session.all_samples_ = all_samples;
  // buffers_.values holds one float per selected sample. haplotype_values_ holds two per sample
  // (haplotype 0 then 1), so 10 samples give 20, and it is sized only when haplotypes are
  // requested.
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
  // A record that reads but fails validation returns its error without finishing the state, so the
  // next call moves on to the following record.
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
  // The hard calls go to their own buffers: the dosages' missing positions live in
  // buffers_ while they are filled.
  return decode_dosages_of(input_.reader.path(), input_.reader.keys(), input_.reader.record(),
                           samples(), state_.options().dosage_from_calls(),
                           out, buffers_, fallback_calls_);
}

// Missing alleles go to haplotype_missing_, apart from buffers_, so haplotypes_missing() reports
// only this decode.
Status BcfBlockSession::decode_haplotypes(std::span<float> out) {
  return decode_bcf_phased_record(input_.reader.path(), input_.reader.keys(),
                                  input_.reader.record(), samples(), out, haplotype_missing_);
}

// Decodes into the session's own two-per-sample buffer and refuses the record when any allele is
// missing. It then orients the column on the minor allele before pushing it. The returned flag
// says whether the values were flipped, so 1 marks REF instead of ALT.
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

namespace {

// Records read by the caller's thread, each swapped out of the reader whole: no copy.
struct BcfBatch {
  std::vector<BcfReader::RecordPtr> records;  // the first `count` hold this batch's
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::uint64_t first_row = 0;

  // Records and first_row are kept; only the counters restart, so the allocated bcf1_t objects are
  // reused by the next batch.
  void clear() {
    count = 0;
    bytes = 0;
  }
  std::size_t size() const { return count; }
  bool full() const { return batch_full(count, bytes); }
  void take(BcfReader& reader) {
    // The vector grows only when every held record is in use. The swap hands the reader this
    // slot's old record to read into next, so no record is copied.
    if (records.size() == count) records.push_back(BcfReader::new_record());
    reader.swap_record(records[count]);
    // The batch's weight for batch_full is the sum of each record's shared and per-sample byte
    // lengths.
    bytes += records[count]->shared.l + records[count]->indiv.l;
    ++count;
  }
};

// What a worker decodes with.
struct BcfDecoder {
  BcfDenseDecodeBuffers buffers;
  // Hard calls for the dosage fallback are kept apart from buffers, as in the session, because
  // buffers holds the dosages' missing positions while the fallback fills them.
  BcfDenseDecodeBuffers calls;
  std::vector<float> staging;  // the row of an output that is not float32
};

}  // namespace

std::optional<Result<BlockOutput>> BcfBlockSession::read_whole_in_pipeline() {
  // Returns nothing when no decoding workers were set, as for open or a non-pipelined whole read,
  // or when the stream has already ended.
  if (pipeline_workers_ == 0 || state_.finished()) return std::nullopt;
  const bool dosage = state_.options().dosage();
  const bool fallback = state_.options().dosage_from_calls();
  const BcfSampleSelection selected = samples();
  // One decoder per worker, picked by the worker number passed to the decode callback, so workers
  // never share buffers.
  std::vector<BcfDecoder> decoders(pipeline_workers_);
  BcfReader& reader = input_.reader;
  Result<BlockOutput> output = vcf::read_whole_in_pipeline<BcfBatch>(
      *this, pipeline_workers_, [&reader](BcfBatch& batch) { batch.take(reader); },
      [&](std::uint32_t worker, const BcfBatch& batch, VariantMajorOutput& values) {
        BcfDecoder& decoder = decoders[worker];
        using Missing = Result<std::span<const std::uint64_t>>;
        return decode_batch_rows(batch, values, decoder.staging,
                                 [&](std::size_t k, std::span<float> row) -> Missing {
          bcf1_t* record = batch.records[k].get();
          if (dosage) {
            TAMSU_TRY(decode_dosages_of(reader.path(), reader.keys(), record, selected, fallback,
                                        row, decoder.buffers, decoder.calls));
          } else {
            TAMSU_TRY(decode_bcf_gt_record(reader.path(), reader.keys(), record, selected,
                                           GtDecodeMode::values, row, decoder.buffers));
          }
          // Both branches leave the row's missing positions in decoder.buffers.missing: dosages
          // through decode_dosages_of, calls through decode_bcf_gt_record.
          return decoder.buffers.missing.positions();
        });
      });
  // Finished whether the read succeeded or failed, so a second call returns nothing.
  state_.finish();
  return output;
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
    // Once a phased record has been seen, later records skip the phase check, but each still
    // appends its metadata row.
    if (!phased) {
      TAMSU_ASSIGN_OR_RETURN(phased,
                             bcf_record_has_phased_genotype(path, reader.keys(), reader.record()));
    }
  }
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples,
                         SampleMetadataBuffers::from_records(input.samples, false));
  // Both flags come from the same scan: haplotypes count as supported exactly when some record has
  // a phased GT.
  return SourceMetadata{std::move(samples), std::move(variants), true, phased, phased};
}

}  // namespace tamsu::vcf
