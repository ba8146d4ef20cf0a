// The PLINK 1 .fam and .bim text tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"
#include "io/stream/fields.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::plink1 {

// Takes the next whitespace-separated field, or fails with
// "{kind} line {n} has fewer than 6 fields".
Result<std::string_view> required_field(std::string_view path, std::string_view kind,
                                        std::uint64_t line_number,
                                        stream::WhitespaceFields& fields);

Result<std::vector<SampleRecord>> parse_fam(std::string_view path);

// Forward-only reader of .bim records, each paired with its 0-based record index.
class BimRecordReader {
 public:
  static Result<BimRecordReader> open(std::string_view path);

  // The next record, or nullopt at the end of the file.
  Result<std::optional<std::pair<std::uint64_t, VariantRecord>>> next_record();

 private:
  explicit BimRecordReader(stream::LineReader lines) : lines_(std::move(lines)) {}
  stream::LineReader lines_;
  std::uint64_t records_read_ = 0;
};

Result<VariantMetadataBuffers> parse_bim_metadata(std::string_view path);

}  // namespace tamsu::plink1
