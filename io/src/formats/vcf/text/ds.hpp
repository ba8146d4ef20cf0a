// FORMAT/DS of text records: one dosage in [0, 2] per selected sample.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/formats/vcf/text/record.hpp"

namespace tamsu::vcf {

struct DsToken {
  float value = 0.0f;  // 0.0 for a missing value
  bool missing = false;
};

// Checked in order: "." is missing; "," (several values); not UTF-8; not a float;
// not finite or outside [0, 2]. `label` names the record in messages.
Result<DsToken> parse_ds_token(std::string_view path, std::string_view label,
                               std::string_view token);

// The record's name in DS messages: its first ID ("" when that item is empty), or "."
// when the ID column is ".".
std::string_view ds_record_label(const TextVcfRecord& record);

struct DsDecodeBuffers {
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  // Room for a missing index per column, written without checks while decoding.
  std::vector<std::uint64_t> missing_scratch;
};

// Without FORMAT/DS: the unsupported-representation error "vcf dosage reads require
// FORMAT/DS values". A column without its DS piece (a trailing DS dropped) fails with
// "vcf record {} has unsupported FORMAT/DS: sample is missing DS value".
// With `absent_as_missing` both count as missing values instead (value 0.0, the
// position in `buffers.missing`). The values go to `out` (one per selected sample).
Status decode_ds_record_into(std::string_view path, const TextVcfRecord& record,
                             std::span<const std::uint64_t> selected, float* out,
                             DsDecodeBuffers& buffers, bool absent_as_missing = false);

}  // namespace tamsu::vcf
