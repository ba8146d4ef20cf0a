// Text VCF input: plain, multi-member gzip and BGZF streams, truncation, index chunks
// (tabix and CSI), the chunk-restricted reader, threads and descriptor hygiene.
#include <gtest/gtest.h>

#include <htslib/bgzf.h>

#include <cstring>

#include <string>
#include <vector>

#include "io/formats/vcf/text/index.hpp"
#include "io/dispatch/whole_read.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "vcf_fixtures.hpp"
#include "../test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;
using namespace tamsu::stream;

using namespace vcf_testing;

// 3 samples, records on chromosomes 1 and 2; two records sit on each side of the
// 16,384 bp index window boundary.
std::string small_vcf(int records_per_chrom = 400) {
  std::string text = vcf_header({"S1", "S2", "S3"});
  // The calls are picked with i % 5, so each row's three samples get different genotypes and every
  // file of at least five records per chromosome has a "1|0" call somewhere.
  const char* calls[] = {"0/0", "0/1", "1/1", "./.", "1|0"};
  for (const char* chrom : {"1", "2"}) {
    for (int i = 0; i < records_per_chrom; ++i) {
      // Positions climb within each chromosome: records 0 to 9 sit at 100, 150, up to 550, records
      // 10 and 11 at 16384 and 16385, and later ones at 16400 + i*97, so record 12 lands at 17564
      // and record 399 at 55103.
      const int pos = i == 10 ? 16384 : i == 11 ? 16385 : i < 10 ? 100 + i * 50 : 16400 + i * 97;
      // Each sample field is GT:DS. The third sample's DS cycles through 0, 1 and 2 with i % 3, so
      // sample text differs between records even when the genotypes repeat.
      text += std::string(chrom) + "\t" + std::to_string(pos) + "\tid" + chrom + "_" +
              std::to_string(i) + "\tA\tC\t.\t.\t.\tGT:DS\t" + calls[i % 5] + ":0.5\t" +
              calls[(i + 1) % 5] + ":1\t" + calls[(i + 2) % 5] + ":" + std::to_string(i % 3) + "\n";
    }
  }
  return text;
}

// Every record line of an opened input, or the error text.
std::vector<std::string> read_lines(TextVcfInput& input, std::string_view path,
                                    std::string* error = nullptr) {
  std::vector<std::string> lines;
  TextVcfRecord record;
  while (true) {
    // The loop ends at the first false result or the first error, so an error never gets followed
    // by more lines.
    Result<bool> more = read_text_vcf_record(path, input.reader, record);
    if (!more.ok()) {
      // With a caller-supplied error slot the failure is captured quietly for the test to inspect;
      // otherwise any record error fails the running test.
      if (error != nullptr) *error = more.error().display();
      else ADD_FAILURE() << more.error().display();
      break;
    }
    if (!*more) break;
    // The key CHROM:POS:sample text is the value that every comparison in this file is made on.
    // REF, ALT and the other middle columns are left out of it.
    lines.push_back(std::string(record.chrom) + ":" + std::string(record.pos) + ":" +
                    std::string(record.sample_text));
  }
  return lines;
}

std::vector<std::string> read_all(const std::string& path, std::optional<std::size_t> threads = {}) {
  // The second argument is the sample selection (nullopt here) and the third the optional thread
  // count. An open failure yields an empty vector and a recorded test failure.
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, threads);
  if (!input.ok()) {
    ADD_FAILURE() << input.error().display();
    return {};
  }
  return read_lines(*input, path);
}

// Writes `path` without its last 100 bytes to `cut` and reads it: the error text, empty
// when the read ends without one.
std::string read_error_of_cut_copy(const std::string& path, const std::string& cut) {
  const std::string whole = read_file(path);
  // Dropping the last 100 bytes removes the stream's trailer and some compressed data, so
  // decompression runs out before the final record.
  write_file(cut, whole.substr(0, whole.size() - 100));
  Result<TextVcfInput> input = open_text_vcf_input(cut, std::nullopt, std::nullopt);
  if (!input.ok()) {
    ADD_FAILURE() << input.error().display();
    return {};
  }
  std::string error;
  // The lines read before the failure are thrown away; only the error text matters to callers.
  read_lines(*input, cut, &error);
  return error;
}

// Each test starts from the default 800-record file written as plain text, and the other formats
// are made from it.
class TextInput : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = small_vcf();
    plain_ = dir_.file("a.vcf");
    write_file(plain_, text_);
  }
  ScratchDir dir_;
  std::string text_;
  std::string plain_;
};

