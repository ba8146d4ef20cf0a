// The .pgen header and record table on crafted bytes: accepted layouts, every refusal,
// the provisional-REF flag bytes plink2 writes, and the prefix reader.
#include <gtest/gtest.h>

#include "io/formats/plink2/pgen/header.hpp"
#include "plink2_test_support.hpp"
#include "../test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

// Each case writes its bytes to a temporary file and reads them back; prefix picks the prefix
// reader, and a non-empty message must be the refusal that reader gives.
struct HeaderCase {
  Bytes bytes;
  bool prefix = false;
  std::string message;  // empty: accepted
};

// Appends extra zero bytes, so a header can be paired with a payload one byte longer or shorter
// than its layout needs.
Bytes with_tail(Bytes bytes, std::size_t extra) {
  bytes.insert(bytes.end(), extra, 0);
  return bytes;
}

// Drops the last removed bytes; removed must not exceed the size, since the subtraction is
// unsigned.
Bytes truncated(Bytes bytes, std::size_t removed) {
  bytes.resize(bytes.size() - removed);
  return bytes;
}

// A one-record variable-width file with the given type byte and record.
Bytes single_record(std::uint8_t type, Bytes record = {0x00}) {
  // The default one-byte record keeps each case about how the reader treats the type byte alone.
  return variable_width_pgen(4, {{type, std::move(record)}});
}

// The first record is type 0x04, a non-LD record, so an LD second type has an earlier non-LD
// record in block 0 to refer to.
Bytes two_records(std::uint8_t second_type) {
  return variable_width_pgen(4, {{0x04, {0x00}}, {second_type, {0x00}}});
}

class PgenHeaderCases : public ::testing::TestWithParam<HeaderCase> {};

// The prefix limit of 1000 exceeds every declared variant count in the cases, so a prefix case
// differs from the full read only where the two readers check different things.
TEST_P(PgenHeaderCases, GiveTheirMessage) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("x.pgen");
  write_bytes(path, c.bytes);
  const Result<PgenHeader> header =
      c.prefix ? read_supported_pgen_header_prefix(path, 1000) : read_supported_pgen_header(path);
  if (c.message.empty()) {
    EXPECT_TRUE(header.ok()) << error_text(header.error());
  } else {
    EXPECT_TRUE(fails_as_source(header, c.message));
  }
}

// The refusal wording names the mode, so the fixed-width dosage and phased-dosage flag cases carry
// their own messages.
const char* kHardcallFlags =
    "unsupported pgen header flags; only fixed-width biallelic hardcalls without header "
    "extensions are supported";
// Shared by the single-record cases of both readers and by the second-block test, since the first
// record of any block is refused the same way.
const char* kLdFirst =
    "pgen LD-compressed record appears before any non-LD record in its variant block; LD "
    "compression is forbidden for the first record of a variant block";

