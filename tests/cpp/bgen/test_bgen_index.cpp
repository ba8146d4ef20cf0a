// .bgi region queries, on indexes built with Python's sqlite3 in both the standard
// WITHOUT ROWID form and the plain rowid form, and indexes that do not match their data
// file.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/formats/bgen/index.hpp"
#include "bgen_test_support.hpp"
#include "../test_support.hpp"
#include "core/filter/ir.hpp"

namespace tamsu::bgen::testing {
namespace {

using filter::Json;
using filter::VariantFilter;

// Throws on a filter that does not compile, so a bad test filter fails loudly with the filter's
// own message.
VariantFilter compile(const Json& json) {
  auto compiled = VariantFilter::from_json_value(json);
  if (!compiled.ok()) throw std::runtime_error(compiled.error().display());
  return std::move(compiled).value();
}
// The JSON form of a single region predicate, e.g. "1:100-200".
Json region(const char* text) {
  return {{"op", "predicate"}, {"name", "region"}, {"params", {{"value", text}}}};
}

// Variants (chrom, pos): the index rows are inserted out of file order.
const std::vector<std::pair<std::string, std::uint32_t>> kVariants = {
    {"1", 100}, {"1", 150}, {"chr1", 150}, {"1", 200}, {"2", 120}, {"1", 201}, {"1", 99}};

// Keeps the temporary directory together with the data file path and its encoding, which holds
// each variant's byte range.
struct IndexedFile {
  TempDir dir;
  std::string bgen;
  EncodedFile encoded;
};

// Runs a Python sqlite3 script on the index path; {rows} expands to the rows of the
// file's variants, each as (chrom, pos, start, size).
void run_sqlite(const std::string& index_path, const std::string& script) {
  // Wraps the script so it connects to the index path given as argv[1] and commits before closing.
  const std::string program = "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" +
                              script + "\ndb.commit()\ndb.close()\n";
  const std::string program_path = index_path + ".py";
  write_text(program_path, program);
  const std::string command = "python3 '" + program_path + "' '" + index_path + "'";
  // The test fails unless python3 runs the script and exits with status 0.
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
  std::remove(program_path.c_str());
}

// Builds a Python list literal of (chrom, pos, start, size) tuples, one per variant; size_delta is
// added only to variant 3, ("1", 200), which region 1:100-200 selects, e.g. delta 1 turns its true
// size n into n + 1.
std::string rows_literal(const EncodedFile& encoded, std::int64_t size_delta = 0) {
  std::ostringstream out;
  out << "[";
  // Reversed, so the table order is not the file order.
  for (std::size_t i = kVariants.size(); i-- > 0;) {
    out << "('" << kVariants[i].first << "', " << kVariants[i].second << ", "
        << encoded.ranges[i].first << ", "
        << static_cast<std::int64_t>(encoded.ranges[i].second) + (i == 3 ? size_delta : 0)
        << "),";
  }
  out << "]";
  return out.str();
}

// Writes a .bgi next to the data file, in either the keyed WITHOUT ROWID schema or the untyped
// rowid schema.
void make_index(const IndexedFile& file, bool without_rowid, std::int64_t size_delta = 0) {
  const std::string table =
      without_rowid
          ? "CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL, rsid TEXT, "
            "number_of_alleles INT, allele1 TEXT, allele2 TEXT, file_start_position INT NOT "
            "NULL, size_in_bytes INT NOT NULL, PRIMARY KEY (chromosome, position, rsid, allele1, "
            "allele2, file_start_position)) WITHOUT ROWID"
          : "CREATE TABLE Variant (chromosome TEXT, position INT, rsid TEXT, number_of_alleles "
            "INT, allele1 TEXT, allele2 TEXT, file_start_position INT, size_in_bytes INT)";
  // The rsid and alleles stored in the index ('rs' plus the position, 'A', 'G') need not match the
  // data file; visit_rows takes its ids from the data file's records.
  run_sqlite(bgen_index_path(file.bgen),
             "db.execute('" + table + "')\n"
             "for c, p, s, n in " + rows_literal(file.encoded, size_delta) + ":\n"
             "    db.execute('INSERT INTO Variant VALUES (?, ?, ?, 2, ?, ?, ?, ?)', "
             "(c, p, 'rs%d' % p, 'A', 'G', s, n))");
}

// Seven variants with rsid "rs" plus their index in kVariants, so an expected id list names
// positions in that table.
std::unique_ptr<IndexedFile> make_file() {
  auto file = std::make_unique<IndexedFile>();
  TestFile f;
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    TestVariant v;
    v.chrom = kVariants[i].first;
    v.pos = kVariants[i].second;
    v.rsid = "rs" + std::to_string(i);
    // Three per-sample entries per variant, as in every file built here.
    v.block.samples = {{false, 255, 0}, {false, 0, 255}, {false, 1, 2}};
    f.variants.push_back(v);
  }
  file->encoded = encode_file(f);
  file->bgen = file->dir.file("x.bgen");
  write_bytes(file->bgen, file->encoded.bytes);
  return file;
}

// The rows a session reading `file` would be given for `filter`.
Result<std::optional<std::vector<BgenIndexRecord>>> session_rows(const IndexedFile& file,
                                                                 const VariantFilter* filter) {
  TAMSU_ASSIGN_OR_RETURN(const BgenReadSession session, BgenReadSession::open_owned(file.bgen));
  // A nullopt result means the index is not used and the read goes sequentially; an empty vector
  // means the index was queried and nothing matched.
  return indexed_region_records(BgenIndexedData::of(session), filter);
}

// Visits the rows as a session does and returns the rsids read, or the first error.
Result<std::vector<std::string>> visit_rows(const std::string& path,
                                            const std::vector<BgenIndexRecord>& rows) {
  // Reads each row the way a session does: seek to its offset, parse the identifying data, skip
  // the probability payload, then check that the bytes consumed match the row's size.
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession session, BgenReadSession::open_owned(path));
  std::vector<std::string> ids;
  for (const BgenIndexRecord& row : rows) {
    session.reader.seek(row.offset);
    TAMSU_ASSIGN_OR_RETURN(VariantRecord record,
                           read_layout2_variant_identifying_data(session.reader, path));
    TAMSU_TRY(skip_layout2_probability_payload_raw(session.reader, path, 1));
    // Fails on the first row whose size disagrees with what was actually read.
    TAMSU_TRY(validate_index_record_consumed(session.reader, path, row));
    ids.push_back(record.id);
  }
  return ids;
}