TEST_F(TextInput, EveryCompressionGivesTheSameRecords) {
  const std::vector<std::string> expected = read_all(plain_);
  // 400 records per chromosome on two chromosomes give 800 lines.
  ASSERT_EQ(expected.size(), 800u);
  // Splitting at half the byte count can fall inside a record line, so the reader must join a line
  // across the member or file boundary.
  const std::string half = text_.substr(0, text_.size() / 2);
  const std::string rest = text_.substr(text_.size() / 2);
  write_file(dir_.file("h1"), half);
  write_file(dir_.file("h2"), rest);
  // Multi-member gzip; BGZF; two BGZF files concatenated (an EOF block in the middle).
  ASSERT_TRUE(run("gzip -c " + quote(dir_.file("h1")) + " > " + quote(dir_.file("m.vcf.gz")) +
                  " && gzip -c " + quote(dir_.file("h2")) + " >> " + quote(dir_.file("m.vcf.gz"))));
  ASSERT_TRUE(run("bgzip -c " + quote(plain_) + " > " + quote(dir_.file("b.vcf.bgz"))));
  // Each bgzip run ends its output with an empty end-of-file block, so appending the second run
  // leaves one of those blocks between the halves.
  ASSERT_TRUE(run("bgzip -c " + quote(dir_.file("h1")) + " > " + quote(dir_.file("c.vcf.gz")) +
                  " && bgzip -c " + quote(dir_.file("h2")) + " >> " + quote(dir_.file("c.vcf.gz"))));
  for (const char* name : {"m.vcf.gz", "b.vcf.bgz", "c.vcf.gz"}) {
    EXPECT_EQ(read_all(dir_.file(name)), expected) << name;
  }
  // Thread counts are passed to the BGZF and concatenated files to check that decompressing in
  // parallel keeps the record order.
  EXPECT_EQ(read_all(dir_.file("b.vcf.bgz"), 2), expected);
  EXPECT_EQ(read_all(dir_.file("c.vcf.gz"), 3), expected);

  Result<TextVcfInput> bgzf = open_text_vcf_input(dir_.file("b.vcf.bgz"), std::nullopt, std::nullopt);
  ASSERT_TRUE(bgzf.ok());
  EXPECT_EQ(bgzf->kind, TextVcfInputKind::bgzf);
  // A multi-member gzip file stays of gzip kind even when threads are asked for.
  Result<TextVcfInput> gzip = open_text_vcf_input(dir_.file("m.vcf.gz"), std::nullopt, 2);
  ASSERT_TRUE(gzip.ok());
  EXPECT_EQ(gzip->kind, TextVcfInputKind::gzip);
}

TEST_F(TextInput, GzipMembersAfterBgzfOnesAreRead) {
  // htslib reads a plain gzip member after BGZF ones, and the rest of the file with it,
  // as gzip. The reader used to spin at the end of such a file, and must take the gzip
  // part over several 64 KiB buffers and several members; a cut one is an error.
  const std::string text = small_vcf(3000);
  // With 3000 records per chromosome the file holds 6000 records. Its first half goes through
  // bgzip and the remaining half is split into two plain gzip members (a quarter and the rest).
  const std::size_t half = text.size() / 2;
  write_file(plain_, text);
  write_file(dir_.file("h1"), text.substr(0, half));
  write_file(dir_.file("h2"), text.substr(half, half / 2));
  write_file(dir_.file("h3"), text.substr(half + half / 2));
  const std::string mixed = dir_.file("mixed.vcf.gz");
  ASSERT_TRUE(run("bgzip -c " + quote(dir_.file("h1")) + " > " + quote(mixed) + " && gzip -c " +
                  quote(dir_.file("h2")) + " >> " + quote(mixed) + " && gzip -c " +
                  quote(dir_.file("h3")) + " >> " + quote(mixed)));
  const std::vector<std::string> expected = read_all(plain_);
  ASSERT_EQ(expected.size(), 6000u);
  EXPECT_EQ(read_all(mixed), expected);
  EXPECT_EQ(read_all(mixed, 2), expected);
  const std::string cut = dir_.file("cut.vcf.gz");
  // The cut copy must still open, because the header survives, and the read must then end with a
  // record error naming the cut file.
  const std::string error = read_error_of_cut_copy(mixed, cut);
  EXPECT_NE(error.find("invalid source " + cut + ": text VCF record error: "), std::string::npos)
      << error;
}

