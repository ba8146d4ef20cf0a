/*
 * Collects decoded variants into the buffers a read returns, in three shapes: sample-major hard
 * calls, variant-major or sample-major float values, and sparse columns. Each collector is opened
 * for a block and fed one variant at a time, then closed with finish, which returns the typed
 * buffer. Variants come in through push, or for dense values through the next_row/commit_row, slot
 * or append_unwritten/write_row steps that let a decoder write in place. When the block width is
 * known up front, a collector writes straight into a full-size matrix. Otherwise it grows variant
 * by variant and converts at the end, so memory follows the variants actually kept.
 */
#include "io/read/accumulate.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "io/hardcall/counts.hpp"
#include "io/read/blocks.hpp"

namespace tamsu {

namespace {

// Variants transposed per pass when a variant-major collection becomes sample-major:
// each pass writes a run of this many columns into every row.
constexpr std::uint64_t kTransposeTile = 64;

// source is variant-major (sample r of variant v at v * rows + r) and out is sample-major (r *
// width + v); with rows = 3 and first = 64, out[r * width + 64 + k] takes source[(64 + k) * 3 +
// r].
template <class T>
void transpose_tile(const T* source, std::uint64_t rows, std::uint64_t first,
                    std::uint64_t count, std::uint64_t width, T* out) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    T* row = out + r * width + first;
    for (std::uint64_t k = 0; k < count; ++k) row[k] = source[(first + k) * rows + r];
  }
}

// A variant-major collection transposed into a new sample-major buffer. The collected
// rows are consumed in order: their pages go back as we go, so the peak stays near one
// matrix rather than two.
template <class T>
LargeVector<T> transpose_to_sample_major(LargeVector<T>& values, std::uint64_t rows,
                                         std::uint64_t width) {
  LargeVector<T> out(rows * width);
  for (std::uint64_t first = 0; first < width; first += kTransposeTile) {
    const std::uint64_t count = std::min(kTransposeTile, width - first);
    transpose_tile(values.data(), rows, first, count, width, out.data());
    // The argument is the cumulative count of values consumed, through variant first + count, not
    // the size of this tile alone.
    values.discard_front((first + count) * rows);
  }
  // Releases whatever the collection still holds once every tile is copied.
  values = {};
  return out;
}

// A buffer of `dtype` with `cells` values, to be filled completely.
TypedValues filled_typed_values(OutputDtype dtype, std::uint64_t cells) {
  // Visits whichever element type dtype selects, so one function sizes any output type.
  TypedValues values = empty_typed_values(dtype);
  std::visit(
      [&](auto& buffer) {
        buffer.resize(cells);
        // Every cell will be written: huge pages save most first-touch faults.
        advise_huge_pages(buffer.data(), cells * sizeof(buffer[0]));
      },
      values);
  return values;
}

}  // namespace

// Caps the first reservation by the block size, by kInitialVariantReservation and, when known, by
// the bound; block_size = 10 with a bound of 4 reserves 4.
std::uint64_t bounded_variant_reservation(std::uint64_t block_size,
                                          std::optional<std::uint64_t> known_bound) {
  std::uint64_t reservation = std::min(block_size, kInitialVariantReservation);
  if (known_bound) reservation = std::min(reservation, *known_bound);
  return reservation;
}

// Also caps the reserved bytes at 256 MiB of floats: 1,000,000 rows give 268435456 / 4000000 = 67
// variants; zero rows count as one, and the result is at least 1.
std::uint64_t dense_block_reservation(std::uint64_t block_size, std::uint64_t rows) {
  constexpr std::uint64_t kMaxReservedValueBytes = std::uint64_t{256} << 20;
  const std::uint64_t by_bytes =
      kMaxReservedValueBytes / (std::max<std::uint64_t>(rows, 1) * sizeof(float));
  return std::min({block_size, kInitialVariantReservation, std::max<std::uint64_t>(by_bytes, 1)});
}

Result<std::uint64_t> checked_dense_cells(std::uint64_t rows, std::uint64_t width) {
  std::uint64_t cells = 0;
  // The product must not overflow and must fit a size_t count of floats; the float size is used
  // whatever the output type.
  if (__builtin_mul_overflow(rows, width, &cells) || cells > SIZE_MAX / sizeof(float)) {
    return TamsuError::internal("dense block shape " + std::to_string(rows) + " x " +
                                std::to_string(width) + " is out of range");
  }
  return cells;
}

