// Block outputs that grow with the variants a read keeps.
//
// A read seldom knows in advance how many variants it will keep: a filter may drop most
// of them and a text source does not know its length. Reserving for the worst case would
// ask for rows x (variants ahead) values up front, so these outputs reserve only what is
// known and grow with what is kept, and every finished buffer is exactly sized.
//
// - Sample-major hard calls: when the width is known before reading (no filter), values
//   are written straight into the final buffer, 64 variants at a time. Otherwise the
//   kept variants' packed 2-bit calls (1/16 of the float output) are collected and
//   expanded once into the exact output.
// - Variant-major values (dosages, haplotypes, text sources): rows are appended to a
//   buffer that grows by remapping, with no copy and no doubled peak.
// - Sample-major values of unknown width: collected variant-major and transposed once
//   at the end, releasing the collected rows as they are consumed.
//
// Every output stores its values in the read's type (core/values.hpp), chosen when it
// opens. Decoders write float32: in a float32 read straight into the output, otherwise
// into one variant's staging row that the output converts as it stores it, so the
// type costs a step per variant, never per value, and no float32 matrix is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/sparse.hpp"
#include "io/hardcall/batch.hpp"
#include "io/hardcall/packed.hpp"
#include "core/large_buffer.hpp"
#include "io/read/matrix.hpp"

namespace tamsu {

// The most variants reserved for up front (metadata rows, sparse column pointers) when a
// block's width is not known; beyond that buffers grow with what is kept.
inline constexpr std::uint64_t kInitialVariantReservation = 4096;

// The reservation for a block of `block_size` variants of which at most `known_bound`
// can exist (when the source knows).
std::uint64_t bounded_variant_reservation(std::uint64_t block_size,
                                          std::optional<std::uint64_t> known_bound);

// The variants of `rows` values each that a dense block reserves room for: a block of
// streaming size (at most kInitialVariantReservation variants and 256 MiB of values) in
// full, so a full block is written into one buffer of exactly its size, huge pages from
// its first row; a larger block (a whole read) reserves that much and grows.
std::uint64_t dense_block_reservation(std::uint64_t block_size, std::uint64_t rows);

// The checked product rows x width, or the internal error "dense block shape {} x {} is
// out of range".
Result<std::uint64_t> checked_dense_cells(std::uint64_t rows, std::uint64_t width);

class SampleMajorHardcallOutput {
 public:
  // `selected`: the retained source samples (strictly increasing) out of `sample_count`;
  // `exact_width`: the number of variants the block will hold, when known before reading.
  static Result<SampleMajorHardcallOutput> open(std::span<const std::uint64_t> selected,
                                                std::uint64_t sample_count,
                                                std::optional<std::uint64_t> exact_width,
                                                MissingDataPolicy policy,
                                                OutputDtype dtype = OutputDtype::float32);

  // Adds one kept variant's calls (over every source sample) as the next column. The
  // missing-data policy's refusal is reported here or, when writing straight into the
  // final buffer, at the next flush of up to 64 variants.
  Status push(const PackedHardcalls& calls);
  std::uint64_t width() const { return width_; }
  std::uint64_t rows() const { return selected_.size(); }
  // The rows x width values; the output must not be used afterwards.
  Result<TypedValues> finish();

 private:
  SampleMajorHardcallOutput() = default;
  Status push_direct(const PackedHardcalls& calls);
  Status push_packed(const PackedHardcalls& calls);
  Status flush_batch();
  void compact_selected_calls(const PackedHardcalls& calls, std::uint64_t* out) const;
  Result<TypedValues> finish_packed();

  std::span<const std::uint64_t> selected_;
  std::uint64_t sample_count_ = 0;
  bool all_samples_ = true;
  MissingDataPolicy policy_ = MissingDataPolicy::raise;
  OutputDtype dtype_ = OutputDtype::float32;
  std::uint64_t width_ = 0;
  // Straight into the final buffer:
  std::optional<std::uint64_t> exact_width_;
  TypedValues values_;
  HardcallBatch batch_;
  std::uint64_t written_ = 0;
  std::vector<float> scratch_values_;
  std::vector<std::uint64_t> scratch_missing_;
  // Collected as packed calls of the retained samples, one replacement value per variant:
  std::uint64_t words_per_variant_ = 0;
  LargeVector<std::uint64_t> packed_;
  LargeVector<float> replacements_;
};

class VariantMajorOutput {
 public:
  VariantMajorOutput(std::uint64_t rows, MissingDataPolicy policy,
                     OutputDtype dtype = OutputDtype::float32)
      : rows_(rows), policy_(policy), values_(empty_typed_values(dtype)) {}

