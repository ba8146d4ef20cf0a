// The BGEN block session: block widths and running counters, windows and pending skips,
// the two dosage output modes, haplotype rows, and the order in which batched errors
// surface.
#include <cmath>
#include <limits>

#include "io/formats/bgen/session.hpp"
#include "bgen_test_support.hpp"
#include "io/dispatch/block_reader.hpp"
#include "io/dispatch/whole_read.hpp"
#include "../test_support.hpp"
#include "core/filter/ir.hpp"

namespace tamsu::bgen::testing {
namespace {

using filter::Json;
using filter::VariantFilter;

// Returns the compiled filter or throws runtime_error with the error's display text, so a filter
// that fails to compile stops the test where it is built instead of passing on a failed result.
VariantFilter compile(const Json& json) {
  auto compiled = VariantFilter::from_json_value(json);
  if (!compiled.ok()) throw std::runtime_error(compiled.error().display());
  return std::move(compiled).value();
}
// Builds the leaf node that the tests nest under "and" and "not": an "op" of "predicate" with the
// predicate's name and its params object.
Json predicate(const char* name, Json params) {
  return {{"op", "predicate"}, {"name", name}, {"params", std::move(params)}};
}

// The first TestSample field marks the sample missing. missing() sets it and leaves both stored
// values at zero.
TestSample called(std::uint32_t x0, std::uint32_t x1) { return TestSample{false, x0, x1}; }
TestSample missing() { return TestSample{true, 0, 0}; }

// Variant i of a 3-sample file: the three samples' dosages are i/10, 1 and 2 - i/10
// in 16-bit phased form (exact to 1e-4), ids v0, v1, ...
TestVariant phased_variant(std::uint32_t i) {
  TestVariant v;
  v.varid = "v" + std::to_string(i);
  v.rsid = "";
  v.pos = 100 + i;
  // x stores 1 - hap scaled to 16 bits, so the value read back for the haplotype is about hap. For
  // i = 3, d = 0.3, and each haplotype of sample 0 is x(0.15) = round(0.85 * 65535) = 55705, which
  // gives a dosage of 0.15 + 0.15 = 0.3.
  const auto x = [](double hap) { return static_cast<std::uint32_t>(std::lround((1 - hap) * 65535)); };
  const double d = i / 10.0;
  v.block.phased = true;
  v.block.bits = 16;
  // Sample 1 gets x(1) = 0 and x(0) = 65535, so its haplotypes are 1 and 0 and its dosage is 1.
  // Sample 2's haplotypes are each 1 - d/2, so its dosage is 2 - d.
  v.block.samples = {called(x(d / 2), x(d / 2)), called(x(1), x(0)), called(x(1 - d / 2), x(1 - d / 2))};
  return v;
}

// Blocks of every kind the decoder distinguishes, with missing samples.
std::vector<TestVariant> mixed_variants() {
  std::vector<TestVariant> out;
  const auto add = [&](std::vector<TestSample> samples, bool phased, unsigned bits,
                       bool store_missing = true) {
    TestVariant v;
    v.varid = "m" + std::to_string(out.size());
    v.rsid = "";
    v.pos = 10 + static_cast<std::uint32_t>(out.size());
    v.block.samples = std::move(samples);
    v.block.phased = phased;
    v.block.bits = bits;
    v.block.store_missing = store_missing;
    out.push_back(v);
  };
  // Makes 3 * 7 = 21 complete unphased 8-bit blocks in a row. The first values go 255, 225, ...
  // 75, so none of them underflows.
  for (int k = 0; k < 3; ++k) {  // more than a batch of fast blocks in a row
    for (std::uint32_t j = 0; j < 7; ++j) add({called(255 - 30 * j, 0), called(0, 20 * j), called(j, j)}, false, 8);
  }
  add({called(10, 20), missing(), called(0, 255)}, false, 8);
  add({called(10, 20), missing(), called(0, 255)}, false, 8, false);
  add({called(0, 65535), called(1000, 2000), called(65535, 0)}, true, 16);
  add({called(0, 1), missing(), called(7, 0)}, false, 3);
  add({called(0, 4095), called(12, 3000), missing()}, true, 12);
  add({called(1u << 31, 0), called(0, 0), called(0, 0xFFFFFFFFu)}, false, 32);
  return out;
}

// The temporary directory is declared before path and encoded, so it exists before the file is
// written into it. It is removed when the SessionFile goes away, which means callers must finish
// reading before then.
struct SessionFile {
  TempDir dir;
  std::string path;
  EncodedFile encoded;