class BgenIndexForms : public ::testing::TestWithParam<bool> {};

// Region 1:100-200 selects rs0 (1:100), rs1 (1:150) and rs3 (1:200). It leaves out chr1:150,
// 2:120, 1:201 and 1:99, and the rows come back in file order even though they were inserted
// reversed.
TEST_P(BgenIndexForms, RegionRowsComeInFileOrderAndMatchTheirRecords) {
  const auto file = make_file();
  make_index(*file, GetParam());
  const VariantFilter filter = compile(region("1:100-200"));
  auto rows = session_rows(*file, &filter);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_TRUE(rows->has_value());
  // Exact chromosome text (not chr1) and inclusive ends (100 and 200, not 99 or 201).
  auto ids = visit_rows(file->bgen, **rows);
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::string>{"rs0", "rs1", "rs3"}));
  // A region on a chromosome absent from the index still consults it and gives an empty list
  // rather than nullopt.
  const VariantFilter none = compile(region("3:1-10"));
  rows = session_rows(*file, &none);
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->has_value());
  EXPECT_TRUE((*rows)->empty());
}

// With variant 3's size off by +1 or -1, rs0 and rs1 still read cleanly and the visit fails at
// rs3.
TEST_P(BgenIndexForms, SizeOneByteOffFailsAfterThatRecord) {
  for (const std::int64_t delta : {1, -1}) {
    const auto file = make_file();
    make_index(*file, GetParam(), delta);
    const VariantFilter filter = compile(region("1:100-200"));
    auto rows = session_rows(*file, &filter);
    ASSERT_TRUE(rows.ok() && rows->has_value());
    EXPECT_EQ(error_text(visit_rows(file->bgen, **rows)),
              "invalid-source error: invalid source " + file->bgen +
                  ": bgen index byte range does not match decoded variant record");
  }
}

