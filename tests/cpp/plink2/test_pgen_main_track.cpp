// Main-track records on crafted bytes: every encoding, the sample-id widths, the
// primitives, and each malformed record.
#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "io/formats/plink2/pgen/main_track.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

struct MainTrackCase {
  std::uint64_t samples = 8;
  std::uint8_t type = 0;
  Bytes record;
  std::string expected;  // one digit per sample, or the error message
  std::size_t end = 0;   // position after the main track
};

std::string codes_of(const PackedHardcalls& calls) {
  std::string text;
  for (std::uint64_t s = 0; s < calls.sample_count; ++s) text += char('0' + calls.code_at(s));
  return text;
}

std::string with_code_at(std::uint64_t samples, char base, std::uint64_t at, char code) {
  std::string text(samples, base);
  text[at] = code;
  return text;
}

class MainTrackCases : public ::testing::TestWithParam<MainTrackCase> {};

TEST_P(MainTrackCases, Decode) {
  const MainTrackCase& c = GetParam();
  PackedHardcalls reference;
  reference.load_payload(Bytes{0xE4, 0xE4}, 8);  // codes 0 1 2 3 0 1 2 3
  PackedHardcalls calls;
  const Result<std::size_t> end = decode_variable_width_main_track(
      "x.pgen", c.record, c.type, c.samples, reference, true, calls);
  if (c.expected.empty() || c.expected[0] < '0' || c.expected[0] > '3') {
    EXPECT_TRUE(fails_as_source(end, c.expected));
    return;
  }
  ASSERT_TRUE(end.ok()) << error_text(end.error());
  EXPECT_EQ(codes_of(calls), c.expected);
  EXPECT_EQ(end.value(), c.end);
}

const std::string kEnded = "pgen record ended before expected data";
const std::string kIncreasing = "pgen difflist sample ids must be strictly increasing";

// A difflist over N = 300 (2-byte ids) with 65 entries at samples 10, 12, ..., 138:
// the second group's first id comes from the id table, not from a delta.
Bytes two_group_difflist(std::uint16_t second_group_first) {
  Bytes bytes{65};
  put_le(bytes, 10, 2);
  put_le(bytes, second_group_first, 2);
  bytes.push_back(63);  // group size byte, not used for decoding
  bytes.insert(bytes.end(), 17, 0xFF);  // 65 codes of 3
  bytes.insert(bytes.end(), 63, 2);     // deltas of group 0
  return bytes;
}