// ---- sample-major hard calls ----

Result<SampleMajorHardcallOutput> SampleMajorHardcallOutput::open(
    std::span<const std::uint64_t> selected, std::uint64_t sample_count,
    std::optional<std::uint64_t> exact_width, MissingDataPolicy policy, OutputDtype dtype) {
  // Two modes: with exact_width a full rows-by-width matrix is made now and calls pass through a
  // HardcallBatch; without it each variant's calls are kept packed and the matrix is built in
  // finish.
  SampleMajorHardcallOutput output;
  output.selected_ = selected;
  output.sample_count_ = sample_count;
  // A selection as long as the sample count is treated as taking every sample in order, which lets
  // compact_selected_calls copy whole words.
  output.all_samples_ = selected.size() == sample_count;
  output.policy_ = policy;
  output.dtype_ = dtype;
  output.exact_width_ = exact_width;
  if (exact_width) {
    TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(selected.size(), *exact_width));
    output.values_ = filled_typed_values(dtype, cells);
    output.batch_ = HardcallBatch::new_batch(sample_count);
  } else {
    output.words_per_variant_ = packed_word_count(selected.size());
  }
  return output;
}

Status SampleMajorHardcallOutput::push(const PackedHardcalls& calls) {
  // Packed calls must cover the source's full sample count, because the selection is applied here
  // rather than by the caller.
  if (calls.sample_count != sample_count_) {
    return TamsuError::internal("packed hard calls cover " + std::to_string(calls.sample_count) +
                                " samples, expected " + std::to_string(sample_count_));
  }
  return exact_width_ ? push_direct(calls) : push_packed(calls);
}

Status SampleMajorHardcallOutput::push_direct(const PackedHardcalls& calls) {
  // Past the announced width the matrix has no column left.
  if (width_ >= *exact_width_) {
    return TamsuError::internal("sample-major variant index is outside row width");
  }
  batch_.push(calls);
  ++width_;
  // The batch is written out only when full; finish flushes a partial one.
  if (!batch_.full()) return ok_status();
  return flush_batch();
}

Status SampleMajorHardcallOutput::flush_batch() {
  return std::visit(
      [&](auto& values) {
        return flush_hardcall_batch_into_sample_major(
            batch_, selected_, selected_.size(), written_, *exact_width_,
            std::span(values.data(), values.size()), policy_, scratch_values_, scratch_missing_);
      },
      values_);
}

// Packs the retained samples' codes densely, so that row r of the output is code r.
void SampleMajorHardcallOutput::compact_selected_calls(const PackedHardcalls& calls,
                                                       std::uint64_t* out) const {
  if (all_samples_) {
    std::copy_n(calls.words.data(), words_per_variant_, out);
    return;
  }
  // Zeroed first because the codes are ORed in.
  std::fill_n(out, words_per_variant_, std::uint64_t{0});
  const std::uint64_t* words = calls.words.data();
  for (std::size_t r = 0; r < selected_.size(); ++r) {
    const std::uint64_t s = selected_[r];
    // Each sample holds a 2-bit code, kSamplesPerWord per word; source sample s moves to slot r,
    // so the output drops unselected samples and keeps the selection's order.
    const std::uint64_t code = (words[s / kSamplesPerWord] >> (2 * (s % kSamplesPerWord))) & 3;
    out[r / kSamplesPerWord] |= code << (2 * (r % kSamplesPerWord));
  }
}

Status SampleMajorHardcallOutput::push_packed(const PackedHardcalls& calls) {
  // Each variant takes words_per_variant_ words, so variant v starts at v * words_per_variant_,
  // which finish_packed relies on.
  std::uint64_t* slot = packed_.extend(words_per_variant_);
  compact_selected_calls(calls, slot);
  const HardcallCounts counts = count_hardcall_words(
      std::span<const std::uint64_t>(slot, words_per_variant_), selected_.size());
  // The policy is settled now, so a refusal surfaces at the variant that causes it.
  Result<float> replacement = missing_call_replacement(counts, selected_.size(), policy_);
  if (!replacement.ok()) {
    // Drops the words just appended, so packed_ and replacements_ stay in step with width_.
    packed_.resize(packed_.size() - words_per_variant_);
    return std::move(replacement).error();
  }
  // One replacement per accepted variant, indexed like the packed variants.
  replacements_.push_back(replacement.value());
  ++width_;
  return ok_status();
}

