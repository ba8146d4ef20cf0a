/*
 * Reads a text VCF in order and turns it into blocks of kept variants, one record at a time.
 * TextVcfReadState holds everything that survives between blocks: the path, the line reader, the
 * record just read, the optional index region, the session counters and the decode buffers. The
 * shared block code in blocks.hpp walks records through next_variant, metadata_decision and admit,
 * then calls this state's decoders on the current record. TextVcfBlockSession owns that state
 * behind a unique_ptr and decides how many threads inflate BGZF input. A whole read opened with
 * decoding workers can instead go through read_whole_in_pipeline, which batches raw lines and
 * parses them on worker threads; once the session finishes, the reader is released.
 */
#include "io/formats/vcf/text/session.hpp"

#include <span>
#include <utility>

#include "io/formats/vcf/blocks.hpp"
#include "io/formats/vcf/dosage_fallback.hpp"
#include "io/formats/vcf/pipelined_read.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/sample_columns.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "io/formats/vcf/text/sparse.hpp"
#include "io/read/session.hpp"
#include "io/read/whole_read.hpp"

namespace tamsu::vcf {

namespace {

// A record's dosages (DS); with the hard-call fallback, a sample without DS takes its
// called genotype's count (decoded into `calls`).
Status decode_text_dosages(std::string_view path, const TextVcfRecord& record,
                           std::span<const std::uint64_t> selected, bool fallback,
                           std::span<float> out, DsDecodeBuffers& ds, GtDecodeBuffers& gt,
                           std::vector<float>& calls) {
  // The DS pass runs first and fills `ds.missing` with the selected samples it left without a
  // dosage; the GT pass below only patches those samples.
  TAMSU_TRY(decode_ds_record_into(path, record, selected, out.data(), ds, fallback));
  // The hard-call pass is skipped unless the fallback is on, some sample lacked DS, and the
  // record's FORMAT has a GT key; in that case `calls` is left untouched.
  if (!fallback || ds.missing.empty() || !find_format_key(record.sample_text, "GT")) {
    return ok_status();
  }
  // One slot per selected sample, because the GT decoder writes through a raw pointer and does not
  // size the buffer.
  calls.resize(selected.size());
  TAMSU_TRY(decode_gt_record_into(path, record, selected, GtDecodeMode::values, calls.data(), gt));
  // Only the first N entries of `ds.missing` are kept, N being the count the helper returns, so
  // `dosages_missing()` afterwards lists just the samples still without a value.
  ds.missing.resize(fill_missing_dosages_from_calls(out, ds.missing, calls, gt.missing));
  return ok_status();
}

}  // namespace

// Everything kept between blocks: the walk's source of records and, for the record
// just read, the decoders the blocks ask for (io/formats/vcf/blocks.hpp).
struct TextVcfReadState {
  // Only the session is set here; open_with_threads fills path, reader, kind and region
  // afterwards.
  explicit TextVcfReadState(SessionState opened) : session(std::move(opened)) {}

  // Each decoder passes this path into its error messages.
  std::string path;
  // Absent when a constant-false filter left nothing to read.
  std::optional<stream::LineReader> reader;
  TextVcfInputKind input_kind = TextVcfInputKind::plain;
  // Every decoder below reads this record, so it may only run after next_variant returned it and
  // before the next call replaces it.
  TextVcfRecord record;
  // Indexed sessions: records of the chunks that lie outside the region are dropped.
  std::optional<filter::Region> region;
  SessionState session;
  GtDecodeBuffers gt;
  DsDecodeBuffers ds;
  HaplotypeDenseDecodeBuffers haplotypes;
  SparseHaplotypeDecode sparse_haplotypes;
  // Threads that decode the records of a whole read opened for it.
  std::uint32_t pipeline_workers = 0;

  SessionState& state() { return session; }
  const SessionState& state() const { return session; }
  // A text file does not know how many records it holds.
  std::uint64_t reservation(std::uint64_t block_size) const {
    // There is no record count to bound by, so the reservation depends on the block size alone.
    return bounded_variant_reservation(block_size, std::nullopt);
  }
  std::span<const std::uint64_t> selected() const { return session.selected(); }

  // ---- the walk ----
  Result<std::optional<TextVariantView>> next_variant();
  filter::PartialDecision metadata_decision(const TextVariantView& view) const {
    return vcf_metadata_decision(session.filter(), view);
  }
  Status admit(const TextVariantView& view) const { return check_biallelic_view(path, view); }

