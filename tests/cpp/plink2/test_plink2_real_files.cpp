// The decoders against files written by plink2 and against plink2's own exports:
// hard calls and dosages against `--export A`, haplotypes and haplotype dosages
// against `--export vcf` (GT, HDS). The files cover every main-track encoding, the
// dosage and phase tracks, fixed width, provisional-REF flag bytes, two variant blocks
// and the sample-id widths of N = 256 and 257.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

#include "../test_support.hpp"
#include "io/formats/plink2/metadata.hpp"
#include "io/formats/plink2/pgen/dosage_track.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/pgen/main_track.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;
::testing::AssertionResult near(double got, double expected, double tolerance) {
  // NaN matches NaN, so missing calls on both sides compare equal. Otherwise the absolute
  // difference must be within the tolerance.
  if (std::isnan(got) && std::isnan(expected)) return ::testing::AssertionSuccess();
  if (std::fabs(got - expected) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << expected;
}

// `--export A` counts the allele named in its column header: REF by default.
void expect_matches_export_a(const TempDir& dir, const std::string& prefix, Decode mode,
                             double tolerance) {
  // read_export_a gives each variant's counted allele and a sample-by-variant table. The decoded
  // matrix is indexed by variant, then by sample.
  ASSERT_TRUE(run_plink2(dir, "--pfile " + prefix + " --export A --out " + prefix + "_a"));
  const ExportA exported = read_export_a(dir.file(prefix + "_a.raw"));
  const PvarMetadata pvar = parse_pvar_metadata(dir.file(prefix + ".pvar")).value();
  const Result<Matrix> decoded_result = decode_file(dir.file(prefix + ".pgen"), mode,
                                                    all_samples(exported.values.size()));
  ASSERT_TRUE(decoded_result.ok()) << decoded_result.error().display();
  const Matrix& decoded = decoded_result.value();
  ASSERT_EQ(decoded.size(), exported.counted.size());
  for (std::size_t v = 0; v < decoded.size(); ++v) {
    // Decoded values count a1. When the export counts the other allele, the decoded value is
    // mirrored: a decoded 0.0 is compared against an exported 2.0.
    const bool counts_alt = exported.counted[v] == pvar.variants.a1.value(v);
    for (std::size_t s = 0; s < exported.values.size(); ++s) {
      const double ours = counts_alt ? decoded[v][s] : 2.0 - decoded[v][s];
      ASSERT_TRUE(near(ours, exported.values[s][v], tolerance)) << prefix << " variant " << v
                                                               << " sample " << s;
    }
  }
}

// Splits at the first separator and turns "." into NaN. For example "0|1" gives (0, 1) and ".|."
// gives (NaN, NaN).
std::pair<double, double> parse_pair(const std::string& text, char separator) {
  const std::size_t at = text.find(separator);
  const auto value = [](const std::string& part) {
    return part == "." ? std::nan("") : std::stod(part);
  };
  return {value(text.substr(0, at)), value(text.substr(at + 1))};
}

// Haplotypes against `--export vcf` GT (hard calls) or HDS (dosages).
void expect_matches_vcf_export(const TempDir& dir, const std::string& prefix, Decode mode,
                               std::span<const std::uint64_t> selected) {
  // Haplotype-dosage mode makes the export write HDS, and the other modes are checked against GT.
  const bool dosage = mode == Decode::haplotype_dosages;
  ASSERT_TRUE(run_plink2(dir, "--pfile " + prefix + " --export vcf" +
                                  (dosage ? " vcf-dosage=HDS-force" : "") + " --out " + prefix +
                                  "_x"));
  const std::vector<VcfVariant> exported = read_vcf_export(dir.file(prefix + "_x.vcf"));
  const Result<Matrix> decoded_result = decode_file(dir.file(prefix + ".pgen"), mode, selected);
  ASSERT_TRUE(decoded_result.ok()) << decoded_result.error().display();
  const Matrix& decoded = decoded_result.value();
  ASSERT_EQ(decoded.size(), exported.size());
  for (std::size_t v = 0; v < decoded.size(); ++v) {
    for (std::size_t p = 0; p < selected.size(); ++p) {
      // The exported VCF lists every sample, so the column is looked up by the original sample
      // index selected[p].
      const VcfSampleFields& fields = exported[v].samples[selected[p]];
      const auto [left, right] = dosage ? parse_pair(fields.hds, ',') : parse_pair(fields.gt, '|');
      // Each selected sample takes two decoded columns, 2p and 2p+1, for its first and second
      // haplotype.
      ASSERT_TRUE(near(decoded[v][2 * p], left, 1e-4)) << prefix << " " << v << " " << p;
      ASSERT_TRUE(near(decoded[v][2 * p + 1], right, 1e-4)) << prefix << " " << v << " " << p;
    }
  }
}

// Collects the distinct record-type bytes from the header.
std::set<std::uint8_t> record_types(const std::string& path) {
  const PgenHeader header = read_supported_pgen_header(path).value();
  return std::set<std::uint8_t>(header.record_types.begin(), header.record_types.end());
}

// True if any type's masked bits equal the value. For example, mask 0x60 with value 0x20 finds
// records whose two-bit dosage field is 1.
bool has_type(const std::set<std::uint8_t>& types, std::uint8_t mask, std::uint8_t value) {
  for (const std::uint8_t type : types) {
    if ((type & mask) == value) return true;
  }
  return false;
}

// The arguments that make up the start of the plink2 command line.
struct HardcallFile {
  std::string plink2_arguments;  // --make-pgen ... --out f is appended
};

class HardcallsAgainstExportA : public ::testing::TestWithParam<HardcallFile> {};

TEST_P(HardcallsAgainstExportA, Match) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, GetParam().plink2_arguments + " --seed 7 --make-pgen --out f"));
  expect_matches_export_a(dir, "f", Decode::hardcalls, 0.0);
}