TEST_F(TextInput, CutStreamsAreErrorsNeverShorterResults) {
  // Several BGZF blocks, so the cut lands after the header.
  write_file(plain_, small_vcf(1500));
  ASSERT_TRUE(run("bgzip -c " + quote(plain_) + " > " + quote(dir_.file("b.vcf.gz"))));
  ASSERT_TRUE(run("gzip -c " + quote(plain_) + " > " + quote(dir_.file("g.vcf.gz"))));
  for (const char* name : {"b.vcf.gz", "g.vcf.gz"}) {
    const std::string cut = dir_.file(std::string("cut.") + name);
    // Both the BGZF and the single-member gzip file must end with an error rather than returning
    // fewer lines.
    const std::string error = read_error_of_cut_copy(dir_.file(name), cut);
    EXPECT_NE(error.find("invalid source " + cut + ": text VCF record error: "), std::string::npos)
        << name << ": " << error;
  }
}

TEST_F(TextInput, ContentDecidesAndOpenFailuresAreNamed) {
  // Whatever the name says, plain text, gzip and BGZF read as what they are.
  const std::string fake = dir_.file("fake.vcf.gz");
  // The plain text goes under a .gz name to check that the extension is not what picks the
  // decoder.
  write_file(fake, text_);
  const std::string upper = dir_.file("data.VCF.GZ");
  ASSERT_TRUE(run("gzip -c " + quote(plain_) + " > " + quote(upper)));
  const std::string bgzf_named_plain = dir_.file("bgzf.vcf");
  ASSERT_TRUE(run("bgzip -c " + quote(plain_) + " > " + quote(bgzf_named_plain)));
  for (const std::string& path : {fake, upper, bgzf_named_plain}) {
    Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
    ASSERT_TRUE(input.ok()) << path << ": " << input.error().display();
    EXPECT_EQ(input->samples.size(), 3u) << path;
  }

  const std::string missing = dir_.file("none.vcf");
  Result<TextVcfInput> absent = open_text_vcf_input(missing, std::nullopt, std::nullopt);
  ASSERT_FALSE(absent.ok());
  // A missing plain path gives the exact message with the system's text; the .gz variant is only
  // checked for the same open error part.
  EXPECT_EQ(absent.error().display(),
            "invalid source " + missing + ": vcf open error: No such file or directory");
  Result<TextVcfInput> absent_gz = open_text_vcf_input(missing + ".gz", std::nullopt, std::nullopt);
  ASSERT_FALSE(absent_gz.ok());
  EXPECT_NE(absent_gz.error().display().find("vcf open error: No such file or directory"),
            std::string::npos);
  // A thread count of zero is refused at open time, before any record is read.
  Result<TextVcfInput> zero = open_text_vcf_input(fake, std::nullopt, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().display().find("vcf thread count must be greater than zero"),
            std::string::npos);
}

// ---- index ----

class IndexedInput : public TextInput {
 protected:
  // The bgzipped copy is made here; each test builds its own tabix or CSI index beside it.
  void SetUp() override {
    TextInput::SetUp();
    bgz_ = dir_.file("a.vcf.gz");
    ASSERT_TRUE(run("bgzip -c " + quote(plain_) + " > " + quote(bgz_)));
  }

  // The lines bcftools returns for a region, kept to POS inside it.
  std::vector<std::string> expected_lines(const filter::Region& region) {
    // Region bounds are inclusive at both ends, and the plain read supplies the reference records.
    std::vector<std::string> lines;
    for (const std::string& line : read_all(plain_)) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      const std::string chrom = line.substr(0, first);
      // POS is the text between the first and second colon of the key.
      const unsigned long pos = std::stoul(line.substr(first + 1, second - first - 1));
      if (chrom == region.chrom && pos >= region.start && pos <= region.end) lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> indexed_lines(const filter::Region& region,
                                         std::optional<std::size_t> threads = {}) {
    Result<IndexedTextVcfInput> input =
        open_indexed_text_vcf_input(bgz_, std::nullopt, region, threads);
    if (!input.ok()) {
      ADD_FAILURE() << input.error().display();
      return {};
    }
    // An indexed read returns whole chunks that can hold records outside the region, so only
    // records inside it are kept. The comparison therefore checks that none inside are lost or
    // repeated.
    std::vector<std::string> kept;
    for (const std::string& line : read_lines(input->input, bgz_)) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      const unsigned long pos = std::stoul(line.substr(first + 1, second - first - 1));
      if (line.substr(0, first) == region.chrom && pos >= region.start && pos <= region.end) {
        kept.push_back(line);
      }
    }
    return kept;
  }

