/*
 * Finds the byte ranges of BGEN variants in a region through the SQLite .bgi index beside the data
 * file, and checks that the index belongs to that file. indexed_region_records decides whether an
 * index applies: there must be a filter with a concrete region and a regular file at path + .bgi.
 * query_bgen_index_region then opens the index read-only and runs the region query. Once per
 * unchanged pair of files, it also compares the index's row count and last end with the data file.
 * A process-wide list of file stamps, guarded by a mutex, remembers the pairs that passed. After
 * decoding, validate_index_record_consumed checks that each record ended where the index said.
 */
#include "io/formats/bgen/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "io/stream/file.hpp"

namespace tamsu::bgen {

namespace {

// Standard .bgi files declare Variant WITHOUT ROWID, so the order must not name rowid.
constexpr std::string_view kRegionQuery =
    "SELECT file_start_position, size_in_bytes\n"
    "             FROM Variant\n"
    "             WHERE chromosome = ?1 AND position BETWEEN ?2 AND ?3\n"
    "             ORDER BY file_start_position ASC";

// One pass over the table: how many variants it lists and where the last one ends.
constexpr std::string_view kExtentQuery =
    "SELECT COUNT(*), MAX(file_start_position + size_in_bytes) FROM Variant";

// These deleters release connections and statements on every return path, including error returns.
struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteConnection = std::unique_ptr<sqlite3, ConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

TamsuError index_error(std::string_view index_path, std::string_view what,
                       std::string_view detail) {
  return TamsuError::invalid_source(index_path,
                                    "bgen index " + std::string(what) + ": " + std::string(detail));
}

// Uses the connection's message when there is a connection, and otherwise the generic text for the
// code.
std::string sqlite_message(sqlite3* db, int code) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Refuses any non-integer value, NULL included, and names the column's type, index and name in the
// error.
Result<std::int64_t> read_integer_column(sqlite3_stmt* statement, int column,
                                         std::string_view index_path) {
  const int type = sqlite3_column_type(statement, column);
  if (type != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(statement, column);
    return index_error(index_path, "row error",
                       "invalid column type " + std::string(column_type_name(type)) +
                           " at index: " + std::to_string(column) +
                           ", name: " + std::string(name != nullptr ? name : ""));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

// SQLite header fields are big-endian.
std::uint32_t big_endian_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// SQLite reads the pages missing from a cut database file as zeros, so a query can
// quietly find fewer rows (or none). The header records the page count whenever its
// "valid for" counter matches the change counter; a file shorter than that is refused.
Status validate_index_not_truncated(const std::string& index_path) {
  // Whenever a check cannot be made, this returns ok and leaves the judgement to SQLite: a file
  // shorter than the 100-byte header, a different magic, or a page count that is zero or stale.
  constexpr std::size_t kHeaderSize = 100;
  const Result<File> file = File::open_read(index_path);
  if (!file.ok()) return ok_status();  // SQLite reports an unreadable index itself
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t length, file->length());
  if (length < kHeaderSize) return ok_status();
  std::array<std::uint8_t, kHeaderSize> header{};
  TAMSU_TRY(file->read_exact_at(0, header));
  static constexpr char kMagic[] = "SQLite format 3";
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return ok_status();
  // In the SQLite header, offsets 24, 28 and 92 hold the change counter, the page count and the
  // valid-for counter.
  const std::uint32_t change_counter = big_endian_u32(header.data() + 24);
  const std::uint32_t pages = big_endian_u32(header.data() + 28);
  const std::uint32_t valid_for = big_endian_u32(header.data() + 92);
  if (pages == 0 || valid_for != change_counter) return ok_status();
  // The page size is a big-endian u16 at offset 16, where 1 stands for 65536. For example,
  // 4096-byte pages and 10 pages declare 40960 bytes, so a 36864-byte file is refused.
  const std::uint32_t stored_page_size = (std::uint32_t{header[16]} << 8) | header[17];
  const std::uint64_t page_size = stored_page_size == 1 ? 65536 : stored_page_size;
  const std::uint64_t declared = page_size * pages;
  if (length < declared) {
    return index_error(index_path, "open error",
                       "database file is truncated: " + std::to_string(length) +
                           " bytes, its header declares " + std::to_string(declared));
  }
  return ok_status();
}

Result<SqliteConnection> open_index(const std::string& index_path) {
  TAMSU_TRY(validate_index_not_truncated(index_path));
  sqlite3* raw_db = nullptr;
  // Read-only and never created: an index removed after the caller found it must not come
  // back as an empty database.
  const int opened =
      sqlite3_open_v2(index_path.c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr);
  // The handle is wrapped before the code is checked, because a failed open can still return a
  // connection that must be closed.
  SqliteConnection db(raw_db);
  if (opened != SQLITE_OK) {
    return index_error(index_path, "open error", sqlite_message(db.get(), opened));
  }
  return db;
}

Result<SqliteStatement> prepare(sqlite3* db, std::string_view query,
                                const std::string& index_path) {
  sqlite3_stmt* raw_statement = nullptr;
  const int prepared = sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()),
                                          &raw_statement, nullptr);
  SqliteStatement statement(raw_statement);
  if (prepared != SQLITE_OK) {
    return index_error(index_path, "query prepare error", sqlite_message(db, prepared));
  }
  return statement;
}

Result<std::vector<BgenIndexRecord>> region_rows(sqlite3* db, const std::string& index_path,
                                                 const filter::Region& region) {
  TAMSU_ASSIGN_OR_RETURN(SqliteStatement statement, prepare(db, kRegionQuery, index_path));
  // SQLITE_TRANSIENT makes SQLite copy the chromosome text. Binding stops at the first failure,
  // and BETWEEN makes both ends of the region inclusive.
  int bound = sqlite3_bind_text(statement.get(), 1, region.chrom.data(),
                                static_cast<int>(region.chrom.size()), SQLITE_TRANSIENT);
  if (bound == SQLITE_OK) bound = sqlite3_bind_int64(statement.get(), 2, region.start);
  if (bound == SQLITE_OK) bound = sqlite3_bind_int64(statement.get(), 3, region.end);
  if (bound != SQLITE_OK) {
    return index_error(index_path, "query error", sqlite_message(db, bound));
  }
  std::vector<BgenIndexRecord> records;
  // Rows come in ascending file_start_position order. Any step code other than a row or done is an
  // error.
  while (true) {
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) {
      return index_error(index_path, "row error", sqlite_message(db, stepped));
    }
    TAMSU_ASSIGN_OR_RETURN(const std::int64_t start,
                           read_integer_column(statement.get(), 0, index_path));
    TAMSU_ASSIGN_OR_RETURN(const std::int64_t size,
                           read_integer_column(statement.get(), 1, index_path));
    // Negative values are refused before the cast to unsigned, where they would turn into huge
    // offsets.
    if (start < 0) {
      return TamsuError::invalid_source(index_path, "bgen index file_start_position is negative");
    }
    if (size < 0) {
      return TamsuError::invalid_source(index_path, "bgen index size_in_bytes is negative");
    }
    records.push_back(
        BgenIndexRecord{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(size)});
  }
  const int reset = sqlite3_reset(statement.get());
  if (reset != SQLITE_OK) {
    return index_error(index_path, "row error", sqlite_message(db, reset));
  }
  return records;
}

