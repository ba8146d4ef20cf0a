// What every format's block session shares: the state kept between blocks, the walk
// over the records that fills one block, and the finishing of a block.
//
// A session reads its source in order and hands out blocks of at most N kept variants
// (next_block). The streaming reader drives one session block by block; a whole read is
// one block of a session as large as its window (whole_read.hpp).
//
// A format's session holds a SessionState and one block class per read kind it serves.
// Every block class is BlockParts (its session, output and variant rows, which give
// width() and finish()) with the same steps:
//   static open(session, N)   its outputs, reserving no more than is known to come
//   decide(variant)           decodes an undecided variant; whether its genotypes pass
//   keep(variant, decoded)    takes a kept variant (decoded already when decide ran)
//   settle()                  (optional) writes what it batched; runs before the walk's
//                             own error is reported, so earlier records' errors win
// The session answers state() and reservation(N) (the variants a block of N reserves
// up front), and is the walk's source of records:
//   next_variant()            the next record (nullopt at the end of the source)
//   metadata_decision(v)      the filter's decision on the record's metadata alone
//   admit(v)                  (optional) checks every candidate before it is decoded
//   pass_over(v)              (optional) what a record that is not decoded needs
//   end_block()               (optional) checks made where a block ends
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"
#include "core/sparse.hpp"
#include "core/stop.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"
#include "io/read/window.hpp"

namespace tamsu {

// The contract the streaming reader and the whole reads drive.
//
// next_block(N), N >= 1: continues where the previous call stopped and answers with a
// matrix of 1 to N kept variants, with nothing once the source is exhausted (and ever
// after), or with an error.
//
// empty_output(): the result of a read that kept no variant: the sample axis of the
// selection (haplotype rows for haplotype reads), empty variant metadata when asked
// for, and the session's counters.
template <class Session>
concept BlockSession = std::movable<Session> && requires(Session& session, const Session& opened,
                                                           std::uint64_t block_size) {
  { session.next_block(block_size) } -> std::same_as<Result<std::optional<BlockOutput>>>;
  { opened.empty_output() } -> std::same_as<Result<BlockOutput>>;
};

// What a session keeps between blocks: the request, the kept samples and the rows of
// the matrix, the running counters, the window start the first block skips, finished.
class SessionState {
 public:
  // `selection`: the resolved keep list. A whole read's window start becomes the
  // pending skip of the first block. A constant-false filter leaves nothing to read, so
  // the session starts finished unless `read_under_constant_false` (the reads that
  // count every record as a candidate even then).
  SessionState(BlockReadOptions options, DenseSampleSelection selection,
               bool read_under_constant_false = false);

  const BlockReadOptions& options() const { return options_; }
  ReadKind kind() const { return options_.kind; }
  const filter::VariantFilter* filter() const { return options_.variant_filter(); }
  MissingDataPolicy missing() const { return options_.missing; }
  OutputDtype dtype() const { return options_.dtype; }
  bool return_variants() const { return options_.return_variants; }
  // Neither sample nor variant metadata is wanted.
  bool matrix_only() const { return !options_.return_samples && !options_.return_variants; }

  const DenseSampleSelection& selection() const { return selection_; }
  std::span<const std::uint64_t> selected() const { return selection_.indices; }
  // The matrix rows: the kept samples, or two haplotype rows per kept sample.
  std::span<const SampleRecord> rows() const;
  std::uint64_t row_count() const {
    return (options_.haplotype() ? 2 : 1) * selection_.indices.size();
  }

  ReadDiagnostics& counters() { return counters_; }
  const ReadDiagnostics& counters() const { return counters_; }
  std::uint64_t pending_skip() const { return pending_skip_; }
  bool finished() const { return finished_; }
  void finish() { finished_ = true; }
  // A session that starts at its window's first record (from its offset) skips nothing.
  void skip_nothing() { pending_skip_ = 0; }

  // The sample table, when the request asks for it, for a caller that returns it once:
  // the blocks read after this carry none (nor after leave_samples_to_caller).
  Result<std::optional<SampleMetadataBuffers>> take_sample_table();
  void leave_samples_to_caller() { samples_taken_ = true; }

  // The window of the next block: the pending skip (once), then up to `block_size`.
  RetainedVariantState open_window(std::uint64_t block_size);

  // Makes this session read only a share's records (before it reads any).
  void enter_share(RecordRange records);
  // A share's records (options().share_records), for the walk: whether the record just
  // read lies before them (and is passed over uncounted), and whether they are all read.
  bool before_share() {
    if (share_ahead_ == 0) return false;
    --share_ahead_;
    return true;
  }
  bool share_done() const { return share_left_ && *share_left_ == 0; }
  void count_share_record() {
    if (share_left_) --*share_left_;
  }

  // A block of `width` variants with its tables and the counters.
  Result<BlockOutput> finish_dense(TypedValues values, std::uint64_t width, DenseLayout layout,
                                   std::optional<VariantMetadataBuffers> variants) const;
  Result<BlockOutput> finish_sparse(SparseColumnsOutput columns,
                                    std::optional<VariantMetadataBuffers> variants) const;
  // A read that kept no variant, as a dense matrix of `layout` or a sparse one.
  Result<BlockOutput> empty_output(DenseLayout layout) const;

 private:
  Result<std::optional<SampleMetadataBuffers>> block_samples() const;
  ReadDiagnostics block_diagnostics(std::uint64_t retained) const;

