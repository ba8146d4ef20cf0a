// Sample and variant records, and the Arrow-layout column buffers that collect them.
//
// Text columns are int32 offsets plus one byte buffer (the Arrow Utf8 layout), so a
// column holds at most 2,147,483,647 bytes; every append enforces that limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tamsu {

struct SampleRecord {
  std::optional<std::string> fid;
  std::string iid;
  std::optional<std::string> father;
  std::optional<std::string> mother;
  std::optional<std::string> sex;
  std::optional<std::string> phenotype;
  std::optional<std::uint64_t> source_sample_index;
  std::optional<std::uint64_t> haplotype_index;
};

struct VariantRecord {
  std::string chrom;
  std::string id;
  std::string a0;  // the allele whose copies are not counted
  std::string a1;  // the counted allele
  std::optional<std::string> ref_allele;
  std::optional<std::string> alt_alleles;
  std::string source_a0;
  std::string source_a1;
  std::optional<float> qual;
  std::uint32_t pos = 0;
};

inline constexpr std::uint64_t kArrowUtf8Capacity = 2147483647;

// Appends one UTF-8 value to an offsets/bytes pair; fails without changing either
// when the column would exceed the int32 offset range.
Status append_utf8_value(std::vector<std::int32_t>& offsets, std::string& bytes,
                         std::string_view text);

struct StringColumnBuffers {
  std::vector<std::int32_t> offsets{0};
  std::string bytes;

  static StringColumnBuffers with_capacity(std::size_t rows, std::size_t byte_capacity);

  std::size_t row_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::string_view value(std::size_t row) const;

  Status append_value(std::string_view text) { return append_utf8_value(offsets, bytes, text); }
  Status replace_value(std::size_t row, std::string_view text);
};

struct NullableStringColumnBuffers {
  std::vector<std::int32_t> offsets{0};
  std::string bytes;
  std::vector<std::uint8_t> validity;  // one entry per row: 1 = value, 0 = null

  static NullableStringColumnBuffers with_capacity(std::size_t rows, std::size_t byte_capacity);

  std::size_t row_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t null_count() const;
  std::string_view value(std::size_t row) const;

  Status append_option(const std::optional<std::string>& text);
  Status append_option(std::optional<std::string_view> text);
};

using OptionalIndexColumn = std::vector<std::optional<std::uint64_t>>;

struct SampleMetadataBuffers {
  NullableStringColumnBuffers fid;
  StringColumnBuffers iid;
  NullableStringColumnBuffers father;
  NullableStringColumnBuffers mother;
  NullableStringColumnBuffers sex;
  NullableStringColumnBuffers phenotype;
  std::optional<OptionalIndexColumn> source_sample_index;
  std::optional<OptionalIndexColumn> haplotype_index;

  static SampleMetadataBuffers with_capacity(std::size_t rows, bool with_index_columns);
  static Result<SampleMetadataBuffers> from_records(std::span<const SampleRecord> records,
                                                    bool with_index_columns);
  static Result<std::optional<SampleMetadataBuffers>> optional_from_records(
      std::span<const SampleRecord> records, bool include, bool with_index_columns);

  std::size_t row_count() const { return iid.row_count(); }
  Status push_record(const SampleRecord& record);
};

struct VariantMetadataBuffers {
  StringColumnBuffers chrom;
  std::vector<std::int64_t> pos;
  StringColumnBuffers id;
  StringColumnBuffers a0;
  StringColumnBuffers a1;

  static VariantMetadataBuffers with_capacity(std::size_t rows);

  std::size_t row_count() const { return pos.size(); }
  Status push(std::string_view chrom, std::uint32_t pos, std::string_view id, std::string_view a0,
              std::string_view a1);
  Status push_record(const VariantRecord& record) {
    return push(record.chrom, record.pos, record.id, record.a0, record.a1);
  }
  // Appends every row of `other`, in order.
  Status append_rows(const VariantMetadataBuffers& other);
  // Appends the row of a VCF/BCF variant view; the flipped form swaps the alleles for
  // variants whose values were oriented on the minor allele.
  template <class View>
  Status push_view(const View& view) {
    return push(view.chrom(), view.pos(), view.id(), view.ref_allele(), view.counted_allele());
  }
  template <class View>
  Status push_flipped_view(const View& view) {
    return push(view.chrom(), view.pos(), view.id(), view.counted_allele(), view.ref_allele());
  }
  // The tables carry no statistic columns; this only checks that the row exists.
  template <class Stats>
  Status attach_stats(std::size_t row, const Stats&) const {
    return check_row(row);
  }

 private:
  Status check_row(std::size_t row) const;
};

}  // namespace tamsu
