/*
 * Opens a PLINK 2 whole read by choosing, from the request, between the general block session and
 * two shortcuts for hard-call requests. The window read loads the record table only up to the
 * window end. It decodes the window's variants straight into one block, along with the window's
 * .pvar rows when they are asked for. The statistics read walks records from variant 0, applying a
 * genotype-statistics filter until enough variants pass. Both shortcuts hold a record walker and a
 * session state, return one block from next_block and then report done, and take their empty
 * output from the session state.
 */
#include "io/formats/plink2/whole_read.hpp"

#include <algorithm>

#include "core/stop.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/window.hpp"

namespace tamsu::plink2 {

namespace {

// Every sample of the header, without reading the .psam (no sample metadata is wanted).
DenseSampleSelection all_header_samples(const PgenHeader& header) {
  // Indices are 0..n-1 in header order, and the requested and retained counts both equal n. No
  // .psam records are attached, so no sample metadata can be built from this selection.
  DenseSampleSelection selection;
  selection.indices.resize(header.sample_count);
  for (std::uint64_t i = 0; i < header.sample_count; ++i) selection.indices[i] = i;
  selection.diagnostics.requested_samples = header.sample_count;
  selection.diagnostics.retained_samples = header.sample_count;
  return selection;
}

Result<PgenRecordWalker> open_hardcall_records(const Plink2Members& members, PgenHeader header,
                                               std::uint64_t selected_count) {
  TAMSU_ASSIGN_OR_RETURN(File file, open_pgen_payload(members.pgen));
  // The walker is opened for hard calls only, so fixed-width records are read no further than
  // their hard-call track.
  return PgenRecordWalker::open(members.pgen, std::move(file), std::move(header), selected_count,
                                true);
}

// Which strategy a whole read can take.
enum class Strategy : std::uint8_t { session, window, matrix_only_window, statistics_only };

Strategy choose_strategy(const BlockReadOptions& options) {
  const bool has_filter = options.filter.has_value();
  const bool has_window = options.window.has_value();
  // Haplotype and dosage reads need more than hard calls, so they always take the session.
  if (options.haplotype() || options.dosage()) return Strategy::session;
  if (options.sparse() || options.return_samples) {
    // Sparse output or sample metadata allow only the plain window; a filter, or no window, sends
    // them to the session.
    return !has_filter && has_window ? Strategy::window : Strategy::session;
  }
  if (has_filter) {
    const filter::VariantFilter& variant_filter = *options.filter;
    // The shortcut needs a window to stop at, no variant metadata to carry, and a filter that
    // requires genotype statistics and nothing else; any other filter goes to the session.
    const bool statistics_only = !options.return_variants && has_window &&
                                 variant_filter.requires_genotype_stats() &&
                                 variant_filter.is_genotype_stats_only();
    return statistics_only ? Strategy::statistics_only : Strategy::session;
  }
  // Reaching here means dense output, no filter and no sample metadata. A window read without
  // variant metadata therefore needs no .pvar rows.
  if (!has_window) return Strategy::session;
  return options.return_variants ? Strategy::window : Strategy::matrix_only_window;
}

}  // namespace

// ---- window ----

Result<Plink2WindowRead> Plink2WindowRead::open(const Plink2Members& members,
                                                BlockReadOptions options, bool matrix_only) {
  const VariantWindow window = *options.window;
  const std::uint64_t end = window_end(window);
  Plink2ReadContext context;
  // Without a keep list only the .pgen header prefix is read and every header sample is taken, so
  // the .psam is never opened.
  if (matrix_only && !options.samples) {
    TAMSU_ASSIGN_OR_RETURN(context.header, read_supported_pgen_header_prefix(members.pgen, end));
    context.selection = all_header_samples(context.header);
  } else {
    TAMSU_ASSIGN_OR_RETURN(context, Plink2ReadContext::new_prefix(members.pgen, members.psam,
                                                                  options.samples, end));
  }
  const std::uint64_t variant_count = context.header.variant_count;
  // The window is clipped to the file. With 100 variants, start 90 and length 20 give a count of
  // 10, and start 120 gives 0 instead of an underflowed count.
  const std::uint64_t count =
      window.start < variant_count ? std::min(window.length, variant_count - window.start) : 0;
  std::vector<std::pair<std::uint64_t, VariantRecord>> records;
  if (options.return_variants) {
    TAMSU_ASSIGN_OR_RETURN(records, parse_pvar_source_window(members.pvar, window.start,
                                                             window.length, variant_count));
    // Rows past the .pgen's last variant are not part of the window.
    if (records.size() > count) records.resize(count);
  } else if (!matrix_only) {
    // Only the file's presence is checked; its rows are never parsed on this path.
    TAMSU_TRY(check_path_exists(members.pvar));
  }
  // The header is moved into the walker here, so everything needed from it, such as variant_count
  // above, is read first.
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen,
                         open_hardcall_records(members, std::move(context.header),
                                               context.selection.indices.size()));
  Plink2WindowRead read(std::move(pgen), SessionState(std::move(options), std::move(context.selection)));
  read.start_ = window.start;
  read.count_ = count;
  read.records_ = std::move(records);
  // Every variant of the window is counted as a candidate up front, since no filter can drop any.
  read.state_.counters().candidate_variants = count;
  return read;
}

