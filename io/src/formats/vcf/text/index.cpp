#include "io/formats/vcf/text/index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>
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
using ItrHandle = std::unique_ptr<hts_itr_t, ItrDeleter>;

constexpr unsigned kBlockOffsetBits = 16;
constexpr std::uint64_t kBlockOffsetMask = (std::uint64_t{1} << kBlockOffsetBits) - 1;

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

// The largest chunk end of any reference, each queried whole: the slow way to the end
// of the last record, for indexes without per-reference summaries.
Result<std::optional<std::uint64_t>> largest_chunk_end(tbx_t* tbx,
                                                       const std::string& index_path) {
  std::optional<std::uint64_t> last;
  const int references = hts_idx_nseq(tbx->idx);
  for (int tid = 0; tid < references; ++tid) {
    ItrHandle itr(tbx_itr_queryi(tbx, tid, 0, HTS_POS_MAX));
    if (!itr) {
      return TamsuError::invalid_source(index_path, "vcf index query error: reference " +
                                                        std::to_string(tid) + " failed");
    }
    for (int i = 0; i < itr->n_off; ++i) {
      last = std::max(last.value_or(0), std::uint64_t{itr->off[i].v});
    }
  }
  return last;
}

// Where the last record the index knows ends. Records without a position would follow
// it, so the iterator over them starts there: htslib takes it from the summary each
// reference keeps (its first and last record's offsets), without walking any bin. An
// index without summaries gives no such iterator.
Result<std::optional<std::uint64_t>> last_record_end(tbx_t* tbx, const std::string& index_path) {
  if (hts_idx_nseq(tbx->idx) == 0) return std::optional<std::uint64_t>();
  ItrHandle unplaced(tbx_itr_queryi(tbx, HTS_IDX_NOCOOR, 0, 0));
  if (unplaced && !unplaced->finished && unplaced->read_rest) {
    return std::optional<std::uint64_t>(unplaced->curr_off);
  }
  return largest_chunk_end(tbx, index_path);
}

// The tool that writes the kind of index at `index_path`.
std::string_view rebuild_hint(std::string_view index_path) {
  return index_path.ends_with(".csi") ? "bcftools index" : "tabix -p vcf";
}

// "vcf index {what} its data file {path}: {detail}; rebuild it with {tool}", naming the
// index: the data file reads correctly from its start.
TamsuError index_mismatch(const VcfIndexAnswer& index, std::string_view path,
                          std::string_view what, const std::string& detail) {
  return TamsuError::invalid_source(
      index.index_path, "vcf index " + std::string(what) + " its data file " +
                            display_path_lossy(path) + ": " + detail + "; rebuild it with " +
                            std::string(rebuild_hint(index.index_path)));
}

std::string virtual_position_text(std::uint64_t position) {
  return "in the BGZF block at byte " + std::to_string(position >> kBlockOffsetBits) +
         ", at offset " + std::to_string(position & kBlockOffsetMask);
}

// A BGZF block never starts at or past the end of the file; its last block may end
// exactly there (a file without the empty end-of-file block).
bool points_past_end(std::uint64_t position, std::uint64_t data_length) {
  const std::uint64_t block = position >> kBlockOffsetBits;
  return block > data_length || (block == data_length && (position & kBlockOffsetMask) != 0);
}

// The reader at the first byte the index does not cover: its last record's end, or the
// end of the header when the index knows no record.
Status move_past_indexed_records(const VcfIndexAnswer& index, std::string_view path,
                                 std::uint64_t data_length, stream::LineReader& reader) {
  if (!index.last_record_end) return ok_status();
  const std::uint64_t end = *index.last_record_end;
  if (points_past_end(end, data_length)) {
    return index_mismatch(index, path, "points past the end of",
                          "its last record ends " + virtual_position_text(end) +
                              ", the file has " + std::to_string(data_length) + " bytes");
  }
  return reader.restrict_to_chunks({BgzfChunk{end, UINT64_MAX}});
}

// The seek to the index's last position happens at the first read. A position taken
// from another file can fall inside one of this file's blocks, or past a block's data:
// the file is fine, the index does not fit it.
TamsuError not_a_boundary(const VcfIndexAnswer& index, std::string_view path,
                          const TamsuError& failure) {
  const auto* source = std::get_if<InvalidSourcePayload>(&failure.payload());
  if (source == nullptr || !index.last_record_end) return failure;
  return index_mismatch(index, path, "does not match",
                        "its last record ends " +
                            virtual_position_text(*index.last_record_end) +
                            ", which is no record boundary of the file (" + source->message +
                            ")");
}

}  // namespace

Status check_index_covers_data(const VcfIndexAnswer& index, std::string_view path,
                               std::uint64_t data_length, stream::LineReader& reader) {
  TAMSU_TRY(move_past_indexed_records(index, path, data_length, reader));
  // Correct indexes leave nothing but the end of the file (or blank lines) behind.
  std::string_view line;
  while (true) {
    Result<bool> more = reader.next_line(line);
    if (!more.ok()) return not_a_boundary(index, path, more.error());
    if (!*more) return ok_status();
    if (!line.empty()) {
      return index_mismatch(index, path, "does not cover",
                            "records follow its last indexed record");
    }
  }
}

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

Result<VcfIndexAnswer> query_vcf_index(std::string_view path, const filter::Region& region) {
  TAMSU_ASSIGN_OR_RETURN(const std::string index_path, choose_index_file(path));
  TAMSU_ASSIGN_OR_RETURN(TbxHandle tbx, load_index(path, index_path));
  TAMSU_TRY(check_region_coordinate(path, "start", region.start));
  TAMSU_TRY(check_region_coordinate(path, "end", region.end));
  TAMSU_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> last,
                         last_record_end(tbx.get(), index_path));
  VcfIndexAnswer answer{index_path, std::nullopt, last};
  const std::optional<int> tid = find_sequence(tbx.get(), region.chrom);
  if (!tid) return answer;
  // Index coordinates are 0-based and half-open: [start - 1, end) holds every record
  // whose 1-based POS lies in [start, end].
  ItrHandle itr(tbx_itr_queryi(tbx.get(), *tid, static_cast<hts_pos_t>(region.start) - 1,
                               static_cast<hts_pos_t>(region.end)));
  if (!itr) {
    return TamsuError::invalid_source(path, "vcf index query error: query for " + region.chrom +
                                                " failed");
  }
  std::vector<BgzfChunk> chunks;
  chunks.reserve(static_cast<std::size_t>(std::max(itr->n_off, 0)));
  for (int i = 0; i < itr->n_off; ++i) chunks.push_back({itr->off[i].u, itr->off[i].v});
  answer.chunks = normalize_index_chunks(std::move(chunks));
  return answer;
}

}  // namespace tamsu::vcf