  // ---- the current record's decoders ----
  Status decode_calls(std::span<float> out, GtDecodeMode mode) {
    return decode_gt_record_into(path, record, selected(), mode, out.data(), gt);
  }
  std::span<const std::uint64_t> calls_missing() const { return gt.missing; }
  const std::optional<HardcallCounts>& call_counts() const { return gt.counts; }
  const std::optional<filter::VariantStats>& call_stats() const { return gt.stats; }
  std::span<float> calls_scratch() {
    // This is the same vector that decode_dosages hands on as `calls`, so a dosage fallback
    // overwrites whatever was kept here.
    gt.values.resize(selected().size());
    return gt.values;
  }
  Status decode_dosages(std::span<float> out) {
    return decode_text_dosages(path, record, selected(), dosage_fallback(), out, ds, gt, gt.values);
  }
  bool dosage_fallback() const { return session.options().dosage_from_calls(); }
  std::span<const std::uint64_t> dosages_missing() const { return ds.missing; }
  Status decode_haplotypes(std::span<float> out) {
    return decode_phased_gt_dense_record_into(path, record, selected(), GtDecodeMode::values,
                                              out.data(), haplotypes);
  }
  std::span<const std::uint64_t> haplotypes_missing() const { return haplotypes.missing; }
  Result<bool> push_sparse_haplotypes(SparseColumnsOutput& columns) {
    TAMSU_TRY(decode_phased_gt_sparse_record(path, record, selected(), GtDecodeMode::values,
                                             sparse_haplotypes));
    // Sparse haplotype columns fail on any missing genotype instead of recording it.
    TAMSU_TRY(reject_sparse_missing(sparse_haplotypes.has_missing));
    // The session's row count gives the number of rows in the column, against which the ALT rows
    // are placed or flipped.
    return push_minor_haplotype_column(columns, session.row_count(),
                                       sparse_haplotypes.alt_haplotypes);
  }
};

// Records outside an index region are dropped without being counted as candidates.
Result<std::optional<TextVariantView>> TextVcfReadState::next_variant() {
  using Next = std::optional<TextVariantView>;
  // With no reader (a constant-false filter) the loop never runs and the walk ends at once.
  while (reader) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, read_text_vcf_record(path, *reader, record));
    // The end of the stream leaves the loop, so the session is finished below.
    if (!more) break;
    TAMSU_ASSIGN_OR_RETURN(const TextVariantView view,
                           text_variant_view_from_text_record(path, record));
    // The region bounds are inclusive: for chr1 100-200, records at 100 and 200 are kept, while
    // one at 201, or any record on another chromosome, is skipped.
    if (region && (view.chrom() != region->chrom || view.pos() < region->start ||
                   view.pos() > region->end)) {
      continue;
    }
    return Next(view);
  }
  // Marking the session finished is what makes later blocks come back empty.
  session.finish();
  return Next();
}

// ---- the session ----

TextVcfBlockSession::TextVcfBlockSession(std::unique_ptr<TextVcfReadState> state)
    : state_(std::move(state)) {}
TextVcfBlockSession::TextVcfBlockSession(TextVcfBlockSession&&) noexcept = default;
TextVcfBlockSession& TextVcfBlockSession::operator=(TextVcfBlockSession&&) noexcept = default;
TextVcfBlockSession::~TextVcfBlockSession() = default;

Result<TextVcfBlockSession> TextVcfBlockSession::open(const VcfMembers& members,
                                                      BlockReadOptions options) {
  // Threads inflate BGZF blocks ahead of the parse; they belong to the session's reader
  // and end with it. Without threads the session starts none.
  std::optional<std::size_t> workers;
  // Example: 4 threads on a compressed path give 3 inflating workers, leaving one for the parse;
  // with 1 thread or a plain file no worker is started.
  if (options.threads > 1 && is_compressed_vcf(members.vcf)) workers = options.threads - 1;
  return open_with_threads(members.vcf, std::move(options), workers);
}

Result<TextVcfBlockSession> TextVcfBlockSession::open_whole_read(const VcfMembers& members,
                                                                 BlockReadOptions options) {
  // A read that does not qualify for the pipeline opens exactly like a block session.
  if (!pipelined_read(options)) return open(members, std::move(options));
  const PipelineThreads split = pipeline_threads(options.threads, is_compressed_vcf(members.vcf));
  std::optional<std::size_t> workers;
  if (split.inflating > 0) workers = split.inflating;
  TAMSU_ASSIGN_OR_RETURN(TextVcfBlockSession session,
                         open_with_threads(members.vcf, std::move(options), workers));
  // A region session keeps zero decoding workers, so read_whole_in_pipeline declines it and the
  // block walk, which applies the region check, is used.
  if (!session.state_->region) session.state_->pipeline_workers = split.decoding;
  return session;
}

namespace {

// A batch holds the raw lines handed to one worker, together with the output row its first line
// maps to.
struct TextBatch {
  RecordBytes lines;
  std::uint64_t first_row = 0;

