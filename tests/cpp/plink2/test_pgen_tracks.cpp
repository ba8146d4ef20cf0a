// Dosage, hard-call phase and phased-dosage tracks on crafted one-variant files: the
// values each track gives, the records plink2 writes without a dosage or phase track,
// and every malformed or unrepresentable record.
#include <gtest/gtest.h>

#include <cmath>

#include "../test_support.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

// An expected NaN means missing; rows are compared with std::isnan, since NaN never equals itself.
const double kNa = std::nan("");

// Two-bit codes, one digit per sample.
Bytes track(const std::string& codes) {
  Bytes bytes((codes.size() + 3) / 4, 0);
  for (std::size_t s = 0; s < codes.size(); ++s) {
    bytes[s / 4] |= static_cast<std::uint8_t>((codes[s] - '0') << (2 * (s % 4)));
  }
  return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each value is written as two little-endian bytes; a negative value wraps through the uint16_t
// cast, so -32768 becomes 0x8000.
Bytes u16(std::initializer_list<int> values) {
  Bytes out;
  for (const int value : values) put_le(out, static_cast<std::uint16_t>(value), 2);
  return out;
}

// A one-variant variable-width file over 8 samples.
Bytes variable(std::uint8_t type, const Bytes& record) {
  return variable_width_pgen(8, {{type, record}});
}

// A one-variant fixed-width file with flags 0, so the record starts right after the 12-byte
// header.
Bytes fixed(std::uint8_t mode, std::uint32_t samples, const Bytes& record) {
  return cat({pgen_prefix(mode, 1, samples, 0), record});
}

// An empty expected means the decode must fail with message and kind, and kind defaults to
// invalid_source.
struct TrackCase {
  Bytes file;
  Decode mode = Decode::dosages;
  std::vector<std::uint64_t> selected;  // empty: every sample
  std::vector<double> expected;         // empty: the error below
  std::string message;
  ErrorKind kind = ErrorKind::invalid_source;
};

class TrackCases : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackCases, Decode) {
  const TrackCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("x.pgen");
  write_bytes(path, c.file);
  // The sample count comes from the file's own header, so every case must carry a header the
  // reader accepts.
  const std::uint64_t samples = read_supported_pgen_header(path).value().sample_count;
  const std::vector<std::uint64_t> selected =
      c.selected.empty() ? all_samples(samples) : c.selected;
  // Haplotype modes give two values per selected sample, so expected holds twice as many entries
  // as selected.
  const Result<Matrix> decoded = decode_file(path, c.mode, selected);
  if (c.expected.empty()) {
    EXPECT_TRUE(fails_with(decoded, c.kind, c.message));
    return;
  }
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  // Only the last row is checked; each file holds one variant.
  const std::vector<double>& row = decoded->back();
  ASSERT_EQ(row.size(), c.expected.size());
  for (std::size_t p = 0; p < row.size(); ++p) {
    if (std::isnan(c.expected[p])) {
      EXPECT_TRUE(std::isnan(row[p])) << p;
    } else {
      EXPECT_EQ(row[p], c.expected[p]) << p;
    }
  }
}

// Well-formed data that cannot be given in the requested form is refused with this kind; malformed
// records keep invalid_source.
constexpr ErrorKind kUnsupported = ErrorKind::unsupported_representation;
const std::string kEnded = "pgen record ended before expected data";
// Shared by the dosage-list and phased-dosage cases where bytes remain after the last value.
const std::string kTrailing = "pgen phased dosage record has trailing or missing bytes";
const std::string kReserved32769 = "pgen dosage raw value 32769 is reserved; expected 0..=32768";

// Hets at samples 1 and 4 (the phase track examples).
const Bytes kHets = track("01001000");

