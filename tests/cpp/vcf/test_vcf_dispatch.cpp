// The index policy of a whole read, concurrent readers, and random damage to the input.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/dispatch/whole_read.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace vcf_testing;

// Builds 300 records over samples A, B and C. Records 1 to 150 are on chromosome 1 and 151 to 300
// on chromosome 2, each at position 100 times its number, so chromosome 2 covers 15100 to 30000.
// Every record carries the same three calls, 0/1, 1|1 and missing, with DS 1, 1.75 and missing.
std::string fixture_vcf() {
  std::string text = vcf_header({"A", "B", "C"});
  for (int i = 1; i <= 300; ++i) {
    text += (i <= 150 ? "1\t" : "2\t") + std::to_string(i * 100) + "\tr" + std::to_string(i) +
            "\tA\tG\t50\tPASS\t.\tGT:DS\t0/1:1\t1|1:1.75\t./.:.\n";
  }
  return text;
}

// Which branch of the policy ran, with the number of records it read.
Result<std::string> run_policy(const std::string& path, const filter::VariantFilter* filter,
                               const std::optional<std::vector<std::string>>& keep = std::nullopt) {
  // Drains the reader one record at a time, so each branch reports how many records it actually
  // saw rather than how many the file holds.
  const auto count = [&](TextVcfInput& input) -> std::size_t {
    TextVcfRecord record;
    std::size_t n = 0;
    while (read_text_vcf_record(path, input.reader, record).value()) ++n;
    return n;
  };
  // Each callback returns its branch name and a count, so the result string shows which branch the
  // policy took.
  return read_text_vcf_with_optional_index(
      path, keep, filter, std::nullopt,
      [&](TextVcfInput& input) -> Result<std::string> {
        return "whole " + std::to_string(count(input));
      },
      [&](IndexedTextVcfInput& input) -> Result<std::string> {
        return "indexed " + std::to_string(count(input.input));
      },
      [&](const TextSampleSelection& selection) -> Result<std::string> {
        return "empty " + std::to_string(selection.selection.indices.size());
      });
}

TEST(IndexPolicy, ChoosesWholeIndexedOrEmpty) {
  ScratchDir dir;
  const std::string plain = dir.file("p.vcf");
  const std::string bgz = dir.file("p.vcf.gz");
  write_file(plain, fixture_vcf());
  // A BGZF copy of the same text feeds the compressed branches. With no index yet, a region filter
  // on it must be refused.
  ASSERT_TRUE(run("bgzip -c " + quote(plain) + " > " + quote(bgz)));
  const filter::VariantFilter region = compile_filter(region_filter("2:15001-16000"));
  const filter::VariantFilter never = compile_filter(
      {{"op", "and"}, {"left", predicate("chrom", {{"value", "1"}})},
       {"right", predicate("chrom", {{"value", "2"}})}});

  // With no filter, the plain file is read whole and all 300 records reach the callback.
  EXPECT_EQ(run_policy(plain, nullptr).value(), "whole 300");
  EXPECT_EQ(run_policy(plain, &region).value(), "whole 300");  // plain text is scanned
  Result<std::string> refused = run_policy(bgz, &region);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "invalid source " + bgz + ": region filter on compressed VCF requires an index");
  // Once the index exists, the same request takes the indexed branch instead of failing.
  ASSERT_TRUE(run("tabix -p vcf " + quote(bgz)));
  Result<std::string> indexed = run_policy(bgz, &region);
  ASSERT_TRUE(indexed.ok()) << indexed.error().display();
  EXPECT_EQ(indexed.value().substr(0, 8), "indexed ");
  // The region 2:15001-16000 matches records 151 to 160, at positions 15100 to 16000. The index
  // hands back whole chunks around them, so only an upper bound is checked.
  EXPECT_LT(std::stoul(indexed.value().substr(8)), 300u);  // only the region's chunks
  // The filter asks for chromosome 1 and chromosome 2 at once, which no record meets, so the empty
  // branch runs. Its selection still resolves C and A into two indices.
  EXPECT_EQ(run_policy(bgz, &never, std::vector<std::string>{"C", "A"}).value(), "empty 2");
  // Sample errors are still reported for a constant-false filter.
  Result<std::string> missing = run_policy(bgz, &never, std::vector<std::string>{"Z"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::missing_samples);
}