// Payload length counts the whole file, so the 12-byte header plus one stray byte is 13. With flag
// byte 0xC0, one provisional-REF bit per variant follows the header: three variants need ceil(3/8)
// = 1 byte, so 12 + 1 + 6 = 19 is accepted and 18 refused, while 0x40 and 0x80 add no bytes. The
// prefix reader words the mode refusal differently, and with a declared count of zero only the
// full reader refuses the missing offsets.
INSTANTIATE_TEST_SUITE_P(
    Bytes, PgenHeaderCases,
    ::testing::Values(
        HeaderCase{pgen_prefix(0x02, 0, 5, 0)},
        HeaderCase{with_tail(pgen_prefix(0x02, 0, 5, 0), 1), false,
                   "pgen payload length 13 does not match fixed-width header"},
        // L = ceil(5/4) = 2, ceil(5/4) + 2*5 = 12 and ceil(5/4) + 4*5 = 22 bytes.
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0), 6)},
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0), 7), false,
                   "pgen payload length 19 does not match fixed-width header"},
        HeaderCase{with_tail(pgen_prefix(0x03, 2, 5, 0), 24)},
        HeaderCase{with_tail(pgen_prefix(0x04, 2, 5, 0), 44)},
        HeaderCase{with_tail(pgen_prefix(0x04, 2, 5, 0), 43), false,
                   "pgen payload length 55 does not match fixed-width header"},
        HeaderCase{Bytes{0x6C, 0x1C, 0x02, 0, 0, 0, 0, 5, 0, 0, 0, 0}, false,
                   "invalid pgen magic bytes"},
        HeaderCase{pgen_prefix(0x11, 0, 5, 0), false,
                   "unsupported pgen mode 0x11; only fixed-width and variable-width biallelic "
                   "hardcalls are supported"},
        HeaderCase{pgen_prefix(0x11, 0, 5, 0), true,
                   "unsupported pgen mode 0x11; only fixed-width and variable-width biallelic "
                   "hardcalls or unphased dosages are supported"},
        HeaderCase{pgen_prefix(0x01, 0, 5, 0), false,
                   "unsupported pgen mode 0x01; only fixed-width and variable-width biallelic "
                   "hardcalls are supported"},
        // Byte 11: bits 6-7 are the provisional-REF status, bits 0-5 must be clear; the
        // flags message comes before the length is looked at.
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0x40), 6)},
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0x80), 6)},
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0xC0), 1 + 6)},
        HeaderCase{with_tail(pgen_prefix(0x02, 3, 5, 0xC0), 6), false,
                   "pgen payload length 18 does not match fixed-width header"},
        HeaderCase{pgen_prefix(0x02, 3, 5, 0x41), false, kHardcallFlags},
        HeaderCase{pgen_prefix(0x03, 3, 5, 0x01), false,
                   "unsupported pgen header flags; only fixed-width biallelic dosage without "
                   "header extensions is supported"},
        HeaderCase{pgen_prefix(0x04, 3, 5, 0x20), false,
                   "unsupported pgen header flags; only fixed-width biallelic phased dosage "
                   "without header extensions is supported"},
        HeaderCase{pgen_prefix(0x10, 1, 4, 0x08), false,
                   "unsupported pgen variant-record type/length format 8"},
        HeaderCase{pgen_prefix(0x10, 1, 4, 0x14), false,
                   "unsupported pgen allele-count table; multiallelic PGEN decode is not "
                   "implemented"},
        HeaderCase{single_record(0x08), false, "unsupported pgen multiallelic hard-call patch set"},
        HeaderCase{single_record(0x90), false,
                   "pgen phased-dosage track is present without a dosage track"},
        HeaderCase{single_record(0xB0)},
        HeaderCase{single_record(0xD0)},
        HeaderCase{single_record(0x05), false, "unsupported pgen main-track compression type 5"},
        HeaderCase{single_record(0x02), false, kLdFirst},
        HeaderCase{single_record(0x03), true, kLdFirst},
        HeaderCase{two_records(0x02)},
        HeaderCase{with_tail(pgen_prefix(0x10, 0, 4, 0x44), 0), false,
                   "pgen variable-width header did not yield one offset per variant"},
        HeaderCase{with_tail(pgen_prefix(0x10, 0, 4, 0x44), 0), true},
        // The record ends exactly at the end of the file; bytes after it are allowed.
        HeaderCase{with_tail(single_record(0x04), 3)},
        HeaderCase{truncated(single_record(0x04, {0x00, 0x00}), 1),
                   false, "pgen variable-width records extend past end of file"},
        HeaderCase{truncated(single_record(0x04, {0x00, 0x00}), 1),
                   true, "pgen variable-width records extend past end of file"}),
    testing_support::CaseIndexName());

// Eleven bytes stop one short of the 12-byte header; a short file and an absent one both give
// ErrorKind::read rather than a source error.
TEST(PgenHeader, ShortFileIsAReadError) {
  TempDir dir;
  write_bytes(dir.file("x.pgen"), {0x6C, 0x1B, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
  const Result<PgenHeader> header = read_supported_pgen_header(dir.file("x.pgen"));
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().kind(), ErrorKind::read);
  EXPECT_EQ(read_supported_pgen_header(dir.file("missing.pgen")).error().kind(), ErrorKind::read);
}

TEST(PgenHeader, FirstBlockOffsetMustMatchHeaderEnd) {
  TempDir dir;
  Bytes bytes = single_record(0x04);
  // Byte 12 is the low byte of the little-endian offset that follows the 12-byte header, so adding
  // one moves block 0 one byte past the header end.
  bytes[12] += 1;  // block offset of block 0
  write_bytes(dir.file("x.pgen"), bytes);
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header(dir.file("x.pgen")),
                              "pgen first variant-block offset does not match header length"));
  // A prefix of a single variant still checks block 0's offset.
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header_prefix(dir.file("x.pgen"), 1),
                              "pgen first variant-block offset does not match header length"));
}