  std::string bgz_;
};

TEST_F(IndexedInput, TabixAndCsiGiveTheRegionsRecords) {
  ASSERT_TRUE(run("tabix -p vcf " + quote(bgz_)));
  // The regions cover each side of the 16384 window and a range crossing it, an end at the largest
  // 32-bit value, and a range in the later spread. For 30000 to 31000 that means records 141 to
  // 150, at 30077 to 30950.
  const std::vector<filter::Region> regions = {
      {"1", 16385, 20000}, {"1", 1, 16384}, {"2", 16384, 16385}, {"2", 100, 4294967295u},
      {"1", 30000, 31000}};
  for (const filter::Region& region : regions) {
    const std::vector<std::string> expected = expected_lines(region);
    EXPECT_EQ(indexed_lines(region), expected) << region.chrom << ":" << region.start;
    EXPECT_EQ(indexed_lines(region, 2), expected) << region.chrom << ":" << region.start;
  }
  // Only record 11 sits at 16385, and only record 10 at 16384, so each single-position query must
  // give exactly one line.
  EXPECT_EQ(indexed_lines({"1", 16385, 16385}).size(), 1u);
  EXPECT_EQ(indexed_lines({"1", 16384, 16384}).size(), 1u);

  // CSI alone is used when no tabix file exists.
  std::filesystem::remove(bgz_ + ".tbi");
  ASSERT_TRUE(run("tabix -C -p vcf " + quote(bgz_)));
  for (const filter::Region& region : regions) {
    EXPECT_EQ(indexed_lines(region), expected_lines(region));
  }
  // With both present the tabix file wins: a broken one is an error.
  write_file(bgz_ + ".tbi", "not an index");
  Result<VcfIndexAnswer> broken = query_vcf_index(bgz_, {"1", 1, 100});
  ASSERT_FALSE(broken.ok());
  // The message names the .tbi path, which shows the tabix file was tried first even with a CSI
  // beside it.
  EXPECT_EQ(broken.error().display(), "invalid source " + bgz_ + ": vcf index read error: could not load index " + bgz_ + ".tbi");
}

TEST_F(IndexedInput, UnknownChromosomeAndBadCoordinates) {
  ASSERT_TRUE(run("tabix -p vcf " + quote(bgz_)));
  // An unknown chromosome is not an error: the answer just carries no chunks.
  Result<VcfIndexAnswer> unknown = query_vcf_index(bgz_, {"chrX", 1, 100});
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->chunks.has_value());
  Result<IndexedTextVcfInput> input =
      open_indexed_text_vcf_input(bgz_, std::vector<std::string>{"S2"}, {"chrX", 1, 100}, {});
  ASSERT_TRUE(input.ok());
  EXPECT_FALSE(input->has_chunks);
  // S2 is the second of S1, S2 and S3, so the selection holds the zero-based index 1.
  EXPECT_EQ(input->input.selection.indices, (std::vector<std::uint64_t>{1}));
  // Without chunks the restricted input yields nothing rather than falling back to a whole-file
  // read.
  EXPECT_TRUE(read_lines(input->input, bgz_).empty());

  // A zero start is refused while converting the coordinate, and the conversion text is kept in
  // the message.
  Result<VcfIndexAnswer> zero_start = query_vcf_index(bgz_, {"1", 0, 0});
  ASSERT_FALSE(zero_start.ok());
  EXPECT_EQ(zero_start.error().display(),
            "invalid source " + bgz_ +
                ": vcf region start coordinate is invalid: out of range integral type "
                "conversion attempted");
  Result<VcfIndexAnswer> zero_end = query_vcf_index(bgz_, {"1", 5, 0});
  ASSERT_FALSE(zero_end.ok());
  EXPECT_NE(zero_end.error().display().find("vcf region end coordinate is invalid"),
            std::string::npos);

  std::filesystem::remove(bgz_ + ".tbi");
  // With no index file at all the query fails, and its message carries the system's error text.
  Result<VcfIndexAnswer> none = query_vcf_index(bgz_, {"1", 1, 9});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "invalid source " + bgz_ +
                                        ": vcf index read error: No such file or directory");
}

// ---- an index checked against its data file ----

// A real tool's index: the command run on the bgzipped file, the file it writes, and
// the command an error about it suggests.
struct IndexTool {
  std::string command;
  std::string suffix;
  std::string rebuild;
};