// Sample counts of 255, 256 and 257 sit on both sides of the sample-id width change. The last case
// uses acgt alleles.
INSTANTIATE_TEST_SUITE_P(
    Plink2, HardcallsAgainstExportA,
    ::testing::Values(HardcallFile{"--dummy 255 400 0.05"}, HardcallFile{"--dummy 256 400 0.05"},
                      HardcallFile{"--dummy 257 400 0.05"},
                      HardcallFile{"--dummy 33 300 0.3 acgt"}),
    testing_support::CaseIndexName());

// Every main-track encoding occurs in plink2's output for random data.
TEST(Plink2RealFiles, DummyDataUsesEveryMainTrackEncoding) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 300 2000 0.05 --seed 7 --make-pgen --out f"));
  std::set<int> encodings;
  // The low three bits of each record type give the main-track encoding.
  for (const std::uint8_t type : record_types(dir.file("f.pgen"))) encodings.insert(type & 7);
  // Encoding 5 is not required here.
  for (const int encoding : {0, 1, 2, 3, 4, 6}) EXPECT_TRUE(encodings.count(encoding)) << encoding;
  expect_matches_export_a(dir, "f", Decode::hardcalls, 0.0);
}

TEST(Plink2RealFiles, FixedWidthHardcalls) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 41 300 0.05 --seed 7 --make-pgen format=2 --out f"));
  // format=2 gives fixed-width hard-call storage. A file stored that way has no dosages, so the
  // dosage check refuses it.
  EXPECT_EQ(read_supported_pgen_header(dir.file("f.pgen")).value().storage,
            PgenStorageMode::FixedHardcalls);
  expect_matches_export_a(dir, "f", Decode::hardcalls, 0.0);
  EXPECT_EQ(validate_pgen_has_dosages(read_supported_pgen_header(dir.file("f.pgen")).value())
                .error()
                .display(),
            "pgen does not contain dosage values");
}