TamsuError mismatch_error(const std::string& index_path, const BgenIndexedData& data,
                          const std::string& detail) {
  return TamsuError::invalid_source(index_path, "bgen index does not match its data file " +
                                                    display_path_lossy(data.path) + ": " +
                                                    detail);
}

// An index of a shorter or another file answers a region with some of its variants, or
// none, or offsets that land inside other records. Each row visited is checked against
// the record it reaches, but rows that are missing are never visited: so the index as a
// whole must list as many variants as the header declares, the last ending at the end
// of the file (a BGEN file ends with its last variant block).
Status check_index_extent(sqlite3* db, const std::string& index_path,
                          const BgenIndexedData& data) {
  TAMSU_ASSIGN_OR_RETURN(SqliteStatement statement, prepare(db, kExtentQuery, index_path));
  const int stepped = sqlite3_step(statement.get());
  if (stepped != SQLITE_ROW) {
    return index_error(index_path, "row error", sqlite_message(db, stepped));
  }
  // With zero rows, MAX is NULL, which is why the end is read only when rows is non-zero. For
  // example, with 3 declared variants in a 3000-byte file, an index of 3 rows whose last ends at
  // 3000 passes, and one ending at 2950 fails.
  const std::int64_t rows = sqlite3_column_int64(statement.get(), 0);
  if (rows != std::int64_t{data.variant_count}) {
    return mismatch_error(index_path, data,
                          "it lists " + std::to_string(rows) + " variants, the data file holds " +
                              std::to_string(data.variant_count));
  }
  if (rows == 0) return ok_status();
  TAMSU_ASSIGN_OR_RETURN(const std::int64_t end,
                         read_integer_column(statement.get(), 1, index_path));
  if (end < 0 || static_cast<std::uint64_t>(end) != data.length) {
    return mismatch_error(index_path, data,
                          "its last variant ends at byte " + std::to_string(end) +
                              ", the data file at byte " + std::to_string(data.length));
  }
  return ok_status();
}