// Building the index with tabix -C writes a CSI, so an error about it suggests bcftools index
// rather than tabix.
const std::vector<IndexTool> kIndexTools = {{"tabix -p vcf", ".tbi", "tabix -p vcf"},
                                            {"tabix -C -p vcf", ".csi", "bcftools index"},
                                            {"bcftools index", ".csi", "bcftools index"}};

// The header of `text` and its first `records` record lines.
std::string first_records(const std::string& text, std::size_t records) {
  // The search starts at the "#CHROM" header line and skips past its newline. Each step after that
  // moves the end past one more record line, so 700 records from small_vcf(3000) gives the header
  // plus 700 records of chromosome 1.
  std::size_t end = text.find('\n', text.find("\n#CHROM") + 1) + 1;
  for (std::size_t i = 0; i < records; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

class IndexCoverage : public ::testing::TestWithParam<IndexTool> {
 protected:
  // Writes `text` BGZF-compressed to `name` and indexes it; returns the path.
  std::string indexed(const std::string& name, const std::string& text) {
    const std::string gz = dir_.file(name);
    write_file(gz + ".txt", text);
    // Any index left from an earlier call with this name is deleted first, so the tool writes its
    // index for this text.
    std::filesystem::remove(gz + GetParam().suffix);
    EXPECT_TRUE(run("bgzip -c " + quote(gz + ".txt") + " > " + quote(gz) + " && " +
                    GetParam().command + " " + quote(gz)));
    return gz;
  }
  // The data file `text`, beside the index the tool wrote for `indexed_text`.
  std::string stale(const std::string& text, const std::string& indexed_text) {
    // The index is built for other.vcf.gz and then copied beside data.vcf.gz. The data file thus
    // carries an index that was never made from it.
    const std::string other = indexed("other.vcf.gz", indexed_text);
    const std::string gz = dir_.file("data.vcf.gz");
    write_file(gz + ".txt", text);
    EXPECT_TRUE(run("bgzip -c " + quote(gz + ".txt") + " > " + quote(gz)));
    std::filesystem::copy_file(other + GetParam().suffix, gz + GetParam().suffix,
                               std::filesystem::copy_options::overwrite_existing);
    return gz;
  }
  // The error of a region read, or "" when it opens.
  static std::string open_error(const std::string& gz, std::optional<std::size_t> threads) {
    Result<IndexedTextVcfInput> input =
        open_indexed_text_vcf_input(gz, std::nullopt, {"2", 1, 4294967295u}, threads);
    return input.ok() ? "" : input.error().display();
  }
  // The start and the end of an error about the index beside `gz`.
  static std::string refusal(const std::string& gz, const std::string& what) {
    // The message names the index path first and then the data file; callers append the specific
    // reason and the rebuild hint.
    return "invalid source " + gz + GetParam().suffix + ": vcf index " + what +
           " its data file " + gz + ": ";
  }
  static std::string rebuild() { return "; rebuild it with " + GetParam().rebuild; }

  ScratchDir dir_;
};

TEST_P(IndexCoverage, IndexesOfTheFileItselfPass) {
  // Exactly one BGZF block of text (bgzip fills 65280 bytes), so the last record ends
  // where the block does; then the same file without its end-of-file block.
  std::string one_block = vcf_header({"S1"});
  // Records are added until the text reaches 65000 bytes, just short of one block.
  for (int i = 0; one_block.size() < 65000; ++i) {
    one_block += "1\t" + std::to_string(100 + i) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\n";
  }
  const std::string head = "2\t5\t";
  const std::string tail = "\tA\tC\t.\t.\t.\tGT\t0/1\n";
  // The last record's ID is padded with 'x' so the text is exactly 65280 bytes. The head is 4
  // bytes and the tail 18, so a text of 65010 bytes gets 248 x's.
  one_block += head + std::string(65280 - one_block.size() - head.size() - tail.size(), 'x') + tail;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"several chromosomes", small_vcf(3000)},
      {"no record", vcf_header({"S1", "S2", "S3"})},
      {"one full block", one_block}};
  for (const auto& [name, text] : files) {
    const std::string gz = indexed("f.vcf.gz", text);
    EXPECT_EQ(open_error(gz, std::nullopt), "") << name;
    EXPECT_EQ(open_error(gz, 2), "") << name;
  }
  const std::string gz = indexed("f.vcf.gz", one_block);
  const std::string bytes = read_file(gz);
  // Each BGZF block starts with the gzip member header searched for here. The only one after
  // offset 0 being 28 bytes from the end means one data block followed by the 28-byte end-of-file
  // block.
  ASSERT_EQ(bytes.find(std::string("\x1f\x8b\x08\x04", 4), 1), bytes.size() - 28);
  // The file is rewritten without the end-of-file block, and the same index must still pass.
  write_file(gz, bytes.substr(0, bytes.size() - 28));
  EXPECT_EQ(open_error(gz, std::nullopt), "");
}

