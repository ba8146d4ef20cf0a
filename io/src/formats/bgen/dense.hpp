// The sample-major dosage matrix of one BGEN block.
//
// When the block's width is known before reading (no filter, sequential reading) and the
// output is float32, the decompressed blocks are batched and written straight into the
// final buffer, a batch of columns row by row: column-at-a-time writes into a
// sample-major matrix touch every row's cache line once per variant and measured 2.3x
// slower. Otherwise the columns are collected as they are kept (accumulate.hpp) and
// transposed once at the end, so nothing is reserved for variants that are never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/read/accumulate.hpp"
#include "io/formats/bgen/decode/fast.hpp"
#include "io/formats/bgen/decode/payload.hpp"
#include "core/error.hpp"
#include "io/read/matrix.hpp"

namespace tamsu::bgen {

class BgenDosageBlockOutput {
 public:
  // `selected`: the retained source samples (strictly increasing), which must outlive
  // the output; `exact_width`: the number of variants the block will hold, when known.
  static Result<BgenDosageBlockOutput> open(std::string_view path,
                                            std::uint32_t header_sample_count,
                                            std::span<const std::uint64_t> selected,
                                            std::optional<std::uint64_t> exact_width,
                                            MissingDataPolicy policy, OutputDtype dtype);

  // Takes the undecoded block in buffers.payload.decompressed as the next column. In a
  // batch, the block's errors (and the policy's refusal) are reported when the batch is
  // written: by a later push, flush() or finish().
  Status push_undecoded(DosageDecodeBuffers& buffers);
  // The next column from values already decoded into buffers.values and buffers.missing.
  Status push_decoded(DosageDecodeBuffers& buffers);
  // Writes the batched blocks; `buffers` lends its value buffers to blocks that need
  // the generic decoder.
  Status flush(DosageDecodeBuffers& buffers);

  std::uint64_t width() const { return values_.width(); }
  // The rows x width values (after flush()); the output must not be used afterwards.
  Result<TypedValues> finish() { return values_.finish(); }

 private:
  BgenDosageBlockOutput(std::string_view path, std::uint32_t header_sample_count,
                        std::span<const std::uint64_t> selected, bool batched,
                        MissingDataPolicy policy, SampleMajorValuesOutput values)
      : path_(path), header_sample_count_(header_sample_count), selected_(selected),
        batched_(batched), policy_(policy), values_(std::move(values)) {}

  std::string path_;
  std::uint32_t header_sample_count_ = 0;
  std::span<const std::uint64_t> selected_;
  bool batched_ = false;
  MissingDataPolicy policy_ = MissingDataPolicy::raise;
  SampleMajorValuesOutput values_;
  BgenDosageBatch batch_;
  SampleMajorValuesOutput::Slot batch_slot_;  // the final buffer and the batch's first column
};

// Writes the undecoded block in buffers.payload.decompressed as the next column of
// `values`: straight into it for complete fast-path blocks, else decoded and resolved
// by the missing-data policy.
Status write_dosage_slot(std::string_view path, std::uint32_t header_sample_count,
                         std::span<const std::uint64_t> selected, DosageDecodeBuffers& buffers,
                         SampleMajorValuesOutput& values);

}  // namespace tamsu::bgen
