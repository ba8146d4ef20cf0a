// Tabix and CSI companion indexes: which index file a region read uses, the BGZF
// chunks that hold a region's records, and the check that the index covers its data
// file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter/model.hpp"
#include "io/stream/bgzf.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::vcf {

// What the index answers for one region, and what it says of the whole file.
struct VcfIndexAnswer {
  std::string index_path;  // the file loaded
  // The chunks of the region in file order, without overlaps, so every record is read
  // once. No chunk list at all (nullopt) when the index does not know the chromosome.
  std::optional<std::vector<stream::BgzfChunk>> chunks;
  // The virtual position just past the last record the index knows, over every
  // reference; nullopt when it knows no record.
  std::optional<std::uint64_t> last_record_end;
};

// Loads `<path>.tbi`, or `<path>.csi` only when no tabix file exists, and queries it.
Result<VcfIndexAnswer> query_vcf_index(std::string_view path, const filter::Region& region);

// Refuses an index that does not cover the data file of `data_length` bytes: one whose
// last record ends past the file's end, or one after whose last record more records
// follow. `reader` stands just after the header; it is left at an unknown position (the
// caller restricts it to the chunks next). Costs one seek and the read of one line.
Status check_index_covers_data(const VcfIndexAnswer& index, std::string_view path,
                               std::uint64_t data_length, stream::LineReader& reader);

// Sorts chunks by start and cuts overlaps, so that no byte is read twice.
std::vector<stream::BgzfChunk> normalize_index_chunks(std::vector<stream::BgzfChunk> chunks);

}  // namespace tamsu::vcf