  explicit SessionFile(std::vector<TestVariant> variants, std::uint32_t compression = 1) {
    TestFile file;
    file.compression = compression;
    file.variants = std::move(variants);
    encoded = encode_file(file);
    path = dir.file("s.bgen");
    write_bytes(path, encoded.bytes);
  }
  // Each read opens the file again from this path. The second member is left empty.
  SourceMembers members() const { return BgenMembers{path, std::nullopt}; }
};

// Missing samples come out as NaN rather than raising an error. This is why expect_same_values and
// the stream comparison treat a pair of NaNs as equal.
BlockReadOptions dosage_options() {
  BlockReadOptions options;
  options.kind = ReadKind::dense_dosage;
  options.missing = MissingDataPolicy::nan;
  return options;
}

// The values of a dense matrix as samples x variants, whatever its layout.
std::vector<std::vector<float>> by_sample(const DenseGenotypeMatrix& m) {
  // Rows are samples and columns are variants. For 3 samples and 2 variants in variant_major
  // layout, sample 1 at variant 1 is read from index 1 * 3 + 1 = 4.
  std::vector<std::vector<float>> out(m.n_samples, std::vector<float>(m.n_variants));
  for (std::uint64_t s = 0; s < m.n_samples; ++s) {
    for (std::uint64_t v = 0; v < m.n_variants; ++v) {
      const DenseValues& values = std::get<DenseValues>(m.values);
      out[s][v] = m.layout == DenseLayout::sample_major ? values[s * m.n_variants + v]
                                                         : values[v * m.n_samples + s];
    }
  }
  return out;
}

// The shapes are asserted first, so the element loop never indexes past the smaller matrix. NaN
// compares unequal to itself, so two NaNs count as a match explicitly.
void expect_same_values(const DenseGenotypeMatrix& a, const DenseGenotypeMatrix& b) {
  ASSERT_EQ(a.n_samples, b.n_samples);
  ASSERT_EQ(a.n_variants, b.n_variants);
  const auto va = by_sample(a);
  const auto vb = by_sample(b);
  for (std::size_t s = 0; s < va.size(); ++s) {
    for (std::size_t v = 0; v < va[s].size(); ++v) {
      const bool both_nan = std::isnan(va[s][v]) && std::isnan(vb[s][v]);
      EXPECT_TRUE(both_nan || va[s][v] == vb[s][v]) << s << "," << v << ": " << va[s][v] << " vs " << vb[s][v];
    }
  }
}

DenseGenotypeMatrix read_whole(const SessionFile& file, BlockReadOptions options) {
  auto read = read_dense_source(file.members(), std::move(options));
  if (!read.ok()) throw std::runtime_error(read.error().display());
  return std::move(read).value();
}

// Calls next_block until the result holds an empty optional, which marks the end. std::get throws
// if a block is not a dense matrix.
std::vector<DenseGenotypeMatrix> stream(const SessionFile& file, BlockReadOptions options,
                                        std::uint64_t block_size) {
  auto reader = BlockReader::open(file.members(), std::move(options), block_size);
  if (!reader.ok()) throw std::runtime_error(reader.error().display());
  std::vector<DenseGenotypeMatrix> blocks;
  while (true) {
    auto block = reader->next_block();
    if (!block.ok()) throw std::runtime_error(block.error().display());
    if (!*block) break;
    blocks.push_back(std::get<DenseGenotypeMatrix>(std::move(**block)));
  }
  return blocks;
}

TEST(BgenSession, BlocksOfTwoThenNothingWithRunningCounters) {
  std::vector<TestVariant> variants;
  for (std::uint32_t i = 0; i < 5; ++i) variants.push_back(phased_variant(i));
  const SessionFile file(variants);
  BlockReadOptions options = dosage_options();
  options.filter = compile(predicate("id_in", {{"values", {"v0", "v1", "v2", "v3", "v4"}}}));
  auto reader = BlockReader::open(file.members(), std::move(options), 2);
  ASSERT_TRUE(reader.ok());
  std::vector<std::uint64_t> widths, candidates;
  while (true) {
    auto block = reader->next_block();
    ASSERT_TRUE(block.ok());
    if (!*block) break;
    const auto& matrix = std::get<DenseGenotypeMatrix>(**block);
    widths.push_back(matrix.n_variants);
    candidates.push_back(matrix.diagnostics.candidate_variants);
    EXPECT_EQ(matrix.diagnostics.retained_variants, matrix.n_variants);
  }
  EXPECT_EQ(widths, (std::vector<std::uint64_t>{2, 2, 1}));
  // The candidate counts are running totals over the whole read, not per block: 2 after the first
  // block, 4 after the second, 5 after the third.
  EXPECT_EQ(candidates, (std::vector<std::uint64_t>{2, 4, 5}));
  // Once the reader is exhausted, further calls keep succeeding and keep returning no block.
  for (int k = 0; k < 2; ++k) {
    auto again = reader->next_block();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
}

TEST(BgenSession, WindowSkipsPassingVariantsOnly) {
  std::vector<TestVariant> variants;
  for (std::uint32_t i = 0; i < 8; ++i) variants.push_back(phased_variant(i));
  const SessionFile file(variants);
  BlockReadOptions options = dosage_options();
  // Skipping 3 and taking 2 gives v3 and v4. Sample 0's dosages there are 0.3 and 0.4, and 3 + 2 =
  // 5 variants are visited as candidates.
  options.window = VariantWindow{3, 2};
  const DenseGenotypeMatrix plain = read_whole(file, options);
  EXPECT_EQ(plain.n_variants, 2u);
  EXPECT_NEAR(std::get<DenseValues>(plain.values)[0], 0.3, 1e-4);
  EXPECT_NEAR(std::get<DenseValues>(plain.values)[1], 0.4, 1e-4);
  EXPECT_EQ(plain.diagnostics.candidate_variants, 5u);

  // Dropping v1 moves the window one variant on.
  options.filter = compile({{"op", "not"}, {"expr", predicate("id_in", {{"values", {"v1"}}})}});
  // With v1 filtered out, the three skipped passing variants are v0, v2 and v3, and v4 and v5 are
  // taken. Visited candidates are v0 to v5, 6 in all, with v1 counted as dropped on metadata.
  const DenseGenotypeMatrix filtered = read_whole(file, options);
  EXPECT_NEAR(std::get<DenseValues>(filtered.values)[0], 0.4, 1e-4);
  EXPECT_NEAR(std::get<DenseValues>(filtered.values)[1], 0.5, 1e-4);
  EXPECT_EQ(filtered.diagnostics.candidate_variants, 6u);
  EXPECT_EQ(filtered.diagnostics.dropped_metadata_variants, 1u);

  // A count of zero reads no variants and visits none, yet the sample dimension keeps all 3
  // samples.
  options.window = VariantWindow{3, 0};
  const DenseGenotypeMatrix empty = read_whole(file, options);
  EXPECT_EQ(empty.n_variants, 0u);
  EXPECT_EQ(empty.n_samples, 3u);
  EXPECT_EQ(empty.diagnostics.candidate_variants, 0u);
}

TEST(BgenSession, ConstantFalseFilterVisitsNothing) {
  const SessionFile file({phased_variant(0), phased_variant(1)});
  BlockReadOptions options = dosage_options();
  options.return_variants = true;
  // No variant can be on chromosome 1 and 2 at once. The read visits no candidates, but it still
  // returns an empty variant table when one is requested.
  options.filter = compile({{"op", "and"},
                            {"left", predicate("chrom", {{"value", "1"}})},
                            {"right", predicate("chrom", {{"value", "2"}})}});
  const DenseGenotypeMatrix empty = read_whole(file, options);
  EXPECT_EQ(empty.n_variants, 0u);
  EXPECT_EQ(empty.diagnostics.candidate_variants, 0u);
  ASSERT_TRUE(empty.variants.has_value());
  EXPECT_EQ(empty.variants->row_count(), 0u);
}

// Blocks as large as a whole read asks must not be reserved up front: a window of
// 2^60 variants, or a stream block of 2^62, holds what the file has.
TEST(BgenSession, HugeBlocksHoldWhatTheFileHas) {
  const SessionFile file(mixed_variants());
  const DenseGenotypeMatrix reference = read_whole(file, dosage_options());
  EXPECT_EQ(reference.n_variants, mixed_variants().size());
  for (const bool with_filter : {false, true}) {
    SCOPED_TRACE(with_filter);
    BlockReadOptions options = dosage_options();
    options.return_variants = true;
    if (with_filter) options.filter = compile(predicate("chrom", {{"value", "1"}}));
    BlockReadOptions windowed = options;
    // Starting at 0 with a count of 2^60 covers all 27 mixed variants. The result must match the
    // unwindowed reference both with and without a filter.
    windowed.window = VariantWindow{0, std::uint64_t{1} << 60};
    expect_same_values(read_whole(file, windowed), reference);
    const std::vector<DenseGenotypeMatrix> blocks = stream(file, options, std::uint64_t{1} << 62);
    ASSERT_EQ(blocks.size(), 1u);
    expect_same_values(blocks[0], reference);
    EXPECT_EQ(blocks[0].variants->row_count(), reference.n_variants);
  }
}

// The batched final-buffer path (no filter), the collected path (filter, metadata) and
// streams of small blocks give the same values for every kind of block.
TEST(BgenSession, EveryOutputPathGivesTheSameValues) {
  // Compression modes 0, 1 and 2 are each written and read through every path. All of them are
  // compared with the batched read of the same file.
  for (const std::uint32_t compression : {0u, 1u, 2u}) {
    SCOPED_TRACE(compression);
    const SessionFile file(mixed_variants(), compression);
    const DenseGenotypeMatrix batched = read_whole(file, dosage_options());
    BlockReadOptions collected = dosage_options();
    collected.filter = compile(predicate("chrom", {{"value", "1"}}));
    expect_same_values(read_whole(file, collected), batched);
    BlockReadOptions with_metadata = dosage_options();
    with_metadata.return_variants = true;
    with_metadata.return_samples = true;
    expect_same_values(read_whole(file, with_metadata), batched);
    // A genotype filter that keeps everything decides on decoded values, then writes them.
    BlockReadOptions genotype = dosage_options();
    // A maximum missing rate of 1.0 keeps every variant, so the result must equal the batched read
    // with zero genotype drops.
    genotype.filter = compile(predicate("missing_rate", {{"max", 1.0}}));
    const DenseGenotypeMatrix decided = read_whole(file, genotype);
    expect_same_values(decided, batched);
    EXPECT_EQ(decided.diagnostics.dropped_genotype_variants, 0u);
    // Block sizes 1, 5, 16 and 17 split the 27 variants differently; 17 leaves a last block of 10.
    // column is the offset of each block in the whole read, and the block widths must add up to
    // 27.
    for (const std::uint64_t size : {1u, 5u, 16u, 17u}) {
      std::uint64_t column = 0;
      for (const DenseGenotypeMatrix& block : stream(file, dosage_options(), size)) {
        const auto values = by_sample(block);
        const auto whole = by_sample(batched);
        for (std::size_t s = 0; s < values.size(); ++s) {
          for (std::size_t v = 0; v < values[s].size(); ++v) {
            const float expected = whole[s][column + v];
            EXPECT_TRUE(values[s][v] == expected || (std::isnan(expected) && std::isnan(values[s][v])));
          }
        }
        column += block.n_variants;
      }
      EXPECT_EQ(column, batched.n_variants);
    }
  }
}

// Complete 8-bit and 16-bit blocks decide count filters on counts gathered while
// decoding; blocks with a missing sample on the decoded values.
TEST(BgenSession, GenotypeFiltersDecideOnEveryBlockKind) {
  // Per variant, three samples' dosages, and a fourth sample called 0 or missing.
  // mac >= 2 keeps minor totals of 2 or more: with four called samples the last three
  // rows, with three the third and the fifth.
  const std::vector<std::vector<int>> dosages{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {2, 2, 2}, {1, 1, 2}};
  // The 20 variants come in four groups of five: unphased complete (x0 to x4), unphased with a
  // missing sample (x5 to x9), phased complete (x10 to x14) and phased with a missing sample (x15
  // to x19).
  std::vector<TestVariant> variants;
  for (const bool phased : {false, true}) {
    for (const bool with_missing : {false, true}) {
      for (const auto& row : dosages) {
        TestVariant v;
        v.varid = "x" + std::to_string(variants.size());
        v.rsid = "";
        v.block.phased = phased;
        v.block.bits = phased ? 16 : 8;
        for (const int d : row) {
          // Phased: the first haplotype is 1 when d >= 1 and the second is 1 when d == 2, because
          // a stored 0 reads back as 1. Unphased: d = 0 puts the full weight (255) in the first
          // value and d = 1 in the second.
          v.block.samples.push_back(phased ? called(d >= 1 ? 0 : 65535, d == 2 ? 0 : 65535)
                                           : called(d == 0 ? 255 : 0, d == 1 ? 255 : 0));
        }
        if (with_missing) v.block.samples.push_back(missing());
        else v.block.samples.push_back(called(phased ? 65535 : 255, phased ? 65535 : 0));
        variants.push_back(v);
      }
    }
  }
  TestFile file;
  file.samples = {"a", "b", "c", "d"};
  file.variants = variants;
  TempDir dir;
  write_bytes(dir.file("f.bgen"), encode_file(file).bytes);
  BlockReadOptions options = dosage_options();
  options.return_variants = true;
  options.filter = compile(predicate("mac", {{"min", 2}}));
  auto read = read_dense_source(BgenMembers{dir.file("f.bgen"), std::nullopt}, options);
  ASSERT_TRUE(read.ok()) << read.error().display();
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < read->variants->id.row_count(); ++i) {
    kept.emplace_back(read->variants->id.value(i));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"x2", "x3", "x4", "x7", "x9", "x12", "x13", "x14",
                                            "x17", "x19"}));
  // 20 variants minus the 10 kept leaves 10 dropped on genotype values.
  EXPECT_EQ(read->diagnostics.dropped_genotype_variants, 10u);
}