// Each of the 60000 records has A at 0/1 and B at 1/1, values 1 and 2, so one pass sums 180000 and
// three passes sum 540000. The compressed copy must give the same total.
TEST(Concurrency, TwoThreadsReadTwoFilesAtOnce) {
  ScratchDir dir;
  std::string big = vcf_header({"A", "B"});
  for (int i = 1; i <= 60000; ++i) big += "1\t" + std::to_string(i) + "\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\n";
  write_file(dir.file("a.vcf"), big);
  ASSERT_TRUE(run("bgzip -c " + quote(dir.file("a.vcf")) + " > " + quote(dir.file("b.vcf.gz"))));
  using Clock = std::chrono::steady_clock;
  struct Span {
    Clock::time_point start, end;
    double sum = 0;
  };
  // Returns early on any open or decode failure, which leaves end unset and the sum short; the
  // expectations below then catch it.
  const auto read = [&](const std::string& path, Span& span) {
    span.start = Clock::now();
    for (int pass = 0; pass < 3; ++pass) {
      Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
      if (!input.ok()) return;
      TextVcfRecord record;
      GtDecodeBuffers buffers;
      while (read_text_vcf_record(path, input->reader, record).value()) {
        if (!decode_gt_record(path, record, input->selection.indices, GtDecodeMode::values, buffers).ok()) return;
        span.sum += buffers.values[0] + buffers.values[1];
      }
    }
    span.end = Clock::now();
  };
  Span first, second;
  std::thread a(read, dir.file("a.vcf"), std::ref(first));
  std::thread b(read, dir.file("b.vcf.gz"), std::ref(second));
  a.join();
  b.join();
  EXPECT_EQ(first.sum, 3 * 60000 * 3.0);
  EXPECT_EQ(second.sum, first.sum);
  // Each thread started before the other finished, so the two reads overlapped in time.
  EXPECT_LT(first.start, second.end);
  EXPECT_LT(second.start, first.end);
}

// Damaged files give errors, never crashes or reads outside the input (the sanitizer
// build checks the latter).
TEST(DamagedInput, RandomByteChangesNeverCrash) {
  ScratchDir dir;
  const std::string original = fixture_vcf();
  // A fixed seed makes the 400 damaged inputs the same on every run.
  std::mt19937 random(11);
  const std::string path = dir.file("d.vcf");
  // The replacement bytes are mostly the separators and digits the parser branches on, plus a NUL
  // and a byte above 0x7f.
  const char replacements[] = {'\t', '\n', '\r', ':', '/', '|', '.', ',', ';', '0', '1', '2', 'x', '\0', '\xff'};
  std::size_t failures = 0;
  for (int round = 0; round < 400; ++round) {
    std::string damaged = original;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = random() % damaged.size();
      // One change in four deletes 1 to 20 bytes, which shifts everything after it. The rest
      // overwrite a single byte.
      if (random() % 4 == 0) {
        damaged.erase(at, 1 + random() % 20);
      } else {
        damaged[at] = replacements[random() % sizeof replacements];
      }
    }
    write_file(path, damaged);
    Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
    if (!input.ok()) {
      ++failures;
      continue;
    }
    TextVcfRecord record;
    GtDecodeBuffers gt;
    DsDecodeBuffers ds;
    HaplotypeDenseDecodeBuffers haplotypes;
    const std::vector<std::uint64_t>& selected = input->selection.indices;
    while (true) {
      Result<bool> more = read_text_vcf_record(path, input->reader, record);
      if (!more.ok() || !*more) break;
      // A record whose variant fields do not parse ends the round. Decoder results are discarded
      // because only the absence of crashes and stray reads matters.
      if (!text_variant_view_from_text_record(path, record).ok()) break;
      (void)text_record_has_phased_genotype(record);
      (void)decode_gt_record(path, record, selected, GtDecodeMode::stats, gt);
      (void)decode_ds_record(path, record, selected, ds);
      (void)decode_phased_gt_dense_record(path, record, selected, GtDecodeMode::stats, haplotypes);
    }
    (void)read_source_metadata(vcf_source(path));
  }
  // At least one round must open, so that the decoders above are actually exercised.
  EXPECT_LT(failures, 400u);
}

TEST(DamagedInput, DamagedCompressedStreamsFailCleanly) {
  ScratchDir dir;
  write_file(dir.file("p.vcf"), fixture_vcf());
  ASSERT_TRUE(run("bgzip -c " + quote(dir.file("p.vcf")) + " > " + quote(dir.file("b.vcf.gz")) +
                  " && gzip -c " + quote(dir.file("p.vcf")) + " > " + quote(dir.file("g.vcf.gz"))));
  std::mt19937 random(5);
  for (const char* name : {"b.vcf.gz", "g.vcf.gz"}) {
    const std::string original = read_file(dir.file(name));
    const std::string path = dir.file(std::string("damaged.") + name);
    std::size_t errors = 0;
    for (int round = 0; round < 60; ++round) {
      std::string damaged = original;
      // XOR with a value from 1 to 255 always changes the chosen byte.
      damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
      write_file(path, damaged);
      Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
      if (!input.ok()) {
        ++errors;
        continue;
      }
      TextVcfRecord record;
      while (true) {
        Result<bool> more = read_text_vcf_record(path, input->reader, record);
        // A mid-stream failure counts once and ends the round, just like a failure to open.
        if (!more.ok()) ++errors;
        if (!more.ok() || !*more) break;
      }
    }
    // Checksums catch nearly every flipped byte.
    EXPECT_GT(errors, 30u) << name;
  }
}

}  // namespace
}  // namespace tamsu
