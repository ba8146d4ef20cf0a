#include "io/formats/vcf/text/index.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <htslib/hts.h>
#include <htslib/tbx.h>

#include "io/formats/vcf/policy.hpp"
#include "io/stream/byte_stream.hpp"
#include "io/stream/file.hpp"

namespace tamsu::vcf {

using stream::BgzfChunk;

namespace {

using stream::input_failure_text;

struct TbxDeleter {
  void operator()(tbx_t* tbx) const { tbx_destroy(tbx); }
};
struct ItrDeleter {
  void operator()(hts_itr_t* itr) const { hts_itr_destroy(itr); }
};
struct FreeDeleter {
  void operator()(const char** names) const { std::free(names); }
};
using TbxHandle = std::unique_ptr<tbx_t, TbxDeleter>;

TamsuError index_read_error(std::string_view path, const std::string& detail) {
  return TamsuError::invalid_source(path, "vcf index read error: " + detail);
}

// htslib treats names such as "http://..." as remote and would download them; a local
// relative path is made explicit so it is only ever opened from disk.
std::string local_path_for_htslib(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

// The index file to load: the tabix file, or the CSI file when no tabix file exists.
Result<std::string> choose_index_file(std::string_view path) {
  const std::string tbi = companion_index_path(path, "tbi");
  Status tbi_exists = check_path_exists(tbi);
  if (tbi_exists.ok()) return tbi;
  const auto* read = std::get_if<ReadErrorPayload>(&tbi_exists.error().payload());
  if (read == nullptr || read->error != std::errc::no_such_file_or_directory) {
    return index_read_error(path, input_failure_text(tbi_exists.error()));
  }
  return companion_index_path(path, "csi");
}

Result<TbxHandle> load_index(std::string_view path, const std::string& index_path) {
  // Opening it first gives the system's own reason for an unreadable file.
  Result<File> probe = File::open_read(index_path);
  if (!probe.ok()) return index_read_error(path, input_failure_text(probe.error()));
  stream::silence_htslib_logging();
  const std::string data_path = local_path_for_htslib(std::string(path));
  const std::string index_arg = local_path_for_htslib(index_path);
  tbx_t* tbx = tbx_index_load3(data_path.c_str(), index_arg.c_str(), HTS_IDX_SILENT_FAIL);
  if (tbx == nullptr) {
    return index_read_error(path, "could not load index " + display_path_lossy(index_path));
  }
  return TbxHandle(tbx);
}

Status check_region_coordinate(std::string_view path, const char* which, std::uint32_t value) {
  if (value != 0) return ok_status();
  return TamsuError::invalid_source(path, std::string("vcf region ") + which +
                                              " coordinate is invalid: out of range integral "
                                              "type conversion attempted");
}

// The reference sequence's position in the index header, by exact byte comparison.
std::optional<int> find_sequence(tbx_t* tbx, const std::string& chrom) {
  int count = 0;
  std::unique_ptr<const char*, FreeDeleter> names(tbx_seqnames(tbx, &count));
  if (!names) return std::nullopt;
  for (int i = 0; i < count; ++i) {
    const char* name = names.get()[i];
    if (std::strlen(name) == chrom.size() && std::memcmp(name, chrom.data(), chrom.size()) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<BgzfChunk> normalize_index_chunks(std::vector<BgzfChunk> chunks) {
  std::erase_if(chunks, [](const BgzfChunk& c) { return c.end <= c.start; });
  std::sort(chunks.begin(), chunks.end(),
            [](const BgzfChunk& a, const BgzfChunk& b) { return a.start < b.start; });
  std::vector<BgzfChunk> merged;
  for (const BgzfChunk& chunk : chunks) {
    if (!merged.empty() && chunk.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, chunk.end);
    } else {
      merged.push_back(chunk);
    }
  }
  return merged;
}

Result<std::optional<std::vector<BgzfChunk>>> index_chunks_for_region(
    std::string_view path, const filter::Region& region) {
  using Chunks = std::optional<std::vector<BgzfChunk>>;
  TAMSU_ASSIGN_OR_RETURN(const std::string index_path, choose_index_file(path));
  TAMSU_ASSIGN_OR_RETURN(TbxHandle tbx, load_index(path, index_path));
  TAMSU_TRY(check_region_coordinate(path, "start", region.start));
  TAMSU_TRY(check_region_coordinate(path, "end", region.end));
  const std::optional<int> tid = find_sequence(tbx.get(), region.chrom);
  if (!tid) return Chunks();
  // Index coordinates are 0-based and half-open: [start - 1, end) holds every record
  // whose 1-based POS lies in [start, end].
  std::unique_ptr<hts_itr_t, ItrDeleter> itr(
      tbx_itr_queryi(tbx.get(), *tid, static_cast<hts_pos_t>(region.start) - 1,
                     static_cast<hts_pos_t>(region.end)));
  if (!itr) {
    return TamsuError::invalid_source(path, "vcf index query error: query for " + region.chrom +
                                                " failed");
  }
  std::vector<BgzfChunk> chunks;
  chunks.reserve(static_cast<std::size_t>(std::max(itr->n_off, 0)));
  for (int i = 0; i < itr->n_off; ++i) chunks.push_back({itr->off[i].u, itr->off[i].v});
  return Chunks(normalize_index_chunks(std::move(chunks)));
}

}  // namespace tamsu::vcf