TEST_P(IndexCoverage, IndexesOfOtherFilesAreRefusedByName) {
  const std::string full = small_vcf(3000);  // several BGZF blocks
  const std::string prefix = first_records(full, 700);
  const std::string not_covered = "records follow its last indexed record";
  // Records appended as BGZF blocks of their own after the index was written.
  std::string gz = stale(prefix, prefix);
  write_file(dir_.file("rest.txt"), full.substr(prefix.size()));
  ASSERT_TRUE(run("bgzip -c " + quote(dir_.file("rest.txt")) + " >> " + quote(gz)));
  EXPECT_EQ(open_error(gz, std::nullopt), refusal(gz, "does not cover") + not_covered + rebuild());
  EXPECT_EQ(open_error(gz, 2), refusal(gz, "does not cover") + not_covered + rebuild());
  // The index of a file without records.
  gz = stale(full, vcf_header({"S1", "S2", "S3"}));
  EXPECT_EQ(open_error(gz, std::nullopt), refusal(gz, "does not cover") + not_covered + rebuild());
  // A prefix's index beside the whole file compressed at once: the prefix's end lies
  // inside one of the file's blocks.
  gz = stale(full, prefix);
  std::string error = open_error(gz, std::nullopt);
  EXPECT_TRUE(error.starts_with(refusal(gz, "does not match") +
                                "its last record ends in the BGZF block at byte "))
      << error;
  EXPECT_TRUE(error.ends_with(", which is no record boundary of the file (invalid BGZF block "
                              "header)" + rebuild()))
      << error;
  // The whole file's index beside a prefix of it: its last block lies past the end.
  gz = stale(prefix, full);
  error = open_error(gz, std::nullopt);
  EXPECT_TRUE(error.starts_with(refusal(gz, "points past the end of") +
                                "its last record ends in the BGZF block at byte "))
      << error;
  EXPECT_TRUE(error.ends_with(", the file has " + std::to_string(std::filesystem::file_size(gz)) +
                              " bytes" + rebuild()))
      << error;
}