// Batched blocks are checked when their batch is written, but a failure still reports
// the first failing variant in file order.
TEST(BgenSession, BatchedErrorsReportTheFirstFailingVariant) {
  std::vector<TestVariant> variants;
  for (std::uint32_t i = 0; i < 40; ++i) variants.push_back(phased_variant(i % 10));
  std::vector<TestVariant> malformed_then_missing = variants;
  // Variant 18 gets a block whose values produce an invalid dosage. Variant 20, after it, has a
  // missing sample, so with the raise policy both would fail.
  malformed_then_missing[18].block = TestBlock{{called(200, 100), called(0, 0), called(0, 0)}};
  malformed_then_missing[20].block.samples[1] = missing();
  std::vector<TestVariant> missing_then_truncated = variants;
  missing_then_truncated[3].block.samples[0] = missing();
  // Variant 3's missing sample comes before variant 5's replaced payload. The missing-data error
  // must therefore win over whatever variant 5 would report.
  missing_then_truncated[5].raw_payload = Bytes{1, 0, 0, 0};

  BlockReadOptions raise = dosage_options();
  raise.missing = MissingDataPolicy::raise;
  auto first = read_dense_source(SessionFile(malformed_then_missing).members(), raise);
  ASSERT_FALSE(first.ok());
  // The malformed block at 18 precedes the missing sample at 20 in file order, so the error is
  // invalid_source and not missing_data.
  EXPECT_EQ(first.error().kind(), ErrorKind::invalid_source);
  EXPECT_TRUE(first.error().display().ends_with(
      ": bgen malformed probability values produce invalid a1 dosage"))
      << first.error().display();
  auto second = read_dense_source(SessionFile(missing_then_truncated).members(), raise);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::missing_data);
}