// Runs both form tests with the WITHOUT ROWID schema (true) and the rowid schema (false).
INSTANTIATE_TEST_SUITE_P(WithoutRowidAndRowid, BgenIndexForms, ::testing::Values(true, false));

TEST(BgenIndex, QueryNeverNamesRowid) {
  // Standard indexes are WITHOUT ROWID tables, where "rowid" is no column at all.
  EXPECT_EQ(bgen_index_region_query(),
            "SELECT file_start_position, size_in_bytes\n"
            "             FROM Variant\n"
            "             WHERE chromosome = ?1 AND position BETWEEN ?2 AND ?3\n"
            "             ORDER BY file_start_position ASC");
}

// Queries an index path where nothing exists and checks that the open fails and leaves no file
// behind.
TEST(BgenIndex, IsNeverCreated) {
  TempDir dir;
  const std::string index = dir.file("gone.bgen.bgi");
  auto rows = query_bgen_index_region(index, filter::Region{"1", 1, 10},
                                      BgenIndexedData{dir.file("gone.bgen"), 0, 0});
  EXPECT_EQ(error_text(rows), "invalid-source error: invalid source " + index +
                                  ": bgen index open error: unable to open database file");
  struct stat info {};
  // A nonzero stat means the path still does not exist after the failed open.
  EXPECT_NE(::stat(index.c_str(), &info), 0);
}

// A file that is no database would fail any query, so the nullopt results show the index was never
// opened for these filters.
TEST(BgenIndex, OpenedOnlyForAConcreteRegion) {
  const auto file = make_file();
  // A broken index would fail any query: none is made here.
  write_text(bgen_index_path(file->bgen), "not a database at all, not even close........");
  // No filter gives nullopt.
  auto rows = session_rows(*file, nullptr);
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->has_value());
  const VariantFilter either = compile(
      {{"op", "or"}, {"left", region("1:1-10")}, {"right", region("2:1-10")}});
  // An "or" of two regions gives nullopt too: no single concrete region is taken from it.
  rows = session_rows(*file, &either);
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->has_value());
  // Without an index file the read is sequential.
  std::remove(bgen_index_path(file->bgen).c_str());
  const VariantFilter filter = compile(region("1:1-10"));
  rows = session_rows(*file, &filter);
  ASSERT_TRUE(rows.ok());
  // With the index file removed, even a concrete region gives nullopt, the sequential read.
  EXPECT_FALSE(rows->has_value());
}

// A broken index and the message it gives ({index} stands for its path).
struct BrokenIndexCase {
  std::function<void(const std::string& index)> make;
  std::string expected;
};

class BgenBrokenIndex : public ::testing::TestWithParam<BrokenIndexCase> {};

// Each broken index must give its exact error for a region read and leave no file descriptor open.
TEST_P(BgenBrokenIndex, GivesItsError) {
  const auto file = make_file();
  const std::string index = bgen_index_path(file->bgen);
  GetParam().make(index);
  const VariantFilter filter = compile(region("1:1-1000"));
  const std::size_t descriptors = open_descriptor_count();
  const auto rows = session_rows(*file, &filter);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  std::string expected = GetParam().expected;
  // 7 is the length of "{index}"; only its first occurrence is replaced.
  expected.replace(expected.find("{index}"), 7, index);
  EXPECT_EQ(error_text(rows), expected);
}

const std::string kIndexError = "invalid-source error: invalid source {index}: ";