// Type 0x26 pairs main-track type 6 (all 2) with a dosage list: 0x00 is an empty main-track
// difflist, then one entry at sample 3 with raw 0x2000 = 8192, and 8192 / 16384 = 0.5. In the 0x24
// case the list has two entries, first id 2 then delta 3, so 100 goes to sample 2 and 200 to
// sample 5, while sample 6 keeps hard call 0. Bit array 0x12 sets bits 1 and 4, so 16384 and 32768
// give 1 and 2 there.
INSTANTIATE_TEST_SUITE_P(
    Dosages, TrackCases,
    ::testing::Values(
        // List over all-2 hard calls; over all-missing calls the listed sample loses its
        // missing mark.
        TrackCase{variable(0x26, {0x00, 0x01, 0x03, 0x00, 0x20}), Decode::dosages, {},
                  {2, 2, 2, 0.5, 2, 2, 2, 2}},
        TrackCase{variable(0x27, {0x00, 0x01, 0x03, 0x00, 0x20}), Decode::dosages, {},
                  {kNa, kNa, kNa, 0.5, kNa, kNa, kNa, kNa}},
        TrackCase{variable(0x24, cat({{0x00, 0x02, 0x02, 0x03}, u16({100, 200})})),
                  Decode::dosages, {5, 6}, {200.0 / 16384, 0}},
        TrackCase{variable(0x24, {0x00, 0x01, 0x03, 0xFF, 0xFF}), Decode::dosages, {}, {},
                  "pgen sparse dosage entry uses the full-track missing sentinel"},
        TrackCase{variable(0x24, {0x00, 0x09}), Decode::dosages, {}, {},
                  "pgen difflist length exceeds sample count"},
        TrackCase{variable(0x24, {0x00, 0x01, 0x03, 0x00}), Decode::dosages, {}, {}, kEnded},
        TrackCase{variable(0x24, {0x00, 0x01, 0x03, 0x00, 0x20, 0x00}), Decode::dosages, {}, {},
                  kTrailing},
        // Bit array: the k-th value goes to the k-th set bit.
        TrackCase{variable(0x64, cat({{0x00, 0x12}, u16({16384, 32768})})), Decode::dosages, {},
                  {0, 1, 0, 0, 2, 0, 0, 0}},
        TrackCase{variable(0x64, cat({{0x00, 0x12}, u16({16384})})), Decode::dosages, {}, {},
                  kEnded},
        // Full track: 65535 is missing; every value is checked, selected or not.
        TrackCase{variable(0x44, cat({{0x00}, u16({1, 16384, 32768, 65535, 0, 0, 0, 0})})),
                  Decode::dosages, {}, {1.0 / 16384, 1, 2, kNa, 0, 0, 0, 0}},
        TrackCase{variable(0x44, cat({{0x00}, u16({0, 0, 0, 0, 0, 0, 0, 32769})})),
                  Decode::dosages, {0}, {}, kReserved32769},
        TrackCase{variable(0x44, cat({{0x00}, u16({0, 0, 0})})), Decode::dosages, {}, {}, kEnded},
        // No dosage track: the dosages are the hard calls.
        TrackCase{variable(0x04, {0x02, 0x02, 0x0D, 0x03}), Decode::dosages, {},
                  {0, 0, 1, 0, 0, kNa, 0, 0}},
        TrackCase{fixed(0x03, 4, cat({track("0123"), u16({16384, 65535, 8192, 32768})})),
                  Decode::dosages, {}, {1, kNa, 0.5, 2}},
        TrackCase{fixed(0x03, 4, cat({track("0000"), u16({16384, 65535, 0, 32769})})),
                  Decode::dosages, {0, 1}, {}, kReserved32769},
        TrackCase{fixed(0x02, 4, track("0120")), Decode::dosages, {}, {},
                  "pgen does not contain dosage values", kUnsupported},
        TrackCase{fixed(0x04, 2, cat({track("21"), u16({24576, 65535, 8192, 0x8000})})),
                  Decode::dosages, {}, {1.5, kNa}},
        TrackCase{fixed(0x04, 2, cat({track("21"), u16({40000, 0, 0, 0})})),
                  Decode::dosages, {}, {},
                  "pgen dosage raw value 40000 is reserved; expected 0..=32768"}),
    testing_support::CaseIndexName());