// No sample rows (an empty keep list, or a file without samples) still gives one column
// per variant, through both output paths.
TEST(BgenSession, ZeroRowsKeepEveryColumn) {
  std::vector<TestVariant> variants;
  for (std::uint32_t i = 0; i < 20; ++i) variants.push_back(phased_variant(i % 10));
  const SessionFile file(variants);
  for (const bool with_filter : {false, true}) {
    BlockReadOptions options = dosage_options();
    // An empty keep list selects no samples, but it still counts as a list that was given.
    options.samples = std::vector<std::string>{};
    if (with_filter) options.filter = compile(predicate("chrom", {{"value", "1"}}));
    const DenseGenotypeMatrix read = read_whole(file, options);
    EXPECT_EQ(read.n_samples, 0u);
    EXPECT_EQ(read.n_variants, 20u);
  }
  TestFile empty;
  empty.samples = {};
  // Default-built variants with no sample values, in a file that declares no samples.
  for (std::uint32_t i = 0; i < 20; ++i) {
    TestVariant v;
    v.block.samples = {};
    empty.variants.push_back(v);
  }
  TempDir dir;
  write_bytes(dir.file("e.bgen"), encode_file(empty).bytes);
  auto read = read_dense_source(BgenMembers{dir.file("e.bgen"), std::nullopt}, dosage_options());
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->n_variants, 20u);
}