// A rowid table with only the queried columns; the last two are untyped, so SQLite keeps NULL and
// text values as given and the row checks see them.
std::function<void(const std::string&)> with_rows(std::string rows) {
  return [rows](const std::string& index) {
    run_sqlite(index,
               "db.execute('CREATE TABLE Variant (chromosome TEXT, position INT, "
               "file_start_position, size_in_bytes)')\n"
               "for r in " + rows + ":\n"
               "    db.execute('INSERT INTO Variant VALUES (?, ?, ?, ?)', r)");
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BgenBrokenIndex,
    ::testing::Values(
        BrokenIndexCase{[](const std::string& index) { ::mkdir(index.c_str(), 0700); },
                        kIndexError + "bgen index path is not a file"},
        BrokenIndexCase{[](const std::string& index) {
                          // 600 bytes of 'x', which SQLite rejects as not a database when the
                          // query is prepared.
                          write_text(index, std::string(600, 'x'));
                        },
                        kIndexError + "bgen index query prepare error: file is not a database"},
        BrokenIndexCase{[](const std::string& index) {
                          // A valid database without a Variant table.
                          run_sqlite(index, "db.execute('CREATE TABLE Other (x INT)')");
                        },
                        kIndexError + "bgen index query prepare error: no such table: Variant"},
        BrokenIndexCase{[](const std::string& index) {
                          // A Variant table without the file_start_position column the query
                          // selects.
                          run_sqlite(index,
                                     "db.execute('CREATE TABLE Variant (chromosome TEXT, "
                                     "position INT, size_in_bytes INT)')");
                        },
                        kIndexError +
                            "bgen index query prepare error: no such column: file_start_position"},
        BrokenIndexCase{with_rows("[('1', 5, None, 10)]"),
                        kIndexError + "bgen index row error: invalid column type Null at index: "
                                      "0, name: file_start_position"},
        BrokenIndexCase{with_rows("[('1', 5, 10, 'big')]"),
                        kIndexError + "bgen index row error: invalid column type Text at index: "
                                      "1, name: size_in_bytes"},
        BrokenIndexCase{with_rows("[('1', 5, -1, -1)]"),
                        kIndexError + "bgen index file_start_position is negative"},
        BrokenIndexCase{with_rows("[('1', 5, 10, -1)]"),
                        kIndexError + "bgen index size_in_bytes is negative"}),
    tamsu::testing_support::CaseIndexName());

// An index that does not describe its data file as a whole: its region rows may all be
// right, yet the read would leave variants out. `make` writes the index of `file`
// (its path, its encoding) and returns the expected message after "{index}: ".
struct MismatchCase {
  // Builds the mismatching index, possibly rewriting the data file too, and returns the detail
  // expected after the data file path.
  std::function<std::string(IndexedFile& file, const std::string& index)> make;
};

// A rowid table (which allows a row twice) of the given variants of `encoded`.
void write_rows(const std::string& index, const EncodedFile& encoded,
                const std::vector<std::size_t>& variants) {
  // Rows are written in the order given, so a repeated variant index gives a duplicate row.
  std::ostringstream rows;
  rows << "[";
  for (const std::size_t i : variants) {
    rows << "('" << kVariants[i].first << "', " << kVariants[i].second << ", "
         << encoded.ranges[i].first << ", " << encoded.ranges[i].second << "),";
  }
  rows << "]";
  with_rows(rows.str())(index);
}

// Detail for a row count other than the seven variants in the data file.
std::string lists(std::size_t rows) {
  return "it lists " + std::to_string(rows) + " variants, the data file holds 7";
}

// Detail for an index whose last variant does not end where the data file ends.
std::string ends(std::uint64_t index_end, std::uint64_t data_end) {
  return "its last variant ends at byte " + std::to_string(index_end) +
         ", the data file at byte " + std::to_string(data_end);
}

class BgenMismatchedIndex : public ::testing::TestWithParam<MismatchCase> {};

// Every case's region rows would read correctly, yet the index is refused as a whole, naming both
// files.
TEST_P(BgenMismatchedIndex, IsRefusedByName) {
  auto file = make_file();
  const std::string index = bgen_index_path(file->bgen);
  const std::string detail = GetParam().make(*file, index);
  // Every row the index holds is right (or is right for its own file).
  const VariantFilter filter = compile(region("1:100-200"));
  EXPECT_EQ(error_text(session_rows(*file, &filter)),
            "invalid-source error: invalid source " + index +
                ": bgen index does not match its data file " + file->bgen + ": " + detail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BgenMismatchedIndex,
    ::testing::Values(
        // Every other variant.
        MismatchCase{[](IndexedFile& file, const std::string& index) {
          // Four of the seven variants, so lists(4).
          write_rows(index, file.encoded, {0, 2, 4, 6});
          return lists(4);
        }},
        // A row twice.
        MismatchCase{[](IndexedFile& file, const std::string& index) {
          // Variant 6 twice, eight rows in all.
          write_rows(index, file.encoded, {0, 1, 2, 3, 4, 5, 6, 6});
          return lists(8);
        }},
        // The index of a file with as many variants and longer identifiers.
        MismatchCase{[](IndexedFile& file, const std::string& index) {
          TestFile other;
          for (std::size_t i = 0; i < kVariants.size(); ++i) {
            TestVariant v;
            v.chrom = kVariants[i].first;
            v.pos = kVariants[i].second;
            // Longer rsids push every later offset forward, so the other file's last variant ends
            // past the end of this data file.
            v.rsid = "rs_of_another_file_" + std::to_string(i);
            v.block.samples = {{false, 255, 0}, {false, 0, 255}, {false, 1, 2}};
            other.variants.push_back(v);
          }
          const EncodedFile encoded = encode_file(other);
          write_rows(index, encoded, {0, 1, 2, 3, 4, 5, 6});
          // The index's end is the other file's size; the data file's end is its own size.
          return ends(encoded.bytes.size(), file.encoded.bytes.size());
        }},
        // The data file grew after its index was written.
        MismatchCase{[](IndexedFile& file, const std::string& index) {
          write_rows(index, file.encoded, {0, 1, 2, 3, 4, 5, 6});
          Bytes grown = file.encoded.bytes;
          grown.resize(grown.size() + 5, 0);
          // Five zero bytes appended after writing the index leave every row right but move the
          // data file's end.
          write_bytes(file.bgen, grown);
          return ends(file.encoded.bytes.size(), grown.size());
        }}),
    tamsu::testing_support::CaseIndexName());

// A matching index and data file pass; changing either afterwards must be caught on the next read.
TEST(BgenIndex, APairThatMatchedIsCheckedAgainOnceEitherFileChanges) {
  auto file = make_file();
  const std::string index = bgen_index_path(file->bgen);
  make_index(*file, true);
  const VariantFilter filter = compile(region("1:100-200"));
  ASSERT_TRUE(session_rows(*file, &filter).ok());
  // The same index file, one row fewer.
  run_sqlite(index, "db.execute('DELETE FROM Variant WHERE position = 99')");
  const std::string refused = "invalid-source error: invalid source " + index +
                              ": bgen index does not match its data file " + file->bgen + ": ";
  EXPECT_EQ(error_text(session_rows(*file, &filter)), refused + lists(6));
  std::remove(index.c_str());
  // Rebuilding the index restores a matching pair, which must pass again.
  make_index(*file, true);
  ASSERT_TRUE(session_rows(*file, &filter).ok());
  // The same data file, grown.
  Bytes grown = file->encoded.bytes;
  grown.push_back(0);
  // One byte appended makes the data file end one byte after the index's last variant.
  write_bytes(file->bgen, grown);
  EXPECT_EQ(error_text(session_rows(*file, &filter)),
            refused + ends(file->encoded.bytes.size(), grown.size()));
}

TEST(BgenIndex, ByteRangeOverflowIsRefused) {
  const auto file = make_file();
  auto session = BgenReadSession::open_owned(file->bgen);
  ASSERT_TRUE(session.ok());
  // An offset of 2^64 - 3 plus a size of 10 exceeds the 64-bit range, which the check refuses as
  // out of range.
  const BgenIndexRecord row{~std::uint64_t{0} - 2, 10};
  EXPECT_EQ(error_text(validate_index_record_consumed(session->reader, file->bgen, row)),
            "invalid-source error: invalid source " + file->bgen +
                ": bgen index byte range is out of range");
}

}  // namespace
}  // namespace tamsu::bgen::testing