Result<std::optional<BlockOutput>> Plink2WindowRead::next_block(std::uint64_t block_size) {
  using Answer = std::optional<BlockOutput>;
  // The block size caps the window: a window of 50 variants read with block size 20 returns only
  // its first 20.
  const std::uint64_t count = std::min(count_, block_size);
  if (state_.finished() || count == 0) return Answer();
  // The read is marked finished before decoding, so the next call returns nothing even if this
  // block fails.
  state_.finish();
  TAMSU_ASSIGN_OR_RETURN(BlockOutput block,
                         state_.options().sparse() ? read_sparse(count) : read_dense(count));
  return Answer(std::move(block));
}

Result<BlockOutput> Plink2WindowRead::read_dense(std::uint64_t count) {
  TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                         SampleMajorHardcallOutput::open(state_.selected(),
                                                         pgen_.header().sample_count, count,
                                                         state_.missing(), state_.dtype()));
  std::optional<VariantMetadataBuffers> variants =
      open_block_variants(state_.return_variants(), count);
  for (std::uint64_t k = 0; k < count; ++k) {
    // A stop request is checked once per variant, before its record is read.
    TAMSU_TRY(check_stop());
    count_records_visited();
    // Records are read in increasing order from start_, so position k here matches records_[k] for
    // the metadata.
    TAMSU_TRY(pgen_.read_main_track(start_ + k));
    TAMSU_TRY(values.push(pgen_.state().calls));
    if (variants) TAMSU_TRY(variants->push_record(records_[k].second));
  }
  TAMSU_ASSIGN_OR_RETURN(TypedValues finished, values.finish());
  return state_.finish_dense(std::move(finished), count, DenseLayout::sample_major,
                             std::move(variants));
}

Result<BlockOutput> Plink2WindowRead::read_sparse(std::uint64_t count) {
  TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                         SparseColumnsOutput::open(count, count, state_.dtype()));
  std::optional<VariantMetadataBuffers> variants =
      open_block_variants(state_.return_variants(), count);
  PgenDecoderState& decoded = pgen_.state();
  for (std::uint64_t k = 0; k < count; ++k) {
    TAMSU_TRY(check_stop());
    count_records_visited();
    TAMSU_TRY(pgen_.read_main_track(start_ + k));
    VariantRecord* record = variants ? &records_[k].second : nullptr;
    // The record pointer is null when no variant metadata is wanted; otherwise the same record is
    // given to the column and then pushed as metadata.
    TAMSU_TRY(columns.push_minor_allele_calls(decoded.calls, state_.selected(), record,
                                              decoded.values, decoded.missing));
    if (record != nullptr) TAMSU_TRY(variants->push_record(*record));
  }
  return state_.finish_sparse(std::move(columns), std::move(variants));
}

Result<BlockOutput> Plink2WindowRead::empty_output() const {
  return state_.empty_output(DenseLayout::sample_major);
}

// ---- statistics only ----

Result<Plink2StatisticsRead> Plink2StatisticsRead::open(const Plink2Members& members,
                                                        BlockReadOptions options) {
  // Only the .pvar's presence is checked; this path never reads its rows.
  TAMSU_TRY(check_path_exists(members.pvar));
  TAMSU_ASSIGN_OR_RETURN(Plink2ReadContext context,
                         Plink2ReadContext::new_prefix(members.pgen, members.psam, options.samples,
                                                       window_end(*options.window)));
  // The sample count is taken before the header is moved into the walker below.
  const std::uint64_t sample_count = context.header.sample_count;
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen,
                         open_hardcall_records(members, std::move(context.header),
                                               context.selection.indices.size()));
  Plink2StatisticsRead read(std::move(pgen),
                           SessionState(std::move(options), std::move(context.selection)));
  // The filter is built from the selection, the header's sample count and whether every sample is
  // kept.
  TAMSU_ASSIGN_OR_RETURN(read.filter_, Plink2HardcallFilter::make(read.state_.selection(),
                                                                  sample_count,
                                                                  context.all_samples));
  return read;
}