Result<TypedValues> SampleMajorHardcallOutput::finish() {
  if (!exact_width_) return finish_packed();
  // Writes the last, partly filled batch before trimming.
  TAMSU_TRY(flush_batch());
  // Fewer variants than announced (the source ended early): compact to what was kept.
  shrink_sample_major_width(values_, selected_.size(), *exact_width_, width_);
  return std::move(values_);
}

Result<TypedValues> SampleMajorHardcallOutput::finish_packed() {
  const std::uint64_t rows = selected_.size();
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows, width_));
  TypedValues values = filled_typed_values(dtype_, cells);
  // Pointers to up to kHardcallBatchCapacity packed variants, written as one group of columns
  // starting at first.
  const std::uint64_t* entries[kHardcallBatchCapacity];
  for (std::uint64_t first = 0; first < width_; first += kHardcallBatchCapacity) {
    const std::uint64_t count = std::min<std::uint64_t>(kHardcallBatchCapacity, width_ - first);
    for (std::uint64_t k = 0; k < count; ++k) {
      entries[k] = packed_.data() + (first + k) * words_per_variant_;
    }
    TAMSU_TRY(std::visit(
        [&](auto& out) {
          // Each group passes its slice of replacements, so variant first + k uses replacement
          // first + k.
          return write_packed_columns(std::span(entries, count),
                                      std::span<const float>(replacements_.data() + first, count),
                                      rows, width_, first, out.data());
        },
        values));
  }
  // Released once the matrix is written, since nothing reads them again.
  packed_ = {};
  replacements_ = {};
  return values;
}

// ---- variant-major values ----

Status VariantMajorOutput::reserve_variants(std::uint64_t count) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows_, count));
  // Nothing to reserve for zero rows or zero variants.
  if (cells == 0) return ok_status();
  std::visit(
      [&](auto& values) {
        values.reserve(values.size() + cells);
        // Covers the whole capacity after the reserve, including room reserved by earlier calls.
        advise_huge_pages(values.data(), values.capacity() * sizeof(values[0]));
      },
      values_);
  return ok_status();
}

void VariantMajorOutput::append_row(std::span<const float> values) {
  std::visit(
      [&](auto& out) {
        using T = std::remove_cvref_t<decltype(out[0])>;
        // float32 rows are appended as they are; other types are converted by store_values into
        // room extended for them.
        if constexpr (std::is_same_v<T, float>) {
          out.append(values);
        } else {
          store_values(values, out.extend(values.size()));
        }
      },
      values_);
}

Status VariantMajorOutput::push(std::span<float> values, std::span<const std::uint64_t> missing) {
  if (values.size() != rows_) {
    return TamsuError::internal("variant value count " + std::to_string(values.size()) +
                                " does not match sample count " + std::to_string(rows_));
  }
  // The policy may rewrite values in place, so the row is stored only after it resolves; a refusal
  // leaves the collection unchanged.
  TAMSU_TRY(apply_dense_missing_policy_to_variant(values, missing, policy_));
  append_row(values);
  ++width_;
  return ok_status();
}

std::span<float> VariantMajorOutput::next_row() {
  DenseValues* values = std::get_if<DenseValues>(&values_);
  // Other output types cannot take float writes in place, so the caller gets the staging row,
  // which commit_row converts.
  if (values == nullptr) {
    staging_.resize(rows_);
    return staging_;
  }
  // The room stays past the end of the kept values until it is committed.
  const std::size_t kept = values->size();
  const std::size_t capacity = values->capacity();
  // Extending by rows_ and shrinking back grows capacity only, so next_row must come before the
  // row is written and commit_row must follow to count it.
  values->extend(rows_);
  values->resize(kept);
  // Rows are written in order up to the end: huge pages save most first-touch faults.
  if (values->capacity() != capacity) {
    advise_huge_pages(values->data(), values->capacity() * sizeof(float));
  }
  return std::span<float>(values->data() + kept, rows_);
}