std::string two_group_codes() {
  std::string text(300, '0');
  for (int k = 0; k <= 63; ++k) text[10 + 2 * k] = '3';
  text[138] = '3';
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Records, MainTrackCases,
    ::testing::Values(
        MainTrackCase{5, 0, {0xE4, 0x01, 0x77}, "01231", 2},
        MainTrackCase{5, 0, {0xE4}, "pgen uncompressed record is shorter than expected"},
        MainTrackCase{8, 4, {0x00}, "00000000", 1},
        MainTrackCase{8, 6, {0x00}, "22222222", 1},
        MainTrackCase{8, 7, {0x00}, "33333333", 1},
        MainTrackCase{8, 4, {0x01, 0x05, 0x03}, "00000300", 3},
        MainTrackCase{8, 7, {0x02, 0x01, 0x09, 0x04}, "31333233", 4},
        MainTrackCase{8, 1, {0x05, 0x00, 0x00}, "11111111", 3},
        MainTrackCase{8, 1, {0x09, 0x81, 0x01, 0x02, 0x00}, "32022223", 5},
        MainTrackCase{8, 1, {0x03, 0x02, 0x00}, "03000000", 3},
        MainTrackCase{8, 1, {0x04, 0x00, 0x00}, "invalid pgen 1-bit common-category byte 4"},
        MainTrackCase{8, 1, {}, "pgen 1-bit record is missing common-category byte"},
        MainTrackCase{8, 1, {0x05}, "pgen 1-bit record is shorter than expected"},
        MainTrackCase{8, 1, {0x05, 0x00}, kEnded},
        // Difflists: sample-id widths by N, two groups, every malformed list.
        // Ids are as wide as the sample count needs: 256 samples take two bytes.
        MainTrackCase{255, 4, {0x01, 0xFE, 0x02}, with_code_at(255, '0', 254, '2'), 3},
        MainTrackCase{256, 4, {0x01, 0xFF, 0x00, 0x02}, with_code_at(256, '0', 255, '2'), 4},
        MainTrackCase{257, 4, {0x01, 0x00, 0x01, 0x01}, with_code_at(257, '0', 256, '1'), 4},
        MainTrackCase{65536, 6, {0x01, 0xFF, 0xFF, 0x00, 0x00},
                      with_code_at(65536, '2', 65535, '0'), 5},
        MainTrackCase{300, 4, two_group_difflist(138), two_group_codes(), 1 + 4 + 1 + 17 + 63},
        MainTrackCase{300, 4, two_group_difflist(136), kIncreasing},
        MainTrackCase{8, 4, {0x02, 0x01, 0x0F, 0x00}, kIncreasing},
        MainTrackCase{8, 4, {0x01, 0x08, 0x01}, "pgen difflist sample id is outside sample count"},
        MainTrackCase{8, 4, {0x02, 0x01, 0x0F, 0x07},
                      "pgen difflist sample id is outside sample count"},
        MainTrackCase{8, 4, {0x09}, "pgen difflist length exceeds sample count"},
        MainTrackCase{8, 4, {0x02, 0x01}, kEnded},
        MainTrackCase{8, 4, {0x02, 0x01, 0x0F}, kEnded},
        MainTrackCase{8, 4, {0x02, 0x01, 0x0F, 0x80}, kEnded},
        MainTrackCase{8, 4, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                      "pgen varint is out of range"},
        MainTrackCase{8, 4,
                      {0x02, 0x05, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0x01},
                      "pgen difflist sample id is out of range"},
        // LD against the reference 01230123; type 3 inverts after patching.
        MainTrackCase{8, 2, {0x01, 0x00, 0x03}, "31230123", 3},
        MainTrackCase{8, 3, {0x01, 0x00, 0x03}, "31032103", 3},
        MainTrackCase{8, 3, {0x00}, "21032103", 1},
        MainTrackCase{9, 2, {0x00}, "pgen LD state length does not match sample count"},
        MainTrackCase{8, 5, {0x00}, "unsupported pgen main-track compression type 5"}),
    testing_support::CaseIndexName());

TEST(PgenMainTrack, LdRecordNeedsAnEarlierNonLdRecord) {
  PackedHardcalls reference;
  PackedHardcalls calls;
  EXPECT_TRUE(fails_as_source(
      decode_variable_width_main_track("x.pgen", Bytes{0x00}, 0x02, 8, reference, false, calls),
      "pgen LD-compressed record appears before any non-LD record"));
}

TEST(PgenMainTrack, Varints) {
  std::size_t cursor = 0;
  const Bytes bytes{0x80, 0x01, 0x7F};
  EXPECT_EQ(read_base128_varint("x", bytes, cursor).value(), 128u);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(read_base128_varint("x", bytes, cursor).value(), 127u);
  const Bytes largest{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  cursor = 0;
  EXPECT_EQ(read_base128_varint("x", largest, cursor).value(), UINT64_MAX);
}

// Records read from a file: the LD reference follows the latest non-LD record, not the
// latest record, and an LD record is relative to it.
TEST(PgenMainTrack, LdReferenceAcrossRecords) {
  TempDir dir;
  const std::string path = dir.file("x.pgen");
  write_bytes(path, variable_width_pgen(
                        8, {{0x01, {0x01, 0x0F, 0x00}},  // 1-bit: 11110000
                            {0x02, {0x01, 0x07, 0x02}},  // LD: sample 7 -> 2
                            {0x03, {0x01, 0x00, 0x03}},  // LD on record 0, sample 0 -> 3, inverted
                            {0x06, {0x00}},              // all 2
                            {0x02, {0x00}}}));           // LD on record 3
  const Result<PgenHeader> header = read_supported_pgen_header(path);
  ASSERT_TRUE(header.ok());
  const File file = File::open_read(path).value();
  PgenDecoderState state = PgenDecoderState::new_state(8, 8);
  const std::vector<std::string> expected{"11110000", "11110002", "31112222", "22222222",
                                          "22222222"};
  for (std::uint64_t v = 0; v < 5; ++v) {
    ASSERT_TRUE(read_plink2_variant_packed(path, file, header.value(), v, state).ok());
    EXPECT_EQ(codes_of(state.calls), expected[v]) << v;
  }
}

}  // namespace
}  // namespace tamsu