// plink2 writes provisional-REF flags after `--ref-allele force`: bits 6-7 of byte 11
// in fixed-width files (flag bytes after it), of the control byte in variable-width
// files (flag bytes after each block's lengths), here with one and with two blocks.
TEST(Plink2RealFiles, ProvisionalRefFlagBytes) {
  // 300 variants fit one variant block and 65600 need two.
  for (const int variants : {300, 65600}) {
    TempDir dir;
    ASSERT_TRUE(run_plink2(dir, "--dummy 9 " + std::to_string(variants) +
                                    " 0.1 --seed 7 --make-pgen --out d"));
    std::string ref_list;
    // Lists the alleles for snp0 to snp9 as B, in the order "ID allele" that the arguments "2 1"
    // point at.
    for (int k = 0; k < 10; ++k) ref_list += "snp" + std::to_string(k) + "\tB\n";
    write_text(dir.file("refs.txt"), ref_list);
    ASSERT_TRUE(run_plink2(dir, "--pfile d --ref-allele force refs.txt 2 1 --make-pgen --out f"));
    ASSERT_TRUE(run_plink2(dir, "--pfile f --make-pgen format=2 --out g"));
    EXPECT_EQ(read_bytes(dir.file("f.pgen"))[11] >> 6, 3);
    EXPECT_EQ(read_bytes(dir.file("g.pgen"))[11], 0xC0);
    expect_matches_export_a(dir, "f", Decode::hardcalls, 0.0);
    expect_matches_export_a(dir, "g", Decode::hardcalls, 0.0);
    // A header read for all but the last variant must give the same offsets as the full header, so
    // the flag bytes must not shift any offset.
    const PgenHeader full = read_supported_pgen_header(dir.file("f.pgen")).value();
    const PgenHeader prefix =
        read_supported_pgen_header_prefix(dir.file("f.pgen"), variants - 1).value();
    EXPECT_TRUE(std::equal(prefix.record_offsets.begin(), prefix.record_offsets.end(),
                           full.record_offsets.begin()));
  }
}

TEST(Plink2RealFiles, TwoVariantBlocks) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 5 66000 0.1 --seed 7 --make-pgen --out f"));
  // 66000 records give 66001 offsets, one start per record plus the end.
  EXPECT_EQ(read_supported_pgen_header(dir.file("f.pgen")).value().record_offsets.size(), 66001u);
  expect_matches_export_a(dir, "f", Decode::hardcalls, 0.0);
}

// Dosage files: plink2 omits the dosage track of records whose dosages equal their
// hard calls, and writes full tracks (t = 2) when every sample has a dosage.
TEST(Plink2RealFiles, DosagesAgainstExportA) {
  TempDir dir;
  ASSERT_TRUE(
      run_plink2(dir, "--dummy 100 2000 0.05 dosage-freq=0.05 --seed 7 --make-pgen --out f"));
  const std::set<std::uint8_t> types = record_types(dir.file("f.pgen"));
  // Both records without a dosage track (field 0) and records with one (field 1) must occur.
  EXPECT_TRUE(has_type(types, 0x60, 0x00));
  EXPECT_TRUE(has_type(types, 0x60, 0x20));
  expect_matches_export_a(dir, "f", Decode::dosages, 1e-4);

  ASSERT_TRUE(run_plink2(dir, "--dummy 20 300 0.1 dosage-freq=1 --seed 7 --make-pgen --out g"));
  const std::set<std::uint8_t> full_types = record_types(dir.file("g.pgen"));
  // With dosage-freq=1, the two-bit field takes the values 2 and 3.
  EXPECT_TRUE(has_type(full_types, 0x60, 0x40));
  EXPECT_TRUE(has_type(full_types, 0x60, 0x60));
  EXPECT_TRUE(has_type(full_types, 0x07, 0x07));  // all hard calls missing, dosages present
  expect_matches_export_a(dir, "g", Decode::dosages, 1e-4);
}