TEST(PgenHeader, FixedWidthRecordsStartAfterTheFlagBytes) {
  TempDir dir;
  // Nine variants with flags 0xC0 need ceil(9/8) = 2 flag bytes, so records start at 12 + 2 = 14;
  // each dosage record is ceil(5/4) = 2 hard-call bytes plus 2 * 5 dosage bytes = 12.
  write_bytes(dir.file("x.pgen"), with_tail(pgen_prefix(0x03, 9, 5, 0xC0), 2 + 9 * 12));
  const Result<PgenHeader> header = read_supported_pgen_header(dir.file("x.pgen"));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->storage, PgenStorageMode::FixedDosage);
  EXPECT_EQ(header->fixed_records_offset, 14u);
  EXPECT_EQ(header->fixed_record_bytes, 12u);
  EXPECT_EQ(header->hardcall_track_bytes, 2u);
  // Fixed-width files carry no per-variant type table.
  EXPECT_TRUE(header->record_types.empty());
}

TEST(PgenHeader, HalfByteTypesAndWideLengths) {
  // Control 0x01: half-byte types, 2-byte lengths. Variant 0 in the low nibble.
  Bytes bytes = pgen_prefix(0x10, 2, 4, 0x01);
  // A 12-byte header, one 8-byte block offset, one byte holding both 4-bit types and two 2-byte
  // lengths: 25 bytes before the first record.
  const std::uint64_t header_end = 12 + 8 + 1 + 4;
  put_le(bytes, header_end, 8);
  // 0x21 puts type 1 in the low nibble for variant 0 and type 2 in the high nibble for variant 1.
  bytes.push_back(0x21);
  // Record lengths 3 and 1, matching the 3-byte 1-bit record and the 1-byte LD record written
  // below.
  put_le(bytes, 3, 2);
  put_le(bytes, 1, 2);
  bytes.insert(bytes.end(), {0x01, 0x00, 0x00, 0x00});  // one-bit record, then difflist
  TempDir dir;
  write_bytes(dir.file("x.pgen"), bytes);
  const Result<PgenHeader> header = read_supported_pgen_header(dir.file("x.pgen"));
  ASSERT_TRUE(header.ok()) << error_text(header.error());
  EXPECT_EQ(header->record_types, (std::vector<std::uint8_t>{1, 2}));
  // Offsets run 25, 25 + 3 = 28 and 28 + 1 = 29: one start per variant plus the end of the last
  // record.
  EXPECT_EQ(header->record_offsets, (std::vector<std::uint64_t>{25, 28, 29}));
}

// 65,537 variants: two blocks, LD refused at the first variant of the second block only,
// and the second block offset checked against the first block's record lengths.
TEST(PgenHeader, SecondVariantBlock) {
  // Each record is one byte, so offsets rise by one and block 1 starts 65536 bytes after the first
  // record of block 0.
  std::vector<CraftedRecord> records(65537, CraftedRecord{0x04, {0x00}});
  TempDir dir;
  const std::string path = dir.file("x.pgen");
  // Both values of the final variable_width_pgen argument must pass the same checks.
  for (const bool flags : {false, true}) {
    write_bytes(path, variable_width_pgen(4, records, 1, flags));
    const Result<PgenHeader> header = read_supported_pgen_header(path);
    ASSERT_TRUE(header.ok()) << error_text(header.error());
    // 65537 variants give 65537 start offsets plus the end offset.
    EXPECT_EQ(header->record_offsets.size(), 65538u);
    EXPECT_EQ(header->record_offsets[65536] - header->record_offsets[0], 65536u);
    const Result<PgenHeader> prefix = read_supported_pgen_header_prefix(path, 65537);
    ASSERT_TRUE(prefix.ok()) << error_text(prefix.error());
    // A prefix covering every variant must give the same table as the full read.
    EXPECT_EQ(prefix->record_offsets, header->record_offsets);
  }

  // Record 65536 is the first of block 1, so LD there is refused.
  records[65536].type = 0x02;
  write_bytes(path, variable_width_pgen(4, records));
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header(path), kLdFirst));
  records[65536].type = 0x04;
  // Record 65535 is the last in block 0 and follows non-LD records, so LD there is accepted.
  records[65535].type = 0x02;
  write_bytes(path, variable_width_pgen(4, records));
  EXPECT_TRUE(read_supported_pgen_header(path).ok());

  Bytes bytes = variable_width_pgen(4, records);
  // Byte 20 is the low byte of block 1's offset, after the 12-byte header and block 0's 8-byte
  // offset.
  bytes[20] += 1;  // offset of block 1
  write_bytes(path, bytes);
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header(path),
                              "pgen variant-block offset does not match preceding record lengths"));
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header_prefix(path, 65537),
                              "pgen variant-block offset does not match preceding record lengths"));
  // A prefix that stays in the first block never looks at the second block's offset.
  EXPECT_TRUE(read_supported_pgen_header_prefix(path, 65536).ok());
}

