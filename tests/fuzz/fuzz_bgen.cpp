// The BGEN members: the first byte picks what is fuzzed, the rest is its content.
//   0  the .bgen (header, sample block, identifying data, probability blocks), alone
//   1  the .bgen, with a valid .sample companion
// (both also scanned for their record offsets, then read from offsets: the scan's and
// two taken from the fuzzed bytes)
//   2  the .sample companion of a valid .bgen without embedded identifiers
//   3  the rows of a .bgi beside a valid .bgen (offsets, sizes, keys, value types)
//   4  the .bgi file's bytes as they are
// The valid .bgen holds 4 samples and 3 zlib blocks: 8-bit unphased with a missing
// sample, 16-bit phased, 3-bit unphased; chromosome 1 positions 5 and 20, 2 position 50.
#include <sqlite3.h>

#include "fuzz_support.hpp"
#include "io/formats/bgen/records.hpp"

namespace {

constexpr unsigned char kBgen[] = {
    0x14, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x62, 0x67, 0x65, 0x6e, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x76, 0x31, 0x03, 0x00,
    0x72, 0x73, 0x31, 0x01, 0x00, 0x31, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x41, 0x01, 0x00, 0x00, 0x00, 0x47, 0x1e, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00,
    0x78, 0x9c, 0x63, 0x61, 0x60, 0x60, 0x60, 0x62, 0x60, 0x02, 0x81, 0x26, 0x06, 0x8e, 0xff,
    0x0c, 0x0c, 0x40, 0xc4, 0xc0, 0x00, 0x00, 0x13, 0xef, 0x02, 0x99, 0x02, 0x00, 0x76, 0x32,
    0x00, 0x00, 0x01, 0x00, 0x31, 0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x41, 0x54, 0x01, 0x00, 0x00, 0x00, 0x41, 0x21, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00,
    0x78, 0x9c, 0x63, 0x61, 0x60, 0x60, 0x60, 0x62, 0x60, 0x02, 0x03, 0x46, 0x81, 0xff, 0xff,
    0x81, 0x5c, 0x86, 0xff, 0xff, 0x21, 0x34, 0x03, 0x03, 0x00, 0x43, 0xad, 0x06, 0x1e, 0x02,
    0x00, 0x76, 0x33, 0x03, 0x00, 0x72, 0x73, 0x33, 0x01, 0x00, 0x32, 0x32, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41, 0x01, 0x00, 0x00, 0x00, 0x47, 0x19, 0x00, 0x00,
    0x00, 0x11, 0x00, 0x00, 0x00, 0x78, 0x9c, 0x63, 0x61, 0x60, 0x60, 0x60, 0x62, 0x60, 0x02,
    0x03, 0x06, 0x66, 0xf6, 0x7d, 0xae, 0x00, 0x02, 0xb7, 0x01, 0x20};
constexpr char kSample[] = "ID_1 ID_2 missing\n0 0 0\ns1 s1 0\ns2 s2 0\ns3 s3 0\ns4 s4 0\n";

constexpr const char* kIndexSchema =
    "CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL, rsid TEXT NOT NULL, "
    "number_of_alleles INT NOT NULL, allele1 TEXT NOT NULL, allele2 TEXT NULL, "
    "file_start_position INT NOT NULL, size_in_bytes INT NOT NULL, "
    "PRIMARY KEY (chromosome, position, rsid, allele1, allele2, file_start_position)) "
    "WITHOUT ROWID";

// Binds one fuzzed column value: mostly the integer, sometimes another storage class,
// since a .bgi written by another tool may hold anything in any column.
void bind_value(sqlite3_stmt* statement, int column, std::uint8_t kind, std::int64_t value) {
  switch (kind % 8) {
    case 5: sqlite3_bind_text(statement, column, "x", 1, SQLITE_TRANSIENT); break;
    case 6: sqlite3_bind_null(statement, column); break;
    case 7: sqlite3_bind_double(statement, column, static_cast<double>(value) + 0.5); break;
    default: sqlite3_bind_int64(statement, column, kind % 8 == 4 ? -value : value); break;
  }
}

// Rows of 8 bytes: chromosome, position, value kinds, offset (2 bytes), size (2 bytes),
// rsid. Offsets and sizes near the real ones are the interesting ones.
void write_index_rows(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, kIndexSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO Variant VALUES (?, ?, ?, 2, 'A', 'G', ?, ?)", -1,
                     &insert, nullptr);
  static const char* const chromosomes[] = {"1", "2", "01", "chr1", ""};
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (std::size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
    const std::uint8_t* row = data + at;
    const char* chromosome = chromosomes[row[0] % 5];
    sqlite3_bind_text(insert, 1, chromosome, -1, SQLITE_STATIC);
    bind_value(insert, 2, row[2], row[1]);
    const char rsid[2] = {static_cast<char>('a' + row[7] % 26), 0};
    sqlite3_bind_text(insert, 3, rsid, -1, SQLITE_TRANSIENT);
    bind_value(insert, 4, row[2] >> 3, row[3] | (row[4] << 8));
    bind_value(insert, 5, row[2] >> 5, row[5] | (row[6] << 8));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// A whole read of `length` variants from `first` that starts at the given offsets.
void read_from_offsets(const tamsu::bgen::BgenMembers& members, std::uint64_t first,
                       std::uint64_t length, tamsu::WindowOffsets offsets) {
  using namespace tamsu;
  BlockReadOptions options;
  options.kind = ReadKind::dense_dosage;
  options.missing = MissingDataPolicy::nan;
  options.return_variants = true;
  options.window = VariantWindow{first, length};
  options.window_offsets = offsets;
  fuzz::check_no_internal_error(read_dense_source(SourceMembers(members), std::move(options)));
}

// The record scan; its last two records read from their offsets, and a read from two
// offsets taken from the input.
void scan_and_read_from_offsets(const tamsu::bgen::BgenMembers& members, const std::uint8_t* data,
                                std::size_t size) {
  using namespace tamsu;
  const Result<bgen::BgenRecordTable> table = bgen::scan_bgen_records(members.bgen);
  fuzz::check_no_internal_error(table);
  if (size >= 4) {
    read_from_offsets(members, 0, 2,
                      WindowOffsets{std::uint64_t{data[0]} | (std::uint64_t{data[1]} << 8),
                                    std::uint64_t{data[2]} | (std::uint64_t{data[3]} << 8)});
  }
  if (!table.ok() || table->row_count() == 0) return;
  const std::size_t rows = table->row_count();
  const std::size_t first = rows > 2 ? rows - 2 : 0;
  const auto end = table->file_start_position[rows - 1] + table->size_in_bytes[rows - 1];
  read_from_offsets(members, first, rows - first,
                    WindowOffsets{static_cast<std::uint64_t>(table->file_start_position[first]),
                                  static_cast<std::uint64_t>(end)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  bgen::BgenMembers members{fuzz::scratch_path("x.bgen"), std::nullopt};
  const std::string index = members.bgen + ".bgi";
  std::remove(index.c_str());
  if (mode <= 1) {
    fuzz::write_file(members.bgen, data, size);
  } else {
    fuzz::write_file(members.bgen, kBgen, sizeof kBgen);
  }
  if (mode == 1 || mode == 2) {
    members.sample = fuzz::scratch_path("x.sample");
    if (mode == 1) {
      fuzz::write_file(*members.sample, kSample);
    } else {
      fuzz::write_file(*members.sample, data, size);
    }
  }
  if (mode == 3) write_index_rows(index, data, size);
  if (mode == 4) fuzz::write_file(index, data, size);
  fuzz::run_reads(SourceMembers(members), "s1");
  if (mode <= 1) scan_and_read_from_offsets(members, data, size);
  return 0;
}