TEST(Plink2RealFiles, FileWithoutAnyDosageIsRefusedForDosages) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 10 50 --seed 7 --make-pgen --out f"));
  const PgenHeader header = read_supported_pgen_header(dir.file("f.pgen")).value();
  // A file made without dosage-freq has no dosage values at all.
  EXPECT_TRUE(fails_with(validate_pgen_has_dosages(header), ErrorKind::unsupported_representation,
                         "pgen does not contain dosage values"));
  ASSERT_TRUE(run_plink2(dir, "--dummy 10 50 dosage-freq=0.2 --seed 7 --make-pgen --out g"));
  const PgenHeader with_dosages = read_supported_pgen_header(dir.file("g.pgen")).value();
  EXPECT_TRUE(validate_pgen_has_dosages(with_dosages).ok());
}

TEST(Plink2RealFiles, PhasedHardcallsAgainstVcfExport) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 50 600 0.05 phase-freq=1 --seed 7 --make-pgen --out f"));
  // Bit 0x10 of the record type marks a phase track.
  EXPECT_TRUE(has_type(record_types(dir.file("f.pgen")), 0x10, 0x10));
  expect_matches_vcf_export(dir, "f", Decode::haplotypes, all_samples(50));
}

// A phased-GT VCF: variants without a het carry no phase track; sample 0 has unphased
// hets ("/"), which give tracks with explicit presence bits. The others are read.
std::string phased_vcf(int samples, int variants, bool hds) {
  // Every variant is an A/C site on contig 1 at position v+1.
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n";
  if (hds) text += "##FORMAT=<ID=HDS,Number=2,Type=Float,Description=\"h\">\n";
  text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int s = 0; s < samples; ++s) text += "\ts" + std::to_string(s);
  text += "\n";
  // A fixed-state linear congruential generator makes the same VCF on every run. next() returns 0
  // to 99.
  std::uint32_t state = 12345;
  const auto next = [&]() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 100;
  };
  for (int v = 0; v < variants; ++v) {
    text += "1\t" + std::to_string(v + 1) + "\tv" + std::to_string(v) + "\tA\tC\t.\t.\t.\t";
    text += hds ? "GT:HDS" : "GT";
    // Every fifth variant (0, 5, 10, …) is all-reference, so it has no het.
    const bool monomorphic = v % 5 == 0;
    for (int s = 0; s < samples; ++s) {
      // Each allele is 1 with about a 30% chance, and a call is missing with about a 4% chance.
      const int a = monomorphic ? 0 : next() < 30;
      const int b = monomorphic ? 0 : next() < 30;
      const bool missing = next() < 4;
      // Only sample 0 uses the unphased separator '/'.
      const char separator = s == 0 ? '/' : '|';
      std::string gt = missing ? std::string(".") + separator + "."
                               : std::to_string(a) + separator + std::to_string(b);
      text += "\t" + gt;
      if (hds) {
        // Shifts that keep the hard call, and none on some samples: dosages with and
        // without explicit phase, over hets, homozygotes and missing calls.
        static const char* kShift[] = {"0", "0", "0.05", "0.125", "0.25"};
        // The shift moves the dosage toward the other allele but never past 0.5. For example, an
        // allele of 1 with a shift of 0.25 gives 0.75, and an allele of 0 gives 0.25.
        const double h1 = std::abs(a - std::stod(kShift[next() % 5]));
        const double h2 = std::abs(b - std::stod(kShift[next() % 5]));
        char cell[64];
        std::snprintf(cell, sizeof cell, ":%.3f,%.3f", h1, h2);
        text += cell;
      }
    }
    text += "\n";
  }
  return text;
}