TEST(PgenHeader, PrefixReadsOnlyTheTableItNeeds) {
  std::vector<CraftedRecord> records(100, CraftedRecord{0x04, {0x00}});
  records[50].type = 0x05;  // past the prefix: never checked
  Bytes bytes = variable_width_pgen(4, records);
  bytes.resize(bytes.size() - 89);  // the file ends right after record 10
  TempDir dir;
  write_bytes(dir.file("x.pgen"), bytes);
  // Ten variants lie within the 11 one-byte records the file still holds; the declared count stays
  // 100 while the tables cover only the prefix, with one more offset than types.
  const Result<PgenHeader> header = read_supported_pgen_header_prefix(dir.file("x.pgen"), 10);
  ASSERT_TRUE(header.ok()) << error_text(header.error());
  EXPECT_EQ(header->variant_count, 100u);
  EXPECT_EQ(header->record_types.size(), 10u);
  EXPECT_EQ(header->record_offsets.size(), 11u);
  // Twelve variants need records 10 and 11, but the file ends after record 10.
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header_prefix(dir.file("x.pgen"), 12),
                              "pgen variable-width records extend past end of file"));
  // The full read reports the type at record 50 rather than the truncation, so the type table is
  // checked before record extents.
  EXPECT_TRUE(fails_as_source(read_supported_pgen_header(dir.file("x.pgen")),
                              "unsupported pgen main-track compression type 5"));
  // A zero-variant prefix yields no offsets at all, not a lone end offset.
  const Result<PgenHeader> none = read_supported_pgen_header_prefix(dir.file("x.pgen"), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->record_offsets.empty());
}

// A declared variant count far beyond what the file holds is a short read, not an
// allocation of the declared size.
TEST(PgenHeader, DeclaredCountsBeyondTheFileAreShortReads) {
  TempDir dir;
  // Both declared counts are 0xFFFFFFFF while the file is padded to only 64 bytes.
  Bytes bytes = pgen_prefix(0x10, 0xFFFFFFFF, 0xFFFFFFFF, 0x47);
  bytes.resize(64, 0);
  write_bytes(dir.file("x.pgen"), bytes);
  // The prefix limit UINT64_MAX exceeds the declared count, so neither reader can stop early.
  for (const bool prefix : {false, true}) {
    const Result<PgenHeader> header =
        prefix ? read_supported_pgen_header_prefix(dir.file("x.pgen"), UINT64_MAX)
               : read_supported_pgen_header(dir.file("x.pgen"));
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().kind(), ErrorKind::read);
  }
}

TEST(PgenHeader, DimensionChecks) {
  PgenHeader header;
  header.sample_count = 5;
  header.variant_count = 7;
  // The arguments after the header are the psam sample count and the pvar variant count.
  EXPECT_TRUE(validate_plink2_dimensions("p", header, 5, 7).ok());
  // With both counts wrong, the sample count is the one reported.
  EXPECT_TRUE(fails_as_source(validate_plink2_dimensions("p", header, 4, 6),
                              "pgen sample count 5 does not match psam sample count 4"));
  EXPECT_TRUE(fails_as_source(validate_plink2_dimensions("p", header, 5, 6),
                              "pgen variant count 7 does not match pvar variant count 6"));
  // validate_plink2_sample_count checks samples only, with the same wording.
  EXPECT_TRUE(fails_as_source(validate_plink2_sample_count("p", header, 6),
                              "pgen sample count 5 does not match psam sample count 6"));
}

}  // namespace
}  // namespace tamsu