TEST(BgenSession, HaplotypeRowsPairEachSample) {
  TestFile file;
  file.samples = {"a", "b", "c", "d"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    TestVariant v;
    v.block.phased = true;
    v.block.bits = 8;
    // On 8 bits a stored x reads back as 1 - x/255. Sample b (255, 0) gives 0 and 1, c gives 1 -
    // 85/255 and 1 - 170/255, and d's (i, 0) gives 1 and 1 at variant 0.
    v.block.samples = {called(0, 255), called(255, 0), called(85, 170), called(i, 0)};
    file.variants.push_back(v);
  }
  TempDir dir;
  const std::string path = dir.file("h.bgen");
  write_bytes(path, encode_file(file).bytes);
  BlockReadOptions options = dosage_options();
  options.kind = ReadKind::dense_haplotype_dosage;
  options.return_samples = true;
  // The rows follow file order b, c, d and not the keep list's order. That is why values 0 to 4
  // are b's, c's, then d's first haplotype, and why the source indices are 1, 1, 2, 2, 3, 3.
  options.samples = std::vector<std::string>{"d", "b", "c"};
  auto read = read_dense_source(BgenMembers{path, std::nullopt}, options);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->layout, DenseLayout::variant_major);
  // Three kept samples with two haplotype rows each.
  ASSERT_EQ(read->n_samples, 6u);
  // b, c, d: haplotype values of a1 are 1 - x/255.
  EXPECT_FLOAT_EQ(std::get<DenseValues>(read->values)[0], 0.0f);
  EXPECT_FLOAT_EQ(std::get<DenseValues>(read->values)[1], 1.0f);
  EXPECT_NEAR(std::get<DenseValues>(read->values)[2], 1 - 85 / 255.0, 1e-6);
  EXPECT_NEAR(std::get<DenseValues>(read->values)[3], 1 - 170 / 255.0, 1e-6);
  EXPECT_FLOAT_EQ(std::get<DenseValues>(read->values)[4], 1.0f);
  const SampleMetadataBuffers& samples = *read->samples;
  ASSERT_EQ(samples.iid.row_count(), 6u);
  ASSERT_TRUE(samples.haplotype_index && samples.source_sample_index);
  const OptionalIndexColumn haplotypes{0, 1, 0, 1, 0, 1};
  const OptionalIndexColumn sources{1, 1, 2, 2, 3, 3};
  EXPECT_EQ(*samples.haplotype_index, haplotypes);
  EXPECT_EQ(*samples.source_sample_index, sources);
}

