// The PLINK 2 text companions: .pvar (plain or zstd-compressed .pvar.zst) and .psam,
// and the metadata read of a PLINK 2 fileset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/metadata.hpp"
#include "io/read/blocks.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::plink2 {

// Field indices of the columns a .pvar line is read through.
struct PvarColumns {
  std::uint64_t chrom = 0;
  std::uint64_t pos = 1;
  std::uint64_t id = 2;
  std::uint64_t ref = 3;
  std::uint64_t alt = 4;
  std::optional<std::uint64_t> qual;
};

// One data line: the columns in force, the trimmed text (valid until the next read),
// its 0-based data row index and its 1-based physical line number.
struct PvarLine {
  PvarColumns columns;
  std::string_view text;
  std::uint64_t row = 0;
  std::uint64_t line_number = 0;
};

class PvarLineReader {
 public:
  // A path ending in ".pvar.zst" (longer than the suffix) is read as a zstd stream.
  static Result<PvarLineReader> open(std::string_view path);

  // The next data line; header and "##" lines are consumed here. False at the end.
  Result<bool> next_line(PvarLine& line);
  std::uint64_t data_row_count() const { return rows_; }
  const std::string& path() const { return lines_.path(); }

 private:
  explicit PvarLineReader(stream::LineReader lines) : lines_(std::move(lines)) {}
  Status read_header(std::string_view text);
  Status fix_headerless_layout(std::string_view text);

  stream::LineReader lines_;
  std::optional<PvarColumns> columns_;
  std::uint64_t rows_ = 0;
};

class PvarRecordReader {
 public:
  static Result<PvarRecordReader> open(std::string_view path);

  // The next (data row index, record), or nullopt at the end.
  Result<std::optional<std::pair<std::uint64_t, VariantRecord>>> next_record();
  // The same line checked as next_record checks it, for reads that do not use the
  // record: only the data row index.
  Result<std::optional<std::uint64_t>> next_checked_row();
  // Succeeds when exactly `variant_count` data rows have been returned.
  Status validate_count(std::uint64_t variant_count) const;
  const std::string& path() const { return lines_.path(); }

 private:
  explicit PvarRecordReader(PvarLineReader lines) : lines_(std::move(lines)) {}
  PvarLineReader lines_;
  std::vector<std::string_view> fields_;  // split scratch, reused for every line
};

struct PvarMetadata {
  VariantMetadataBuffers variants;
  std::uint64_t row_count = 0;
};

// Every data line into metadata columns (QUAL is checked, not stored).
Result<PvarMetadata> parse_pvar_metadata(std::string_view path);

// The records of data rows [start, start + length) (end saturating); rows past the end
// are never read. Fails when the .pvar ends before min(variant_count, end) rows.
Result<std::vector<std::pair<std::uint64_t, VariantRecord>>> parse_pvar_source_window(
    std::string_view path, std::uint64_t start, std::uint64_t length, std::uint64_t variant_count);

Result<std::vector<SampleRecord>> parse_psam(std::string_view path);

Result<SourceMetadata> read_plink2_metadata(std::string_view pgen_path, std::string_view pvar_path,
                                            std::string_view psam_path);

}  // namespace tamsu::plink2