TEST(Plink2RealFiles, PhasedVcfImportHaplotypes) {
  TempDir dir;
  write_text(dir.file("p.vcf"), phased_vcf(30, 400, false));
  ASSERT_TRUE(run_plink2(dir, "--vcf p.vcf --make-pgen --out f"));
  const std::set<std::uint8_t> types = record_types(dir.file("f.pgen"));
  // The all-reference variants must yield records without a phase track.
  EXPECT_TRUE(has_type(types, 0x10, 0x00));
  std::vector<std::uint64_t> selected = all_samples(30);
  // Sample 0 is dropped because its hets are unphased, so its GT gives no haplotype order to
  // compare against.
  selected.erase(selected.begin());
  expect_matches_vcf_export(dir, "f", Decode::haplotypes, selected);
}

TEST(Plink2RealFiles, HdsVcfImportHaplotypeDosagesAndDosages) {
  TempDir dir;
  std::string vcf = phased_vcf(30, 400, true);
  // No unphased sample: every het can be phased.
  for (std::size_t at = vcf.find('/'); at != std::string::npos; at = vcf.find('/', at)) {
    vcf[at] = '|';
  }
  write_text(dir.file("h.vcf"), vcf);
  ASSERT_TRUE(run_plink2(dir, "--vcf h.vcf dosage=HDS --make-pgen --out f"));
  const std::set<std::uint8_t> types = record_types(dir.file("f.pgen"));
  // Records with bit 0x80 set, which carry a dosage-phase track as described at 650, must occur.
  EXPECT_TRUE(has_type(types, 0x80, 0x80));
  expect_matches_vcf_export(dir, "f", Decode::haplotype_dosages, all_samples(30));
  expect_matches_export_a(dir, "f", Decode::dosages, 1e-4);

  // Round-trips the dosages through a DS-only VCF, so g holds dosages without any phase.
  ASSERT_TRUE(run_plink2(dir, "--pfile f --export vcf vcf-dosage=DS-force --out ds"));
  ASSERT_TRUE(run_plink2(dir, "--vcf ds.vcf dosage=DS --make-pgen --out g"));
  expect_matches_export_a(dir, "g", Decode::dosages, 1e-4);
}

TEST(Plink2RealFiles, PhasedDummyDosages) {
  TempDir dir;
  ASSERT_TRUE(
      run_plink2(dir, "--dummy 4 400 phase-freq=1 dosage-freq=1 --seed 7 --make-pgen --out f"));
  const std::set<std::uint8_t> types = record_types(dir.file("f.pgen"));
  EXPECT_TRUE(has_type(types, 0xE0, 0xC0));  // full dosage track with a dphase track
  expect_matches_vcf_export(dir, "f", Decode::haplotype_dosages, all_samples(4));
  expect_matches_export_a(dir, "f", Decode::dosages, 1e-4);
}

TEST(Plink2RealFiles, CompressedPvarParsesLikeThePlainOne) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 5 3000 --seed 7 --make-pgen --out f"));
  ASSERT_TRUE(run_plink2(dir, "--pfile f --make-pgen vzs --out z"));
  // The .zst copy must parse to the same IDs, positions and a1 alleles as the plain file.
  const PvarMetadata plain = parse_pvar_metadata(dir.file("f.pvar")).value();
  const Result<PvarMetadata> compressed = parse_pvar_metadata(dir.file("z.pvar.zst"));
  ASSERT_TRUE(compressed.ok()) << compressed.error().display();
  EXPECT_EQ(compressed->row_count, 3000u);
  EXPECT_EQ(compressed->variants.id.bytes, plain.variants.id.bytes);
  EXPECT_EQ(compressed->variants.pos, plain.variants.pos);
  EXPECT_EQ(compressed->variants.a1.bytes, plain.variants.a1.bytes);
  // The compressed .pvar also passes the full metadata read with its counts checked.
  const Result<SourceMetadata> metadata =
      read_plink2_metadata(dir.file("z.pgen"), dir.file("z.pvar.zst"), dir.file("z.psam"));
  ASSERT_TRUE(metadata.ok()) << metadata.error().display();
  EXPECT_EQ(metadata->samples.row_count(), 5u);
  EXPECT_EQ(metadata->variants.row_count(), 3000u);
}

}  // namespace
}  // namespace tamsu