// An unphased block stops a haplotype read only when it is decoded.
TEST(BgenSession, UnphasedBlockFailsHaplotypesOnlyWhenDecoded) {
  std::vector<TestVariant> variants{phased_variant(0), phased_variant(1), phased_variant(2)};
  variants[1].block.phased = false;
  variants[1].block.bits = 8;
  variants[1].block.samples = {called(255, 0), called(0, 0), called(0, 255)};
  const SessionFile file(variants);
  BlockReadOptions options = dosage_options();
  options.kind = ReadKind::dense_haplotype_dosage;
  EXPECT_EQ(error_text(read_dense_source(file.members(), options)),
            "unsupported-representation error: unsupported bgen unphased probability block in "
            "retained haplotype dosage variant");
  BlockReadOptions dropped = options;
  dropped.filter = compile({{"op", "not"}, {"expr", predicate("id_in", {{"values", {"v1"}}})}});
  // When the unphased block is dropped by the metadata filter, it is never decoded, so the read
  // succeeds with v0 and v2.
  EXPECT_EQ(read_whole(file, dropped).n_variants, 2u);
  BlockReadOptions skipped = options;
  // Skipping 2 passes over v0 and v1 without decoding them, leaving only v2.
  skipped.window = VariantWindow{2, 5};
  EXPECT_EQ(read_whole(file, skipped).n_variants, 1u);
}

TEST(BgenSession, RefusesSparseAndHardcallsBeforeOpeningAnything) {
  BlockReadOptions sparse = dosage_options();
  sparse.kind = ReadKind::sparse_dosage;
  // The path does not exist, so getting these errors and not an open failure shows that the output
  // kind is checked before the file is touched.
  const BgenMembers absent{"/nonexistent.bgen", std::nullopt};
  EXPECT_EQ(error_text(BgenBlockSession::open(absent, sparse)),
            "unsupported-representation error: bgen block reads do not support sparse output");
  BlockReadOptions hardcall = dosage_options();
  hardcall.kind = ReadKind::dense_hardcall;
  EXPECT_EQ(error_text(BgenBlockSession::open(absent, hardcall)),
            "unsupported-representation error: bgen block reads support dosage values only");
}

}  // namespace
}  // namespace tamsu::bgen::testing