// A file as it is on disk: rewritten or replaced, it is another.
struct FileStamp {
  // Device and inode identify the file. Size and the modification and status-change times, in
  // nanoseconds, change when it is rewritten in place.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Returns nothing when stat fails. As an example of the conversion, 2 s and 5 ns give 2000000005.
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

struct IndexedPair {
  FileStamp index;
  FileStamp data;
  bool operator==(const IndexedPair&) const = default;
};

// The pairs whose extent check passed, the most recent last. A Dask read opens the
// index once per chunk, and the check reads the whole table: it is made once for a
// pair of files as long as neither changes.
class MatchedPairs {
 public:
  // A linear search over at most 64 pairs, made under the lock.
  bool contains(const IndexedPair& pair) {
    const std::lock_guard<std::mutex> guard(lock_);
    return std::find(pairs_.begin(), pairs_.end(), pair) != pairs_.end();
  }
  void add(const IndexedPair& pair) {
    const std::lock_guard<std::mutex> guard(lock_);
    // When the list is full, the oldest pair is dropped, so it holds at most 64 entries in
    // insertion order.
    if (pairs_.size() == kLimit) pairs_.erase(pairs_.begin());
    pairs_.push_back(pair);
  }

 private:
  static constexpr std::size_t kLimit = 64;
  std::mutex lock_;
  std::vector<IndexedPair> pairs_;
};

// There is one instance for the process, created on first use; C++ initialises a function-local
// static once even when callers race.
MatchedPairs& matched_pairs() {
  static MatchedPairs pairs;
  return pairs;
}

Status check_index_extent_once(sqlite3* db, const std::string& index_path,
                               const BgenIndexedData& data) {
  const std::optional<FileStamp> index = stamp_of(index_path);
  const std::optional<FileStamp> data_file = stamp_of(std::string(data.path));
  // If either file cannot be stat'ed, or the data file's size differs from the length the session
  // saw, the cache is bypassed and the check runs every time.
  if (!index || !data_file || data_file->size != static_cast<std::int64_t>(data.length)) {
    return check_index_extent(db, index_path, data);
  }
  const IndexedPair pair{*index, *data_file};
  if (matched_pairs().contains(pair)) return ok_status();
  TAMSU_TRY(check_index_extent(db, index_path, data));
  // A pair is added only after its check passes, so a pair that failed is checked again on the
  // next call.
  matched_pairs().add(pair);
  return ok_status();
}

}  // namespace

// Captures what the extent check compares: the path, the header's variant count and the file
// length.
BgenIndexedData BgenIndexedData::of(const BgenReadSession& file) {
  return BgenIndexedData{file.path, file.header.variant_count, file.reader.file_length()};
}

Result<std::vector<BgenIndexRecord>> query_bgen_index_region(const std::string& index_path,
                                                             const filter::Region& region,
                                                             const BgenIndexedData& data) {
  // The region rows are read before the extent check but are returned only if that check passes.
  TAMSU_ASSIGN_OR_RETURN(SqliteConnection db, open_index(index_path));
  TAMSU_ASSIGN_OR_RETURN(std::vector<BgenIndexRecord> records,
                         region_rows(db.get(), index_path, region));
  TAMSU_TRY(check_index_extent_once(db.get(), index_path, data));
  return records;
}

std::string_view bgen_index_region_query() { return kRegionQuery; }

// For example, chr1.bgen gives chr1.bgen.bgi.
std::string bgen_index_path(std::string_view bgen_path) {
  return std::string(bgen_path) + ".bgi";
}

Result<std::optional<std::vector<BgenIndexRecord>>> indexed_region_records(
    const BgenIndexedData& data, const filter::VariantFilter* filter) {
  using Answer = std::optional<std::vector<BgenIndexRecord>>;
  // No filter, no concrete region, an embedded NUL that c_str would cut short, or nothing at the
  // index path: each of these means no index. The caller then gets an empty optional, not an
  // error. A path that exists but is not a regular file is an error.
  if (filter == nullptr) return Answer();
  const std::optional<filter::Region> region = filter->concrete_region_pushdown();
  if (!region) return Answer();
  const std::string index_path = bgen_index_path(data.path);
  if (index_path.find('\0') != std::string::npos) return Answer();
  struct stat info {};
  if (::stat(index_path.c_str(), &info) != 0) return Answer();
  if (!S_ISREG(info.st_mode)) {
    return TamsuError::invalid_source(index_path, "bgen index path is not a file");
  }
  TAMSU_ASSIGN_OR_RETURN(std::vector<BgenIndexRecord> records,
                         query_bgen_index_region(index_path, *region, data));
  return Answer(std::move(records));
}

// After reading a record, the reader must stand at offset + size. A sum that overflows is refused
// first. For example, offset 1000 and size 250 require position 1250.
Status validate_index_record_consumed(const BgenFileReader& reader, std::string_view path,
                                      const BgenIndexRecord& record) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(record.offset, record.size, &end)) {
    return TamsuError::invalid_source(path, "bgen index byte range is out of range");
  }
  if (reader.position() != end) {
    return TamsuError::invalid_source(path,
                                      "bgen index byte range does not match decoded variant record");
  }
  return ok_status();
}

}  // namespace tamsu::bgen