  void clear() { lines.clear(); }
  std::size_t size() const { return lines.size(); }
  // batch_full decides when a batch is full, from both the line count and the byte total.
  bool full() const { return batch_full(lines.size(), lines.bytes()); }
};

// What a worker decodes with.
struct TextDecoder {
  GtDecodeBuffers gt;
  DsDecodeBuffers ds;
  std::vector<float> calls;
  std::vector<float> staging;  // the row of an output that is not float32
};

// Decodes a batch's lines into their rows.
Status decode_text_batch(const TextVcfReadState& main, VariantMajorOutput& values,
                         TextDecoder& decoder, const TextBatch& batch) {
  // The dosage option decides between DS values and GT values for every row of the batch.
  const bool dosage = main.session.options().dosage();
  using Missing = Result<std::span<const std::uint64_t>>;
  return decode_batch_rows(batch, values, decoder.staging,
                           [&](std::size_t k, std::span<float> row) -> Missing {
    // Workers parse each stored line again from its bytes; the main thread's `record` is never
    // touched here.
    TAMSU_ASSIGN_OR_RETURN(const TextVcfRecord record,
                           parse_text_vcf_record(main.path, batch.lines.record(k)));
    if (dosage) {
      TAMSU_TRY(decode_text_dosages(main.path, record, main.selected(), main.dosage_fallback(),
                                    row, decoder.ds, decoder.gt, decoder.calls));
      // The span points into this worker's buffer and stays valid only until the worker decodes
      // its next row.
      return std::span<const std::uint64_t>(decoder.ds.missing);
    }
    TAMSU_TRY(decode_gt_record_into(main.path, record, main.selected(), GtDecodeMode::values,
                                    row.data(), decoder.gt));
    return std::span<const std::uint64_t>(decoder.gt.missing);
  });
}

}  // namespace

std::optional<Result<BlockOutput>> TextVcfBlockSession::read_whole_in_pipeline() {
  TextVcfReadState& main = *state_;
  // Returns nothing when there are no decoding workers, no reader, or the records are already used
  // up, so the caller falls back to reading blocks.
  if (main.pipeline_workers == 0 || !main.reader || main.session.finished()) return std::nullopt;
  // One decoder per worker, indexed by the worker id the pipeline passes in.
  std::vector<TextDecoder> decoders(main.pipeline_workers);
  Result<BlockOutput> output = vcf::read_whole_in_pipeline<TextBatch>(
      main, main.pipeline_workers,
      [&main](TextBatch& batch) { batch.lines.add(main.record.line); },
      [&](std::uint32_t worker, const TextBatch& batch, VariantMajorOutput& values) {
        return decode_text_batch(main, values, decoders[worker], batch);
      });
  // The session is finished and the stream closed whatever the pipeline returned, errors included.
  main.session.finish();
  main.reader.reset();
  return output;
}

Result<TextVcfBlockSession> TextVcfBlockSession::open_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  // Dosages exist only as dense matrices, so haplotype or sparse layouts are refused before any
  // file is opened.
  if (options.dosage() && (options.haplotype() || options.sparse())) {
    return TamsuError::unsupported_representation(
        "text VCF dosage blocks support dense genotype matrices only");
  }
  TAMSU_ASSIGN_OR_RETURN(
      PolicyTextVcfInput input,
      open_text_vcf_by_index_policy(path, options.samples, options.variant_filter(), threads));
  auto state = std::make_unique<TextVcfReadState>(
      SessionState(std::move(options), std::move(input.selection)));
  state->path = std::string(path);
  state->reader = std::move(input.reader);
  state->input_kind = input.kind;
  state->region = std::move(input.region);
  // A constant-false filter leaves no record to read.
  if (!state->reader) state->session.finish();
  return TextVcfBlockSession(std::move(state));
}

Result<std::optional<BlockOutput>> TextVcfBlockSession::next_block(std::uint64_t block_size) {
  TextVcfReadState& state = *state_;
  Result<std::optional<BlockOutput>> block = read_vcf_block(state, block_size, "text VCF");
  // After an error the reader's position is unknown: the stream ends there. A finished
  // session never reads again, so its file and buffers go at once rather than with
  // the session.
  if (!block.ok()) state.session.finish();
  // Freeing the reader here releases the file and the inflating threads as soon as the data ends.
  if (state.session.finished()) state.reader.reset();
  return block;
}

Result<BlockOutput> TextVcfBlockSession::empty_output() const {
  // The empty output is laid out variant-major, like the blocks this session produces.
  return state_->session.empty_output(DenseLayout::variant_major);
}

bool TextVcfBlockSession::finished() const { return state_->session.finished(); }

Result<BlockOutput> read_text_vcf_whole(std::string_view path, BlockReadOptions options,
                                        std::optional<std::size_t> threads) {
  // Thread settings are checked before anything opens; read_whole then opens the session with the
  // options it passes in.
  TAMSU_TRY(validate_threaded_read_support(path, threads));
  return read_whole(std::move(options), [&](BlockReadOptions opened) {
    return TextVcfBlockSession::open_with_threads(path, std::move(opened), threads);
  });
}

}  // namespace tamsu::vcf
