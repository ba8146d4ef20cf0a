// Random corruptions of plink2-written files: every decoder either decodes or reports
// an input or representation error, never crashes, reads out of bounds, panics or
// leaks a file descriptor.
#include <gtest/gtest.h>

#include <random>

#include "io/formats/plink2/metadata.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

::testing::AssertionResult is_input_error(const TamsuError& error) {
  // Read errors, invalid-source errors and unsupported-representation errors count as acceptable
  // reactions to corrupt input. Any other kind fails the check and shows the error's display text.
  switch (error.kind()) {
    case ErrorKind::read:
    case ErrorKind::invalid_source:
    case ErrorKind::unsupported_representation:
      return ::testing::AssertionSuccess();
    default:
      return ::testing::AssertionFailure() << error.display();
  }
}

// A success passes. Only the kind of a failure is checked.
template <class R>
void expect_ok_or_input_error(const R& result) {
  if (!result.ok()) {
    EXPECT_TRUE(is_input_error(result.error()));
  }
}

// Applies one to three edits. A truncation ends the edits early once the buffer is empty.
Bytes mutate(Bytes bytes, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    // Most edits hit the header and the first records, where every field is read.
    const std::size_t span = random() % 2 ? std::min<std::size_t>(bytes.size(), 256) : bytes.size();
    const std::size_t at = random() % span;
    // Case 0 truncates, case 1 inserts a random byte and case 2 writes 0xFF. Cases 3 to 5 flip one
    // bit, so about half of the edits are bit flips.
    switch (random() % 6) {
      case 0:
        bytes.resize(at);
        break;
      case 1:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<std::uint8_t>(random()));
        break;
      case 2:
        bytes[at] = 0xFF;
        break;
      default:
        bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
    }
  }
  return bytes;
}

void decode_everything(const std::string& path, std::mt19937& random) {
  // Reads the header for a random prefix of fewer than 400 variants. The result is only checked,
  // never used.
  const Result<PgenHeader> prefix = read_supported_pgen_header_prefix(path, random() % 400);
  expect_ok_or_input_error(prefix);
  const Result<PgenHeader> header = read_supported_pgen_header(path);
  if (!header.ok()) {
    EXPECT_TRUE(is_input_error(header.error()));
    return;
  }
  // A read checks the sample count against the .psam before it decodes anything.
  if (header->sample_count != 12) return;
  // Holds the even sample indices 0, 2, …, 10, six of the twelve samples, to test the subset path
  // next to the all-samples path.
  std::vector<std::uint64_t> subset;
  for (std::uint64_t s = 0; s < header->sample_count; s += 2) {
    subset.push_back(s);
  }
  // Every mode is tried on every file. A mode a file cannot serve must still fail with one of the
  // accepted kinds.
  for (const Decode mode : {Decode::hardcalls, Decode::dosages, Decode::haplotypes,
                            Decode::haplotype_dosages}) {
    for (const bool all : {true, false}) {
      const Result<Matrix> decoded =
          decode_file(path, mode, all ? all_samples(header->sample_count) : subset);
      expect_ok_or_input_error(decoded);
    }
  }
}

// Mutates three sources: v with phase and dosage tracks, f with fixed-width storage (format=2),
// and p, a pgen_prefix header followed by random bytes that are mostly zero.
TEST(Plink2RandomInput, CorruptedPgenFiles) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 12 300 0.1 phase-freq=0.5 dosage-freq=0.3 --seed 7 "
                              "--make-pgen --out v"));
  ASSERT_TRUE(run_plink2(dir, "--dummy 12 300 0.1 --seed 7 --make-pgen format=2 --out f"));
  write_bytes(dir.file("p.pgen"),
              [] {
                Bytes bytes = pgen_prefix(0x04, 40, 12, 0);
                std::mt19937 random(3);
                // Four in five bytes come out as 0, which gives the decoders many zero-filled
                // records.
                for (int k = 0; k < 40 * (3 + 48); ++k) {
                  bytes.push_back(static_cast<std::uint8_t>(random() % 5 ? 0 : random()));
                }
                return bytes;
              }());
  // A fixed seed makes every round, including a failing one, the same on every run.
  std::mt19937 random(20240611);
  const std::size_t fds = open_fd_count();
  for (const std::string name : {"v.pgen", "f.pgen", "p.pgen"}) {
    const Bytes original = read_bytes(dir.file(name));
    for (int round = 0; round < 300; ++round) {
      write_bytes(dir.file("m.pgen"), mutate(original, random));
      // An exception escaping any decoder counts as a test failure.
      try {
        decode_everything(dir.file("m.pgen"), random);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "threw " << error.what();
      }
      // The first failing round saves its input as failed.pgen and stops the test there.
      if (HasFailure()) {
        write_bytes(dir.file("failed.pgen"), read_bytes(dir.file("m.pgen")));
        FAIL() << name << " round " << round;
      }
    }
  }
  // Each decoder call across all 900 rounds must release every descriptor it opened.
  EXPECT_EQ(open_fd_count(), fds);
}

// Mutates a plain .pvar, a zstd copy of it and a .psam, and feeds each result to the matching
// parser.
TEST(Plink2RandomInput, CorruptedTextFiles) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 12 200 --seed 7 --make-pgen --out t"));
  ASSERT_TRUE(run_plink2(dir, "--pfile t --make-pgen vzs --out z"));
  std::mt19937 random(7);
  const std::size_t fds = open_fd_count();
  for (const std::string name : {"t.pvar", "z.pvar.zst", "t.psam"}) {
    const Bytes original = read_bytes(dir.file(name));
    // The mutated name keeps the source's suffix, so "t.pvar" becomes "m.pvar" and the parser
    // picks the same format as for the source.
    const std::string mutated = name == "z.pvar.zst" ? "m.pvar.zst" : "m" + name.substr(1);
    for (int round = 0; round < 300; ++round) {
      write_bytes(dir.file(mutated), mutate(original, random));
      if (name == "t.psam") {
        const auto samples = parse_psam(dir.file(mutated));
        expect_ok_or_input_error(samples);
        continue;
      }
      const auto metadata = parse_pvar_metadata(dir.file(mutated));
      expect_ok_or_input_error(metadata);
      // Mutations can add or remove rows, so a window of 20 rows from row 50 with a declared 200
      // rows may also fail on counts. It must still fail with an input error.
      const auto window = parse_pvar_source_window(dir.file(mutated), 50, 20, 200);
      expect_ok_or_input_error(window);
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

}  // namespace
}  // namespace tamsu