Status VariantMajorOutput::commit_row(std::span<const std::uint64_t> missing) {
  DenseValues* values = std::get_if<DenseValues>(&values_);
  if (values == nullptr) {
    // The staging row, resolved and then stored in the output type.
    if (staging_.size() != rows_) return TamsuError::internal("variant row committed without room");
    TAMSU_TRY(apply_dense_missing_policy_to_variant(staging_, missing, policy_));
    append_row(staging_);
    ++width_;
    return ok_status();
  }
  const std::size_t kept = values->size();
  // The row must lie in spare capacity, as next_row leaves it.
  if (values->capacity() - kept < rows_) {
    return TamsuError::internal("variant row committed without room");
  }
  values->resize(kept + rows_);
  const Status applied = apply_dense_missing_policy_to_variant(
      std::span<float>(values->data() + kept, rows_), missing, policy_);
  // A refused row is dropped again, so width_ and the size stay in step.
  if (!applied.ok()) {
    values->resize(kept);
    return applied;
  }
  ++width_;
  return ok_status();
}

bool VariantMajorOutput::appending_moves(std::uint64_t count) const {
  // True when the free capacity holds fewer than count rows, so appending them needs a larger
  // buffer.
  return std::visit(
      [&](const auto& values) { return values.capacity() - values.size() < count * rows_; },
      values_);
}

Result<std::uint64_t> VariantMajorOutput::append_unwritten(std::uint64_t count) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows_, count));
  std::visit(
      [&](auto& values) {
        const std::size_t capacity = values.capacity();
        // The cells count in the size at once but are filled later, by index, through row_room or
        // write_row.
        values.extend(cells);
        // Rows are written up to the end: huge pages save most first-touch faults.
        if (values.capacity() != capacity) {
          advise_huge_pages(values.data(), values.capacity() * sizeof(values[0]));
        }
      },
      values_);
  // Returns the index of the first new row; width_ already counts every appended row, written or
  // not.
  const std::uint64_t first = width_;
  width_ += count;
  return first;
}

std::span<float> VariantMajorOutput::row_room(std::uint64_t index) {
  DenseValues* values = std::get_if<DenseValues>(&values_);
  // Non-float outputs have no float row to write in place; the caller then decodes elsewhere and
  // calls write_row.
  if (values == nullptr) return {};
  return std::span<float>(values->data() + index * rows_, rows_);
}

Status VariantMajorOutput::write_row(std::uint64_t index, std::span<float> values,
                                     std::span<const std::uint64_t> missing) {
  // The width is the appending thread's: a writer thread checks only the row's length.
  if (values.size() != rows_) {
    return TamsuError::internal("variant row written outside its output");
  }
  TAMSU_TRY(apply_dense_missing_policy_to_variant(values, missing, policy_));
  std::visit(
      [&](auto& out) {
        // Row index sits at index * rows_ in the variant-major buffer, as append_unwritten laid it
        // out.
        auto* row = out.data() + index * rows_;
        using T = std::remove_cvref_t<decltype(*row)>;
        // A float32 row decoded in place is already there.
        if constexpr (std::is_same_v<T, float>) {
          if (values.data() != row) std::copy(values.begin(), values.end(), row);
        } else {
          store_values(values, row);
        }
      },
      values_);
  return ok_status();
}

TypedValues VariantMajorOutput::finish_variant_major() {
  // Returns spare capacity left by reservations and next_row.
  std::visit([](auto& values) { values.shrink_to_fit(); }, values_);
  staging_ = {};
  return std::move(values_);
}

TypedValues VariantMajorOutput::finish_sample_major() {
  // Transposes into a new sample-major buffer, consuming the variant-major one as it goes.
  TypedValues out = std::visit(
      [&](auto& values) -> TypedValues { return transpose_to_sample_major(values, rows_, width_); },
      values_);
  staging_ = {};
  return out;
}

// ---- sample-major values ----

Result<SampleMajorValuesOutput> SampleMajorValuesOutput::open(
    std::uint64_t rows, std::optional<std::uint64_t> exact_width, MissingDataPolicy policy,
    OutputDtype dtype) {
  // growing_ supplies rows and policy in both modes and collects the variants whenever
  // exact_width_ stays empty.
  SampleMajorValuesOutput output(rows, policy, dtype);
  // Decoders write float32 columns in place: other types go through the staging rows.
  if (exact_width && dtype == OutputDtype::float32) {
    TAMSU_ASSIGN_OR_RETURN(const std::uint64_t cells, checked_dense_cells(rows, *exact_width));
    output.exact_width_ = exact_width;
    // Sized to the full width now; finish trims columns never written.
    output.values_.resize(cells);
    advise_huge_pages(output.values_.data(), cells * sizeof(float));
  }
  return output;
}