// The .tbi at `path` rewritten without the summary pseudo-bin (37450) of each
// reference, as indexes look that were written before htslib kept one.
void drop_tabix_summaries(const std::string& path) {
  std::string in;
  BGZF* reader = bgzf_open(path.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char buffer[65536];
  // The whole decompressed index is read into memory before any parsing.
  for (ssize_t n; (n = bgzf_read(reader, buffer, sizeof buffer)) > 0;) in.append(buffer, n);
  bgzf_close(reader);
  const auto i32 = [&in](std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, in.data() + at, 4);
    return value;
  };
  // The fixed header is 36 bytes; the int32 at offset 32 is the length of the sequence names that
  // follow it, and the int32 at offset 4 is the reference count.
  std::size_t at = 36 + static_cast<std::size_t>(i32(32));  // the header and the names
  std::string out = in.substr(0, at);
  for (std::int32_t reference = 0; reference < i32(4); ++reference) {
    const std::int32_t bins = i32(at);
    at += 4;
    std::string kept;
    std::int32_t left = 0;
    for (std::int32_t b = 0; b < bins; ++b) {
      // Each bin is its id, a chunk count and 16 bytes per chunk. A bin with 3 chunks thus takes 8
      // + 48 = 56 bytes.
      const std::size_t size = 8 + 16 * static_cast<std::size_t>(i32(at + 4));
      if (i32(at) != 37450) {
        kept += in.substr(at, size);
        ++left;
      }
      at += size;
    }
    // The bin count is written again with only the kept bins counted, followed by those bins in
    // their original order.
    out.append(reinterpret_cast<const char*>(&left), 4);
    out += kept;
    // The linear index (a count and 8 bytes per interval) is copied unchanged.
    const std::size_t intervals = 4 + 8 * static_cast<std::size_t>(i32(at));
    out += in.substr(at, intervals);
    at += intervals;
  }
  // Whatever follows the last reference is copied as it stands.
  out += in.substr(at);
  // The rewritten index replaces the original file in BGZF form, since the index is read back
  // through BGZF.
  BGZF* writer = bgzf_open(path.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(bgzf_write(writer, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ASSERT_EQ(bgzf_close(writer), 0);
}

// Without summaries the end of the last record comes from the bins.
TEST(IndexWithoutSummaries, IsCheckedAsWell) {
  ScratchDir dir;
  const std::string full = small_vcf(3000);
  const std::string prefix = first_records(full, 700);
  write_file(dir.file("full.vcf"), full);
  write_file(dir.file("prefix.vcf"), prefix);
  write_file(dir.file("rest.vcf"), full.substr(prefix.size()));
  const std::string gz = dir.file("a.vcf.gz");
  const std::string appended = dir.file("b.vcf.gz");
  // a.vcf.gz is the full file indexed as a whole. b.vcf.gz is the prefix indexed, then the rest
  // appended after the index was written.
  ASSERT_TRUE(run("bgzip -c " + quote(dir.file("full.vcf")) + " > " + quote(gz) +
                  " && tabix -p vcf " + quote(gz) + " && bgzip -c " +
                  quote(dir.file("prefix.vcf")) + " > " + quote(appended) + " && tabix -p vcf " +
                  quote(appended) + " && bgzip -c " + quote(dir.file("rest.vcf")) + " >> " +
                  quote(appended)));
  drop_tabix_summaries(gz + ".tbi");
  drop_tabix_summaries(appended + ".tbi");
  const filter::Region region{"2", 1, 4294967295u};
  Result<IndexedTextVcfInput> input = open_indexed_text_vcf_input(gz, std::nullopt, region, {});
  ASSERT_TRUE(input.ok()) << input.error().display();
  // The full file's stripped index must still pass and yield all 3000 records of chromosome 2.
  EXPECT_EQ(read_lines(input->input, gz).size(), 3000u);
  input = open_indexed_text_vcf_input(appended, std::nullopt, region, {});
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error().display(),
            "invalid source " + appended + ".tbi: vcf index does not cover its data file " +
                appended +
                ": records follow its last indexed record; rebuild it with tabix -p vcf");
}

// Each tool becomes its own test case, named by its position in kIndexTools.
INSTANTIATE_TEST_SUITE_P(RealTools, IndexCoverage, ::testing::ValuesIn(kIndexTools),
                         tamsu::testing_support::CaseIndexName());

// The virtual position of every line start, found by walking the BGZF blocks.
std::vector<std::uint64_t> line_start_positions(const std::string& path) {
  // A virtual position is the block's file offset shifted left 16 bits plus the offset inside the
  // decompressed block. A line starting 12 bytes into the block at byte 5000 is 327680012.
  std::vector<std::uint64_t> starts;
  Result<File> file = File::open_read(path);
  Result<BgzfStream> reader = BgzfStream::open(*file);
  bool at_line_start = true;
  while (true) {
    Result<std::span<const char>> data = reader->fill_buf();
    if (!data.ok() || data->empty()) break;
    for (std::size_t i = 0; i < data->size(); ++i) {
      // The line-start flag carries over between buffers, so a line split across blocks gets one
      // start, in the block where it begins.
      if (at_line_start) {
        starts.push_back((reader->block_address() << 16) | (reader->block_offset() + i));
      }
      at_line_start = (*data)[i] == '\n';
    }
    reader->consume(data->size());
  }
  return starts;
}

TEST_F(IndexedInput, ChunkReaderStopsMidBlockAndResumesAtTheNextChunk) {
  const std::vector<std::uint64_t> starts = line_start_positions(bgz_);
  const std::vector<std::string> all = read_all(plain_);
  // The walk counts header lines too. Subtracting the record count gives where record 0 starts in
  // the list.
  const std::size_t header_lines = starts.size() - all.size();
  // A chunk from line(r) to line(r + 1) covers exactly record r, since the end is exclusive.
  const auto line = [&](std::size_t record) { return starts[header_lines + record]; };
  // Records 3-4, then 500-502 (another block), then 700; duplicates and overlaps are
  // merged so nothing is read twice.
  std::vector<BgzfChunk> chunks = {{line(500), line(503)}, {line(3), line(5)},
                                   {line(3), line(5)}, {line(501), line(502)},
                                   {line(700), line(701)}};
  // The duplicate {3,5} collapses and {501,502} lies inside {500,503}, leaving three chunks sorted
  // by start: records 3 to 4, 500 to 502, and 700.
  chunks = normalize_index_chunks(chunks);
  ASSERT_EQ(chunks.size(), 3u);
  Result<File> file = File::open_read(bgz_);
  Result<BgzfStream> reader = BgzfStream::open(*file);
  // The chunk stream seeks to each chunk's start and stops at its end, even inside a block, so
  // only the six chosen lines come out.
  LineReader lines{BgzfChunkStream(std::move(reader).value(), chunks)};
  std::vector<std::string> got;
  std::string_view text;
  while (lines.next_line(text).value()) got.emplace_back(text);
  std::vector<std::string> expected;
  for (const std::size_t r : {3, 4, 500, 501, 502, 700}) {
    const std::string& l = all[r];
    expected.push_back(l);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Compare CHROM:POS:sample text of the line against the plain read.
    Result<TextVcfRecord> record = parse_text_vcf_record(bgz_, got[i]);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(std::string(record->chrom) + ":" + std::string(record->pos) + ":" +
                  std::string(record->sample_text),
              expected[i]);
  }
}

TEST_F(TextInput, MetadataReadListsEveryRecordAndProbesPhasing) {
  Result<SourceMetadata> metadata = read_source_metadata(vcf_source(plain_));
  ASSERT_TRUE(metadata.ok()) << metadata.error().display();
  EXPECT_EQ(metadata->samples.row_count(), 3u);
  EXPECT_EQ(metadata->variants.row_count(), 800u);
  // Phasing is detected from the file's calls; small_vcf's "1|0" makes it true.
  EXPECT_TRUE(metadata->phased);  // "1|0" occurs
  EXPECT_TRUE(metadata->supports_haplo);
  EXPECT_TRUE(metadata->supports_geno);

  const std::string last_phased = dir_.file("p.vcf");
  write_file(last_phased, vcf_header({"A"}) + "1\t5\t.\tA\tT\t.\t.\t.\tGT\t0/1\n" +
                              "1\t6\t.\tA\tT\t.\t.\t.\tGT\t0|1\n");
  // The only phased call is in the last record, so the metadata read must look at every record,
  // not just the first.
  EXPECT_TRUE(read_source_metadata(vcf_source(last_phased))->phased);
  const std::string unphased = dir_.file("u.vcf");
  write_file(unphased, vcf_header({"A"}) + "1\t5\t.\tA\tT\t.\t.\t.\tGT\t0/1\n");
  EXPECT_FALSE(read_source_metadata(vcf_source(unphased))->phased);
  // ALT "." ends even the metadata read.
  const std::string dot_alt = dir_.file("d.vcf");
  write_file(dot_alt, vcf_header({"A"}) + "1\t5\t.\tA\t.\t.\t.\t.\tGT\t0/0\n");
  Result<SourceMetadata> refused = read_source_metadata(vcf_source(dot_alt));
  ASSERT_FALSE(refused.ok());
  // The message names the record by CHROM:POS of the offending line.
  EXPECT_EQ(refused.error().display(),
            "invalid source " + dot_alt + ": vcf record 1:5 has fewer than two alleles");
  // A .bcf path goes to the BCF reader, which opens it as BCF.
  Result<SourceMetadata> bcf = read_source_metadata(vcf_source(dir_.file("x.bcf")));
  ASSERT_FALSE(bcf.ok());
  EXPECT_EQ(bcf.error().display(),
            "invalid source " + dir_.file("x.bcf") + ": bcf open error: No such file or directory");
}

TEST_F(IndexedInput, NoDescriptorLeaksOnAnyPath) {
  ASSERT_TRUE(run("tabix -p vcf " + quote(bgz_)));
  // The descriptor count is taken once before every round and compared once after all of them.
  const std::size_t before = open_descriptor_count();
  // Three rounds go through plain and BGZF reads, threaded reads, a missing file, an unknown
  // sample, an indexed open and a metadata read, so a descriptor left open on any path adds up.
  for (int round = 0; round < 3; ++round) {
    read_all(plain_);
    read_all(bgz_);
    read_all(bgz_, 2);
    EXPECT_FALSE(open_text_vcf_input(dir_.file("none.vcf.gz"), std::nullopt, {}).ok());
    // Asking for a sample the header lacks fails the open after the file has been opened.
    EXPECT_FALSE(open_text_vcf_input(bgz_, std::vector<std::string>{"nobody"}, {}).ok());
    EXPECT_TRUE(open_indexed_text_vcf_input(bgz_, std::nullopt, {"1", 1, 20000}, 2).ok());
    EXPECT_TRUE(read_source_metadata(vcf_source(bgz_)).ok());
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace tamsu
