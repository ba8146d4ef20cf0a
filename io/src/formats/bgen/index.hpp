// The .bgi companion index: the byte ranges of the variant blocks inside a region, the
// check that the index describes its data file as a whole, and the check that each
// visited record ended where its index row said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/io.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"

namespace tamsu::bgen {

struct BgenIndexRecord {
  std::uint64_t offset = 0;  // absolute offset of the variant block
  std::uint64_t size = 0;    // identifying data and probability block
};

// What the data file says an index of it must list: every variant of the header, the
// last one ending where the file ends.
struct BgenIndexedData {
  std::string_view path;
  std::uint32_t variant_count = 0;
  std::uint64_t length = 0;

  static BgenIndexedData of(const BgenReadSession& file);
};

// The index of data.bgen is data.bgen.bgi.
std::string bgen_index_path(std::string_view bgen_path);

// nullopt: read the file sequentially (no filter, no concrete region, or no index
// file). Otherwise the rows of the filter's region, in ascending file offset, from an
// index that matches `data`. The index is opened read-only and only for a concrete
// region; it is closed before returning.
Result<std::optional<std::vector<BgenIndexRecord>>> indexed_region_records(
    const BgenIndexedData& data, const filter::VariantFilter* filter);

// The record reached through `record` must have ended exactly at offset + size.
Status validate_index_record_consumed(const BgenFileReader& reader, std::string_view path,
                                      const BgenIndexRecord& record);

// The rows of one region from the index at `index_path`, opened read-only (a missing
// file is an open error; nothing is ever created). An index that does not list every
// variant of `data`, or whose last variant does not end at the end of `data`, is
// refused: its rows would silently leave variants out.
Result<std::vector<BgenIndexRecord>> query_bgen_index_region(const std::string& index_path,
                                                             const filter::Region& region,
                                                             const BgenIndexedData& data);

// The query, exposed for tests of its exact text.
std::string_view bgen_index_region_query();

}  // namespace tamsu::bgen