SampleMajorValuesOutput::Slot SampleMajorValuesOutput::next_slot() {
  // Without a width the slot is one fresh row, with 1 and 0 as its other values; with one it is
  // the whole matrix with the width and the next column, so a decoder writes column written_ in
  // place.
  if (!exact_width_) return Slot{growing_.next_row(), 1, 0};
  // Asking for more slots than the announced width is a caller error and aborts.
  if (written_ >= *exact_width_) panic("sample-major slot requested past the block width");
  return Slot{std::span<float>(values_.data(), values_.size()), *exact_width_, written_};
}

void SampleMajorValuesOutput::commit_slot() {
  if (!exact_width_) {
    // The decoder wrote final values (its own policy step included).
    const Status committed = growing_.commit_row({});
    // A failed commit aborts here, since the caller has no status to receive it.
    if (!committed.ok()) panic(committed.error().display());
    return;
  }
  // In the full matrix the column is already written, so only the count advances.
  ++written_;
}

Status SampleMajorValuesOutput::push(std::span<float> values, std::span<const std::uint64_t> missing) {
  if (!exact_width_) return growing_.push(values, missing);
  // The exact-width path resolves missing values itself before writing column written_.
  TAMSU_TRY(apply_dense_missing_policy_to_variant(values, missing, growing_.policy()));
  TAMSU_TRY(write_sample_major_variant_slot(std::span<float>(values_.data(), values_.size()),
                                            growing_.rows(), *exact_width_, written_,
                                            std::span<const float>(values)));
  ++written_;
  return ok_status();
}

std::uint64_t SampleMajorValuesOutput::width() const {
  return exact_width_ ? written_ : growing_.width();
}

Result<TypedValues> SampleMajorValuesOutput::finish() {
  if (!exact_width_) return growing_.finish_sample_major();
  // Trims the matrix to the columns written when fewer variants arrived than announced.
  shrink_sample_major_width(values_, growing_.rows(), *exact_width_, written_);
  return TypedValues(std::move(values_));
}

// ---- sparse columns ----

Result<SparseColumnsOutput> SparseColumnsOutput::open(std::uint64_t block_size,
                                                      std::uint64_t reservation,
                                                      OutputDtype dtype) {
  // Refuses a block_size whose indptr length is out of range, before anything is collected.
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  SparseColumnsOutput output;
  output.data_ = empty_typed_values(dtype);
  // indptr has one entry more than there are columns and starts at 0.
  output.indptr_.reserve(reservation + 1);
  output.indptr_.push_back(0);
  return output;
}

Status SparseColumnsOutput::push(std::span<const float> values) {
  TAMSU_TRY(std::visit(
      [&](auto& data) { return append_sparse_column(indptr_, indices_, data, values); }, data_));
  ++width_;
  return ok_status();
}

Status SparseColumnsOutput::push_minor_allele_calls(const PackedHardcalls& calls,
                                                    std::span<const std::uint64_t> selected,
                                                    VariantRecord* record, std::vector<float>& values,
                                                    std::vector<std::uint64_t>& missing) {
  calls.expand_selected(selected, values, missing);
  // Sparse output holds no missing entries, so any missing call fails the variant.
  TAMSU_TRY(reject_sparse_missing(!missing.empty()));
  if (record != nullptr) {
    flip_values_to_minor_allele(values, *record);
  } else {
    flip_column_to_minor_allele(values);
  }
  return push(values);
}

// The column's entries are checked and their rows stored as they come; their values
// are stored in the output type once the column closes.
Status SparseColumnsOutput::push_value(std::uint64_t row, float value) {
  // push_value and close_column work as a pair: each entry of a column is pushed in turn, then
  // close_column converts the buffered values and ends the column.
  TAMSU_TRY(check_sparse_entry(row, indices_.size()));
  indices_.push_back(static_cast<std::int32_t>(row));
  column_.push_back(value);
  return ok_status();
}

Status SparseColumnsOutput::close_column() {
  // Values are buffered as float in column_ and converted to the output type together.
  std::visit([&](auto& data) { store_values(std::span<const float>(column_), data.extend(column_.size())); },
             data_);
  column_.clear();
  // Ends the column at the current number of stored indices.
  TAMSU_TRY(finish_sparse_column(indptr_, indices_.size()));
  ++width_;
  return ok_status();
}

}  // namespace tamsu