// The records in order until the window is full; the record table of a variable-width
// file is read up to the window end and doubled while the window is not full, continuing
// where the walk stopped.
Result<std::optional<BlockOutput>> Plink2StatisticsRead::next_block(std::uint64_t block_size) {
  using Answer = std::optional<BlockOutput>;
  if (state_.finished()) return Answer();
  state_.finish();
  // The skip is a count of variants that pass the filter, not a source index. With a skip of 5 and
  // block size 10, the passing variants numbered 5 to 14 are kept, and the walk stops once 15 have
  // passed.
  const std::uint64_t start = state_.pending_skip();
  const std::uint64_t end = window_end(VariantWindow{start, block_size});
  const std::uint64_t variant_count = pgen_.header().variant_count;
  const bool variable_width = pgen_.header().variable_width();
  TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                         SampleMajorHardcallOutput::open(state_.selected(),
                                                         pgen_.header().sample_count, std::nullopt,
                                                         state_.missing(), state_.dtype()));
  ReadDiagnostics& counters = state_.counters();
  std::uint64_t kept = 0;
  // The walk always starts at variant 0, because whether a variant counts toward the skip is known
  // only after the filter sees its calls. It stops at the file's end or once end variants have
  // passed.
  for (std::uint64_t index = 0; index < variant_count && kept < end; ++index) {
    if (variable_width && index >= pgen_.header().table_variant_count()) {
      const std::uint64_t covered = pgen_.header().table_variant_count();
      // Doubling is capped at the variant count once more than half is covered, so 2 * covered
      // never exceeds it. With 100 variants, 40 covered grows to 80, and 60 covered grows to 100.
      const std::uint64_t doubled = covered > variant_count / 2 ? variant_count : 2 * covered;
      // An empty table (0 covered) would double to 0, so at least one variant is always asked for.
      TAMSU_TRY(pgen_.extend_table(std::max<std::uint64_t>(doubled, 1)));
    }
    // Every visited variant is counted as a candidate, including those before the skip.
    ++counters.candidate_variants;
    TAMSU_TRY(check_stop());
    count_records_visited();
    TAMSU_TRY(pgen_.read_main_track(index));
    TAMSU_ASSIGN_OR_RETURN(const bool passed, filter_->passes(*state_.filter(), pgen_.state().calls,
                                                             state_.selected(), nullptr));
    if (!passed) {
      // Dropped variants do not advance kept, so they count toward neither the skip nor the
      // window.
      ++counters.dropped_genotype_variants;
      continue;
    }
    // kept is compared before its increment, so passing variants numbered below start are walked
    // and filtered but not stored.
    if (kept++ >= start) TAMSU_TRY(values.push(pgen_.state().calls));
  }
  const std::uint64_t width = values.width();
  // If no passing variant falls inside the window, no block is returned at all rather than an
  // empty one.
  if (width == 0) return Answer();
  TAMSU_ASSIGN_OR_RETURN(TypedValues finished, values.finish());
  TAMSU_ASSIGN_OR_RETURN(BlockOutput block, state_.finish_dense(std::move(finished), width,
                                                                DenseLayout::sample_major,
                                                                std::nullopt));
  return Answer(std::move(block));
}

Result<BlockOutput> Plink2StatisticsRead::empty_output() const {
  return state_.empty_output(DenseLayout::sample_major);
}

// ---- the choice ----

Result<Plink2WholeRead> open_plink2_whole_read(const Plink2Members& members,
                                               BlockReadOptions options) {
  switch (choose_strategy(options)) {
    case Strategy::window:
    case Strategy::matrix_only_window: {
      // choose_strategy is called again only to tell the two window cases apart; the options have
      // not been moved yet.
      const bool matrix_only = choose_strategy(options) == Strategy::matrix_only_window;
      TAMSU_ASSIGN_OR_RETURN(Plink2WindowRead read,
                             Plink2WindowRead::open(members, std::move(options), matrix_only));
      return Plink2WholeRead(std::move(read));
    }
    case Strategy::statistics_only: {
      TAMSU_ASSIGN_OR_RETURN(Plink2StatisticsRead read,
                             Plink2StatisticsRead::open(members, std::move(options)));
      return Plink2WholeRead(std::move(read));
    }
    case Strategy::session: break;
  }
  // Every other request, including filtered reads the shortcuts cannot serve, is one block of the
  // general session.
  TAMSU_ASSIGN_OR_RETURN(Plink2BlockSession session,
                         Plink2BlockSession::open(members, std::move(options)));
  return Plink2WholeRead(std::move(session));
}

}  // namespace tamsu::plink2