  // Room for `count` variants up front, when a block knows how many it will hold; the
  // room is backed by huge pages where the system allows, since all of it is written.
  Status reserve_variants(std::uint64_t count);
  // Applies the policy to one variant's values (in place) and appends them.
  Status push(std::span<float> values, std::span<const std::uint64_t> missing);
  // Room for the next variant's `rows` values, to be filled in place and then committed
  // with its missing positions; a later next_row without commit reuses the room. In a
  // float32 read the room lies in the output; otherwise it is the staging row.
  std::span<float> next_row();
  Status commit_row(std::span<const std::uint64_t> missing);

  // Rows written by other threads, out of order: append_unwritten adds `count` variants
  // whose values are not written yet, and each is then written once with write_row (or
  // decoded in place into row_room, then resolved with write_row). Appending may move
  // the buffer: a caller whose threads hold rows asks appending_moves first and waits
  // for them.
  bool appending_moves(std::uint64_t count) const;
  // The index of the first variant appended.
  Result<std::uint64_t> append_unwritten(std::uint64_t count);
  // A float32 output's room for variant `index`; empty for other types.
  std::span<float> row_room(std::uint64_t index);
  // Applies the policy to variant `index`'s values (in place) and stores them there.
  Status write_row(std::uint64_t index, std::span<float> values,
                   std::span<const std::uint64_t> missing);

  std::uint64_t width() const { return width_; }
  std::uint64_t rows() const { return rows_; }
  MissingDataPolicy policy() const { return policy_; }
  OutputDtype dtype() const { return typed_values_dtype(values_); }
  // The variants as a variant-major buffer, or transposed into a sample-major one; the
  // output must not be used afterwards.
  TypedValues finish_variant_major();
  TypedValues finish_sample_major();

 private:
  // Appends one resolved row in the output type.
  void append_row(std::span<const float> values);

  std::uint64_t rows_ = 0;
  MissingDataPolicy policy_ = MissingDataPolicy::raise;
  std::uint64_t width_ = 0;
  TypedValues values_;
  std::vector<float> staging_;  // the next row, when the output is not float32
};

// Sample-major values that are not hard calls (dosages): written straight into the
// final buffer when the width is known and the output is float32, otherwise collected
// variant-major and transposed at the end.
class SampleMajorValuesOutput {
 public:
  static Result<SampleMajorValuesOutput> open(std::uint64_t rows,
                                              std::optional<std::uint64_t> exact_width,
                                              MissingDataPolicy policy,
                                              OutputDtype dtype = OutputDtype::float32);

  // Whether columns go straight into the final buffer (slots span the whole matrix).
  bool direct() const { return exact_width_.has_value(); }

  // Where the next variant's values go, for decoders that write a sample-major column
  // themselves: value of row r at buffer[r * width + column]. Commit it afterwards.
  struct Slot {
    std::span<float> buffer;
    std::uint64_t width = 0;
    std::uint64_t column = 0;
  };
  Slot next_slot();
  void commit_slot();

  // Applies the policy to one variant's values (in place) and stores them as the next
  // column.
  Status push(std::span<float> values, std::span<const std::uint64_t> missing);

  std::uint64_t width() const;
  Result<TypedValues> finish();

 private:
  SampleMajorValuesOutput(std::uint64_t rows, MissingDataPolicy policy, OutputDtype dtype)
      : growing_(rows, policy, dtype) {}

  std::optional<std::uint64_t> exact_width_;
  DenseValues values_;
  std::uint64_t written_ = 0;
  VariantMajorOutput growing_;
};

// Compressed sparse columns growing with the kept variants.
class SparseColumnsOutput {
 public:
  // Room for `reservation` columns up front. A block of `block_size` variants needs
  // block_size + 1 column pointers, which must fit (checked_sparse_indptr_len).
  static Result<SparseColumnsOutput> open(std::uint64_t block_size, std::uint64_t reservation,
                                           OutputDtype dtype = OutputDtype::float32);

  // The non-zero values of one column (one value per row) as the next column.
  Status push(std::span<const float> values);
  // A column built value by value: its entries in increasing row order, then close.
  Status push_value(std::uint64_t row, float value);
  Status close_column();

  std::uint64_t width() const { return width_; }

  // A kept variant's hard calls over the selection as the next column, oriented on its
  // minor allele (and `record`, when given, with it); a missing call is refused.
  // `values` and `missing` are the expansion's scratch.
  Status push_minor_allele_calls(const PackedHardcalls& calls,
                                 std::span<const std::uint64_t> selected, VariantRecord* record,
                                 std::vector<float>& values, std::vector<std::uint64_t>& missing);

  SparseIndices take_indptr() && { return std::move(indptr_); }
  SparseIndices take_indices() && { return std::move(indices_); }
  TypedValues take_data() && { return std::move(data_); }

 private:
  SparseColumnsOutput() = default;
  SparseIndices indptr_;
  SparseIndices indices_;
  TypedValues data_;
  std::vector<float> column_;  // the values of a column built value by value
  std::uint64_t width_ = 0;
};

}  // namespace tamsu
