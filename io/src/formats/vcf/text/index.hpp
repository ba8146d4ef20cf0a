// Tabix and CSI companion indexes: which index file a region read uses, and the BGZF
// chunks that hold a region's records.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter/model.hpp"
#include "io/stream/bgzf.hpp"

namespace tamsu::vcf {

// The chunks of `region` in file order, without overlaps, so every record is read once.
// No chunk list at all (nullopt) when the index does not know the region's chromosome.
// Loads `<path>.tbi`, or `<path>.csi` only when no tabix file exists.
Result<std::optional<std::vector<stream::BgzfChunk>>> index_chunks_for_region(
    std::string_view path, const filter::Region& region);

// Sorts chunks by start and cuts overlaps, so that no byte is read twice.
std::vector<stream::BgzfChunk> normalize_index_chunks(std::vector<stream::BgzfChunk> chunks);

}  // namespace tamsu::vcf
