// A whole read of a VCF-family file (text VCF, BCF) whose records are decoded on worker
// threads (io/read/pipeline.hpp). Neither format says where a record starts without
// reading every byte before it, so the file cannot be cut into shares up front: the
// caller's thread walks the records in order as a block would (the window's counters,
// the biallelic check, the metadata rows), moves each record into a batch and hands
// full batches to the workers, which decode them straight into their rows of one
// variant-major output.
//
// Only a dense genotype read of every record (no filter, no window) is read this way:
// its records are all kept, so each one's row is known when it is read.
//
// The format gives the batch and two functions:
//   Batch              clear(), size() (records), full() (time to hand it over), first_row
//   take(batch)        moves the session's current record into the batch
//   decode(worker, batch, values)   decodes the batch's records into rows first_row...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"
#include "io/read/pipeline.hpp"
#include "io/read/session.hpp"
#include "io/read/whole_read.hpp"
#include "io/formats/vcf/blocks.hpp"

namespace tamsu::vcf {

// Whether a whole read can decode its records on worker threads.
inline bool pipelined_read(const BlockReadOptions& options) {
  return options.threads > 1 && !options.filter && !options.window && !options.window_offsets &&
         !options.sparse() && !options.haplotype();
}

// How a pipelined read's threads divide: of those besides the caller's, which reads the
// records, half (rounded down) inflate BGZF blocks of a compressed file and the rest
// decode. Of two threads, the one helper decodes and the caller inflates.
struct PipelineThreads {
  std::uint32_t inflating = 0;
  std::uint32_t decoding = 0;
};
inline PipelineThreads pipeline_threads(std::uint32_t threads, bool compressed) {
  const std::uint32_t helpers = threads - 1;
  const std::uint32_t inflating = compressed ? helpers / 2 : 0;
  return PipelineThreads{inflating, helpers - inflating};
}

// A batch goes to a worker when it holds this many bytes of records or this many
// records: large enough that handing it over costs little beside decoding it, small
// enough that the workers start early and a file of a few hundred records is divided.
inline bool batch_full(std::size_t records, std::size_t bytes) {
  constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  constexpr std::size_t kBatchRecords = 256;
  return bytes >= kBatchBytes || records >= kBatchRecords;
}

// Gives the batch its rows and hands it to the workers; the output grows only while no
// worker writes into it. False when the read is to stop (with `failure` set when the
// output could not grow).
template <class Batch>
bool submit_batch(RecordPipeline& pipeline, std::size_t slot, Batch& batch,
                  VariantMajorOutput& values, Status& failure) {
  if (values.appending_moves(batch.size()) && !pipeline.drain()) {
    pipeline.give_back(slot);
    return false;
  }
  Result<std::uint64_t> first = values.append_unwritten(batch.size());
  if (!first.ok()) {
    failure = std::move(first).error();
    pipeline.give_back(slot);
    return false;
  }
  batch.first_row = first.value();
  pipeline.submit(slot);
  return true;
}

// Walks the records in order on the caller's thread and fills the batches. Its own
// failure, if any: the workers' come first (they decode records it read before).
template <class Session, class Batch, class Take>
Status cut_records(Session& session, RecordPipeline& pipeline, std::vector<Batch>& batches,
                   VariantMajorOutput& values, std::optional<VariantMetadataBuffers>& rows,
                   Take& take) {
  SessionState& state = session.state();
  RetainedVariantState window = state.open_window(kWholeReadBlockSize);
  ReadDiagnostics& counters = state.counters();
  std::optional<std::size_t> slot;
  Status failure = ok_status();
  while (true) {
    if (!slot) {
      slot = pipeline.take_free();
      if (!slot) break;
      batches[*slot].clear();
    }
    failure = check_stop();
    if (!failure.ok()) break;
    auto next = session.next_variant();
    if (!next.ok()) {
      failure = std::move(next).error();
      break;
    }
    if (!next.value()) break;
    const auto& view = *next.value();
    count_records_visited();
    if (window.metadata_decision(session.metadata_decision(view), counters) !=
        MetadataRetention::decode_and_keep) {
      failure = TamsuError::internal("a whole read without a filter judged a record");
      break;
    }
    failure = session.admit(view);
    if (failure.ok()) failure = VcfDecision{}.push_row(rows, view, false);
    if (!failure.ok()) break;
    Batch& batch = batches[*slot];
    take(batch);
    if (batch.full()) {
      const bool submitted = submit_batch(pipeline, *std::exchange(slot, std::nullopt), batch,
                                          values, failure);
      if (!submitted) break;
    }
  }
  if (slot) {
    if (failure.ok() && batches[*slot].size() > 0) {
      submit_batch(pipeline, *slot, batches[*slot], values, failure);
    } else {
      pipeline.give_back(*slot);
    }
  }
  return failure;
}

// A worker's loop over a batch: `decode(k, row)` decodes record k into `row` and gives
// its missing positions; the missing policy and the output type are applied here. A row
// of an output that is not float32 is decoded into `staging` first.
template <class Batch, class DecodeRecord>
Status decode_batch_rows(const Batch& batch, VariantMajorOutput& values,
                         std::vector<float>& staging, DecodeRecord decode) {
  for (std::size_t k = 0; k < batch.size(); ++k) {
    TAMSU_TRY(check_stop());
    const std::uint64_t index = batch.first_row + k;
    std::span<float> row = values.row_room(index);
    if (row.empty()) {
      staging.resize(values.rows());
      row = staging;
    }
    TAMSU_ASSIGN_OR_RETURN(const std::span<const std::uint64_t> missing, decode(k, row));
    TAMSU_TRY(values.write_row(index, row, missing));
  }
  return ok_status();
}

// The whole read, on the caller's thread and `workers` more.
template <class Batch, class Session, class Take, class Decode>
Result<BlockOutput> read_whole_in_pipeline(Session& session, std::uint32_t workers, Take take,
                                           Decode decode) {
  SessionState& state = session.state();
  TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values,
                         open_variant_major(state, session.reservation(kWholeReadBlockSize)));
  std::optional<VariantMetadataBuffers> rows = open_block_rows(session, kWholeReadBlockSize);
  std::vector<Batch> batches(RecordPipeline::slots(workers));
  Status cut = ok_status();
  {
    RecordPipeline pipeline(workers, [&](std::uint32_t worker, std::size_t slot) {
      return decode(worker, batches[slot], values);
    });
    cut = cut_records(session, pipeline, batches, values, rows, take);
    TAMSU_TRY(pipeline.finish());
  }
  TAMSU_TRY(cut);
  if (values.width() == 0) return state.empty_output(DenseLayout::variant_major);
  return finish_block_output(state, values, std::move(rows));
}

}  // namespace tamsu::vcf
