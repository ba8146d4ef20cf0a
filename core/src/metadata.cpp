/*
 * Fills Arrow-style text columns (int32 offsets into one byte string, plus a byte per row of
 * validity for nullable ones) and the sample and variant tables built from them. Every text append
 * goes through append_utf8_value, which checks for size_t overflow and then for the int32 offset
 * limit before touching either buffer, so a refused append leaves that column as it was. Sample
 * rows append to each of the six text columns and, when present, both index columns; variant rows
 * append chrom, pos, id and both alleles, and append_rows copies another table through the same
 * checks.
 */
#include "core/metadata.hpp"

#include <limits>

namespace tamsu {

namespace {

// Used when a column's total byte length would pass kArrowUtf8Capacity, the largest end offset an
// int32 can hold.
TamsuError utf8_capacity_error() {
  return TamsuError::unsupported_representation(
      "metadata string column exceeds Arrow Utf8 offset capacity");
}

TamsuError addressable_memory_error() {
  return TamsuError::unsupported_representation(
      "metadata string column exceeds addressable memory");
}

TamsuError row_outside_error(std::size_t row, std::size_t rows) {
  return TamsuError::internal("metadata row index " + std::to_string(row) +
                              " is outside row count " + std::to_string(rows));
}

// Starts an offsets vector with its leading 0 and room for rows + 1 entries: row i spans
// offsets[i] to offsets[i + 1], so n rows need n + 1 offsets.
std::vector<std::int32_t> offsets_with_capacity(std::size_t rows) {
  std::vector<std::int32_t> offsets;
  offsets.reserve(rows + 1);
  offsets.push_back(0);
  return offsets;
}

}  // namespace

Status append_utf8_value(std::vector<std::int32_t>& offsets, std::string& bytes,
                         std::string_view text) {
  const std::size_t current = bytes.size();
  // The overflow check comes first so that `end` below is exact; then the int32 limit applies.
  // Example: with 2,147,483,640 bytes stored, a 10-byte text gives end 2,147,483,650 and is
  // refused with nothing appended.
  if (text.size() > std::numeric_limits<std::size_t>::max() - current) {
    return addressable_memory_error();
  }
  const std::size_t end = current + text.size();
  if (end > kArrowUtf8Capacity) return utf8_capacity_error();
  bytes.append(text);
  // The new end offset is also the next row's start; the cast is exact because `end` was checked
  // against the int32 maximum.
  offsets.push_back(static_cast<std::int32_t>(end));
  return ok_status();
}

StringColumnBuffers StringColumnBuffers::with_capacity(std::size_t rows,
                                                       std::size_t byte_capacity) {
  StringColumnBuffers column;
  column.offsets = offsets_with_capacity(rows);
  column.bytes.reserve(byte_capacity);
  return column;
}

// `row` must be below row_count(); the slice runs from this row's offset up to the next row's
// offset.
std::string_view StringColumnBuffers::value(std::size_t row) const {
  return std::string_view(bytes).substr(offsets[row], offsets[row + 1] - offsets[row]);
}

Status StringColumnBuffers::replace_value(std::size_t row, std::string_view text) {
  const std::size_t rows = row_count();
  if (row >= rows) return row_outside_error(row, rows);
  const std::size_t start = static_cast<std::size_t>(offsets[row]);
  const std::size_t old_len = static_cast<std::size_t>(offsets[row + 1]) - start;
  const std::size_t new_len = text.size();
  // With equal lengths the bytes are overwritten and no offset moves.
  if (new_len == old_len) {
    bytes.replace(start, old_len, text);
    return ok_status();
  }
  // This is the total without the old text, checked like an append so that the new total stays
  // within int32 offsets.
  const std::size_t without_old = bytes.size() - old_len;
  if (new_len > std::numeric_limits<std::size_t>::max() - without_old) {
    return addressable_memory_error();
  }
  if (without_old + new_len > kArrowUtf8Capacity) return utf8_capacity_error();
  bytes.replace(start, old_len, text);
  // The delta is signed because the text may shrink. Example: offsets 0,3,7,9 with row 1 (4 bytes)
  // replaced by 2 bytes give delta -2 and offsets 0,3,5,7.
  const std::int64_t delta = static_cast<std::int64_t>(new_len) - static_cast<std::int64_t>(old_len);
  for (std::size_t r = row + 1; r < offsets.size(); ++r) {
    offsets[r] = static_cast<std::int32_t>(offsets[r] + delta);
  }
  return ok_status();
}

NullableStringColumnBuffers NullableStringColumnBuffers::with_capacity(std::size_t rows,
                                                                       std::size_t byte_capacity) {
  NullableStringColumnBuffers column;
  column.offsets = offsets_with_capacity(rows);
  column.bytes.reserve(byte_capacity);
  column.validity.reserve(rows);
  return column;
}

std::size_t NullableStringColumnBuffers::null_count() const {
  std::size_t nulls = 0;
  // Each zero byte in validity counts as a null; any nonzero byte counts as a value.
  for (std::uint8_t valid : validity) nulls += valid ? 0 : 1;
  return nulls;
}

std::string_view NullableStringColumnBuffers::value(std::size_t row) const {
  return std::string_view(bytes).substr(offsets[row], offsets[row + 1] - offsets[row]);
}

Status NullableStringColumnBuffers::append_option(std::optional<std::string_view> text) {
  if (text.has_value()) {
    TAMSU_TRY(append_utf8_value(offsets, bytes, *text));
    validity.push_back(1);
    return ok_status();
  }
  // A null row repeats the previous end offset, which gives it zero length, so it needs the
  // leading offset that construction puts there.
  if (offsets.empty()) return TamsuError::internal("nullable string column missing initial offset");
  offsets.push_back(offsets.back());
  validity.push_back(0);
  return ok_status();
}

// Both overloads end in the string_view one, so offsets and validity grow together for null and
// non-null rows alike.
Status NullableStringColumnBuffers::append_option(const std::optional<std::string>& text) {
  return text ? append_option(std::optional<std::string_view>(*text))
              : append_option(std::optional<std::string_view>());
}

SampleMetadataBuffers SampleMetadataBuffers::with_capacity(std::size_t rows,
                                                           bool with_index_columns) {
  SampleMetadataBuffers buffers;
  // The byte reservations are per-row estimates (8 bytes for most text columns, 12 for iid), so
  // 1,000 rows reserve 8,000 bytes for fid. Longer texts still append by growing the string.
  buffers.fid = NullableStringColumnBuffers::with_capacity(rows, rows * 8);
  buffers.iid = StringColumnBuffers::with_capacity(rows, rows * 12);
  buffers.father = NullableStringColumnBuffers::with_capacity(rows, rows * 8);
  buffers.mother = NullableStringColumnBuffers::with_capacity(rows, rows * 8);
  buffers.sex = NullableStringColumnBuffers::with_capacity(rows, rows * 8);
  buffers.phenotype = NullableStringColumnBuffers::with_capacity(rows, rows * 8);
  if (with_index_columns) {
    // emplace creates the index columns only when they are asked for, and push_record fills only
    // columns that exist, so their lengths follow the text columns.
    buffers.source_sample_index.emplace().reserve(rows);
    buffers.haplotype_index.emplace().reserve(rows);
  }
  return buffers;
}

Status SampleMetadataBuffers::push_record(const SampleRecord& record) {
  TAMSU_TRY(fid.append_option(record.fid));
  TAMSU_TRY(iid.append_value(record.iid));
  TAMSU_TRY(father.append_option(record.father));
  TAMSU_TRY(mother.append_option(record.mother));
  TAMSU_TRY(sex.append_option(record.sex));
  TAMSU_TRY(phenotype.append_option(record.phenotype));
  if (source_sample_index) source_sample_index->push_back(record.source_sample_index);
  if (haplotype_index) haplotype_index->push_back(record.haplotype_index);
  return ok_status();
}

Result<SampleMetadataBuffers> SampleMetadataBuffers::from_records(
    std::span<const SampleRecord> records, bool with_index_columns) {
  // Reserves for exactly records.size() rows and returns the error of the first record that fails
  // to append.
  auto buffers = with_capacity(records.size(), with_index_columns);
  for (const SampleRecord& record : records) TAMSU_TRY(buffers.push_record(record));
  return buffers;
}

Result<std::optional<SampleMetadataBuffers>> SampleMetadataBuffers::optional_from_records(
    std::span<const SampleRecord> records, bool include, bool with_index_columns) {
  if (!include) return std::optional<SampleMetadataBuffers>();
  TAMSU_ASSIGN_OR_RETURN(auto buffers, from_records(records, with_index_columns));
  return std::optional<SampleMetadataBuffers>(std::move(buffers));
}

VariantMetadataBuffers VariantMetadataBuffers::with_capacity(std::size_t rows) {
  VariantMetadataBuffers buffers;
  buffers.chrom = StringColumnBuffers::with_capacity(rows, rows * 8);
  buffers.pos.reserve(rows);
  buffers.id = StringColumnBuffers::with_capacity(rows, rows * 12);
  buffers.a0 = StringColumnBuffers::with_capacity(rows, rows * 2);
  buffers.a1 = StringColumnBuffers::with_capacity(rows, rows * 2);
  return buffers;
}

Status VariantMetadataBuffers::push(std::string_view chrom_text, std::uint32_t position,
                                    std::string_view id_text, std::string_view a0_text,
                                    std::string_view a1_text) {
  TAMSU_TRY(chrom.append_value(chrom_text));
  // Positions arrive as 32 bits and are widened for the int64 column; row_count() is the length of
  // pos.
  pos.push_back(static_cast<std::int64_t>(position));
  TAMSU_TRY(id.append_value(id_text));
  TAMSU_TRY(a0.append_value(a0_text));
  TAMSU_TRY(a1.append_value(a1_text));
  return ok_status();
}

Status VariantMetadataBuffers::append_rows(const VariantMetadataBuffers& other) {
  for (std::size_t row = 0; row < other.row_count(); ++row) {
    // Every position came in through push, as 32 bits.
    TAMSU_TRY(push(other.chrom.value(row), static_cast<std::uint32_t>(other.pos[row]),
                   other.id.value(row), other.a0.value(row), other.a1.value(row)));
  }
  return ok_status();
}

Status VariantMetadataBuffers::check_row(std::size_t row) const {
  if (row >= row_count()) return row_outside_error(row, row_count());
  return ok_status();
}

}  // namespace tamsu