// With flag 0, byte 0x04 has bit 0 clear and the phase bits of hets 0 and 1 at bits 1 and 2:
// sample 1 with phase 0 gives 0, 1 and sample 4 with phase 1 gives 1, 0. With flag 1, 0x07 marks
// both hets present and 0x01 in the next byte gives het 0 phase 1; with 0x05 only het 1 is
// present, so sample 1 is unphased and refused only when selected. Hard call 2 gives 1, 1 and code
// 3 gives NaN twice.
INSTANTIATE_TEST_SUITE_P(
    Haplotypes, TrackCases,
    ::testing::Values(
        // Flag 0: one phase bit per het (het 0 phase 0, het 1 phase 1).
        TrackCase{variable(0x10, cat({kHets, {0x04}})), Decode::haplotypes, {},
                  {0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        // Flag 1: presence bits, then the phase bits from the next byte boundary.
        TrackCase{variable(0x10, cat({kHets, {0x07, 0x01}})), Decode::haplotypes, {1, 4},
                  {1, 0, 0, 1}},
        TrackCase{variable(0x10, cat({kHets, {0x05, 0x01}})), Decode::haplotypes, {0, 4},
                  {0, 0, 1, 0}},
        TrackCase{variable(0x10, cat({kHets, {0x05, 0x01}})), Decode::haplotypes, {}, {},
                  "unphased pgen heterozygous hardcall retained in haplotype read", kUnsupported},
        TrackCase{variable(0x10, cat({kHets, {0x07}})), Decode::haplotypes, {}, {},
                  "pgen record ended before expected bitarray data"},
        TrackCase{variable(0x10, cat({kHets, {0x04, 0xFF}})), Decode::haplotypes, {}, {},
                  "pgen phased hardcall record has trailing or missing bytes"},
        // A phased variant without hets has no phase track.
        TrackCase{variable(0x00, track("02003000")), Decode::haplotypes, {0, 1, 4},
                  {0, 0, 1, 1, kNa, kNa}},
        TrackCase{variable(0x00, kHets), Decode::haplotypes, {}, {},
                  "unphased pgen heterozygous hardcall retained in haplotype read", kUnsupported},
        TrackCase{variable(0x30, cat({kHets, {0x04, 0x00}})), Decode::haplotypes, {}, {},
                  "pgen haplotype hardcall read does not accept dosage records", kUnsupported},
        TrackCase{fixed(0x02, 4, track("0120")), Decode::haplotypes, {}, {},
                  "plink2 haplotype reads require variable-width explicit phased records",
                  kUnsupported}),
    testing_support::CaseIndexName());

// Dosage 1.5 (raw 24576) and dphase 0.5 (raw 8192): left 1.0, right 0.5.
const Bytes kExplicitPhase = cat({{0x01, 0x01}, u16({24576}), {0x01}, u16({8192})});

INSTANTIATE_TEST_SUITE_P(
    HaplotypeDosages, TrackCases,
    ::testing::Values(
        TrackCase{variable(0xB0, cat({kHets, {0x02}, kExplicitPhase})), Decode::haplotype_dosages,
                  {1, 4}, {1, 0.5, 0, 1}},
        // Implicit phase: the ALT haplotype of the phased het takes min(d, 1).
        TrackCase{variable(0x30, cat({kHets, {0x02}, {0x01, 0x01}, u16({20480})})),
                  Decode::haplotype_dosages, {1}, {1, 0.25}},
        TrackCase{variable(0x30, cat({kHets, {0x04}, {0x01, 0x01}, u16({20480})})),
                  Decode::haplotype_dosages, {1}, {0.25, 1}},
        // Without explicit phase over a homozygous or missing call, the dosage is split.
        TrackCase{variable(0x24, cat({{0x00}, {0x01, 0x02}, u16({2048})})),
                  Decode::haplotype_dosages, {1, 2}, {0, 0, 0.0625, 0.0625}},
        TrackCase{variable(0x27, cat({{0x00}, {0x01, 0x02}, u16({8192})})),
                  Decode::haplotype_dosages, {1, 2}, {kNa, kNa, 0.25, 0.25}},
        TrackCase{variable(0x20, cat({kHets, {0x01, 0x01}, u16({16384})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen phased dosage is unavailable: the dosage lacks explicit phase and cannot "
                  "be implicitly phased from a phased heterozygous hardcall",
                  kUnsupported},
        // No dosage track: the hard-call haplotypes.
        TrackCase{variable(0x10, cat({kHets, {0x02}})), Decode::haplotype_dosages, {1, 2},
                  {1, 0, 0, 0}},
        TrackCase{variable(0x00, kHets), Decode::haplotype_dosages, {}, {},
                  "pgen phased dosage is unavailable for an unphased heterozygous hardcall",
                  kUnsupported},
        TrackCase{variable(0xC4, cat({{0x00},
                                      u16({65535, 16384, 16384, 16384, 16384, 16384, 16384, 16384}),
                                      u16({-32768, 0, 16384, 0, 0, 0, 0, 0})})),
                  Decode::haplotype_dosages, {0, 1, 2}, {kNa, kNa, 0.5, 0.5, 1, 0}},
        TrackCase{variable(0xC4, cat({{0x00}, u16({65535, 0, 0, 0, 0, 0, 0, 0}),
                                      u16({0, 0, 0, 0, 0, 0, 0, 0})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen full dosage and phased-dosage missing sentinels are inconsistent"},
        TrackCase{variable(0xE4, cat({{0x00, 0x01}, u16({8192}), {0x01}, u16({-32768})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen sparse phased-dosage entry uses the full-track missing sentinel"},
        TrackCase{variable(0xE4, cat({{0x00, 0x01}, u16({8192}), {0x01}, u16({16385})})),
                  Decode::dosages, {}, {},
                  "pgen phased dosage phase raw value 16385 is outside [-16384, 16384]"},
        TrackCase{variable(0xE4, cat({{0x00, 0x01}, u16({24576}), {0x01}, u16({16384})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen phased dosage haplotype components are outside [0, 1]: left=1.25, "
                  "right=0.25"},
        TrackCase{variable(0xE4, cat({{0x00, 0x01}, u16({8192}), {0x01}, u16({0}), {0x00}})),
                  Decode::haplotype_dosages, {}, {}, kTrailing},
        TrackCase{fixed(0x04, 2, cat({track("21"), u16({24576, 65535, 8192, -32768})})),
                  Decode::haplotype_dosages, {}, {1, 0.5, kNa, kNa}},
        TrackCase{fixed(0x04, 2, cat({track("21"), u16({40000, 0, 0, 0})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen phased dosage total raw value 40000 exceeds 32768"},
        TrackCase{fixed(0x04, 2, cat({track("21"), u16({24576, 0, 16384, 0})})),
                  Decode::haplotype_dosages, {}, {},
                  "pgen phased dosage haplotype components are outside [0, 1]: left=1.25, "
                  "right=0.25"},
        TrackCase{fixed(0x03, 4, cat({track("0000"), u16({0, 0, 0, 0})})),
                  Decode::haplotype_dosages, {}, {},
                  "plink2 haplotype dosage reads require explicit phased dosage records",
                  kUnsupported}),
    testing_support::CaseIndexName());

}  // namespace
}  // namespace tamsu