  BlockReadOptions options_;
  DenseSampleSelection selection_;
  std::vector<SampleRecord> haplotype_rows_;
  ReadDiagnostics counters_;
  std::uint64_t pending_skip_ = 0;
  bool finished_ = false;
  bool samples_taken_ = false;
  std::uint64_t share_ahead_ = 0;
  std::optional<std::uint64_t> share_left_;
};

// The variant rows of one block, when the request wants them. The first reservation is
// bounded (accumulate.hpp); the rows grow with what is kept.
std::optional<VariantMetadataBuffers> open_block_variants(bool wanted, std::uint64_t reservation);

// A block's output finished into its matrix, with its rows and the session's counters:
// sample-major values (an output whose finish() gives them), variant-major rows, or
// sparse columns.
template <class Output>
  requires requires(Output& output) {
    { output.finish() } -> std::same_as<Result<TypedValues>>;
  }
Result<BlockOutput> finish_block_output(const SessionState& state, Output& values,
                                        std::optional<VariantMetadataBuffers> variants) {
  const std::uint64_t width = values.width();
  TAMSU_ASSIGN_OR_RETURN(TypedValues finished, values.finish());
  return state.finish_dense(std::move(finished), width, DenseLayout::sample_major,
                            std::move(variants));
}
Result<BlockOutput> finish_block_output(const SessionState& state, VariantMajorOutput& values,
                                        std::optional<VariantMetadataBuffers> variants);
Result<BlockOutput> finish_block_output(const SessionState& state, SparseColumnsOutput& columns,
                                        std::optional<VariantMetadataBuffers> variants);

// The variant rows of a block, when wanted, reserving what the session reserves for a
// block (its reservation(block_size): no more than is known to come).
template <class Session>
std::optional<VariantMetadataBuffers> open_block_rows(const Session& session,
                                                      std::uint64_t block_size) {
  return open_block_variants(session.state().return_variants(), session.reservation(block_size));
}

// A block of sparse columns with its rows, both reserving the session's reservation.
template <class Block, class Session>
Result<Block> open_sparse_block(Session& session, std::uint64_t block_size) {
  TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                         SparseColumnsOutput::open(block_size, session.reservation(block_size),
                                                   session.state().dtype()));
  return Block{{session, std::move(columns), open_block_rows(session, block_size)}};
}

// Variant-major values of the session's rows, with room for `reserved` variants.
Result<VariantMajorOutput> open_variant_major(const SessionState& state, std::uint64_t reserved);

// What a block class holds (the shape of every format's blocks): its session, the
// output it fills and the variant rows of its kept variants, when wanted.
template <class Session, class Output>
struct BlockParts {
  Session& session;
  Output values;
  std::optional<VariantMetadataBuffers> variants;

  std::uint64_t width() const { return values.width(); }
  Result<BlockOutput> finish() {
    return finish_block_output(session.state(), values, std::move(variants));
  }
};

// Visits records until the block's window is full or the source ends: the metadata
// decides first, the genotypes only when it cannot, and the window counts the variants
// that pass.
template <class Source, class Block>
Status walk_records(Source& source, Block& block, RetainedVariantState& window,
                    SessionState& state) {
  ReadDiagnostics& counters = state.counters();
  // The window is asked before each record, so a block never reads past its last kept
  // variant and the next block starts right after it.
  while (!window.window_full() && !state.share_done()) {
    TAMSU_TRY(check_stop());
    // The record stays where the source put it: a walk moves no record.
    auto next = source.next_variant();
    if (!next.ok()) return std::move(next).error();
    auto& variant = next.value();
    if (!variant) break;
    // A share's session reads the records before its own as any record it does not
    // decode: its errors are theirs, but it counts none of them.
    if (state.before_share()) {
      if constexpr (requires { source.pass_over(*variant); }) TAMSU_TRY(source.pass_over(*variant));
      continue;
    }
    state.count_share_record();
    count_records_visited();
    const MetadataRetention retention =
        window.metadata_decision(source.metadata_decision(*variant), counters);
    if (retention == MetadataRetention::skip || retention == MetadataRetention::stop) {
      if constexpr (requires { source.pass_over(*variant); }) TAMSU_TRY(source.pass_over(*variant));
      if (retention == MetadataRetention::stop) break;
      continue;
    }
    if constexpr (requires { source.admit(*variant); }) TAMSU_TRY(source.admit(*variant));
    if (retention == MetadataRetention::decode_and_keep) {
      TAMSU_TRY(block.keep(*variant, false));
      continue;
    }
    TAMSU_ASSIGN_OR_RETURN(const bool passed, block.decide(*variant));
    const VariantAction action = window.genotype_decision(passed, counters);
    if (action == VariantAction::stop) break;
    if (action == VariantAction::keep) TAMSU_TRY(block.keep(*variant, true));
  }
  return ok_status();
}

// One block of a session: `Block` opened for `block_size` variants and filled from the
// session's records. Nothing when the session is finished or the block kept no variant
// (the session is then finished).
template <class Block, class Session>
Result<std::optional<BlockOutput>> read_block(Session& session, SessionState& state,
                                              std::uint64_t block_size) {
  using Answer = std::optional<BlockOutput>;
  if (block_size == 0 || state.finished()) return Answer();
  TAMSU_ASSIGN_OR_RETURN(Block block, Block::open(session, block_size));
  RetainedVariantState window = state.open_window(block_size);
  const Status walked = walk_records(session, block, window, state);
  if constexpr (requires { block.settle(); }) TAMSU_TRY(block.settle());
  TAMSU_TRY(walked);
  if constexpr (requires { session.end_block(); }) TAMSU_TRY(session.end_block());
  if (block.width() == 0) {
    state.finish();
    return Answer();
  }
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, block.finish());
  return Answer(std::move(output));
}

// The refusal of a read kind a session has no block for (the support table refuses it
// first).
TamsuError session_kind_error(std::string_view format, ReadKind kind);

}  // namespace tamsu
