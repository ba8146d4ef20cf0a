// BGEN files exported by plink2, decoded and compared with plink2's own reading of the
// same files (--export A include-alt and --export vcf vcf-dosage=HDS-force).
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "io/formats/bgen/decode/generic.hpp"
#include "bgen_test_support.hpp"

namespace tamsu::bgen::testing {
namespace {

constexpr double kTolerance = 1e-4;  // plink2 holds dosages in 1/16384 units

// Output is discarded. A nonzero exit status fails the test with the command text, but the ASSERT
// returns only from run, so the caller goes on to the next command.
void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

// std::getline drops a trailing empty field, so one is added back: "a,b," gives {"a","b",""} and
// "a,,b" gives {"a","","b"}. Empty text gives no fields.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

// "." is the VCF missing value and "NA" the .raw one, and both become NaN. std::stof parses only a
// numeric prefix, so "0.:0003" yields 0 here and is_number must catch it.
float parse_value(const std::string& text) {
  return text == "." || text == "NA" ? std::nanf("") : std::stof(text);
}

// True only when strtof consumes the whole text, so "0.:0003" is false and empty text is false.
// "." counts as a number so that a missing value is kept as NaN and not rebuilt from DS.
bool is_number(const std::string& text) {
  if (text == ".") return true;
  char* end = nullptr;
  std::strtof(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// plink2's reading of one file: per variant, ALT dosages and haplotype dosages (VCF),
// and the counted allele with its dosages (.raw), all per sample.
struct Oracle {
  std::vector<std::string> samples;
  std::vector<std::string> ids, refs, alts;
  std::vector<std::vector<float>> ds;
  std::vector<std::vector<std::pair<float, float>>> hds;
  std::vector<std::string> raw_counted;          // per variant
  std::vector<std::vector<float>> raw_dosages;   // per variant, per sample
};

// Sample names come from the "#CHROM" line after its nine fixed columns, and DS and HDS are found
// by their position in each line's FORMAT. In the .raw file the first six columns are fixed and
// each later column is one variant, while each row is one sample. This fills
// raw_dosages[variant][sample] column by column.
Oracle read_oracle(const std::string& vcf_path, const std::string& raw_path) {
  Oracle oracle;
  std::ifstream vcf(vcf_path);
  std::string line;
  while (std::getline(vcf, line)) {
    if (line.rfind("##", 0) == 0) continue;
    const std::vector<std::string> fields = split(line, '\t');
    if (line[0] == '#') {
      oracle.samples.assign(fields.begin() + 9, fields.end());
      continue;
    }
    oracle.ids.push_back(fields[2]);
    oracle.refs.push_back(fields[3]);
    oracle.alts.push_back(fields[4]);
    const std::vector<std::string> format = split(fields[8], ':');
    // If FORMAT lacks DS or HDS the index equals format.size(), and values.at throws for that
    // sample.
    const auto ds_at = std::find(format.begin(), format.end(), "DS") - format.begin();
    const auto hds_at = std::find(format.begin(), format.end(), "HDS") - format.begin();
    std::vector<float> ds;
    std::vector<std::pair<float, float>> hds;
    for (std::size_t s = 9; s < fields.size(); ++s) {
      const std::vector<std::string> values = split(fields[s], ':');
      ds.push_back(parse_value(values.at(ds_at)));
      // HDS is the last field, and a misprinted value may hold a colon.
      std::string hds_text = values.at(hds_at);
      // The pieces that split on ':' are rejoined, restoring the colon inside a misprinted HDS
      // value.
      for (std::size_t k = hds_at + 1; k < values.size(); ++k) hds_text += ":" + values[k];
      const std::vector<std::string> haps = split(hds_text, ',');
      // A missing sample may have a single ".". This plink2 misprints some haplotype
      // dosages near 1 (as "0.:0003"); such a value is the sample's DS minus the other.
      float h0 = parse_value(haps.at(0));
      float h1 = parse_value(haps.back());
      // Example: DS 1.9997 with HDS "0.:0003,1" gives h1 = 1 and h0 = 1.9997 - 1 = 0.9997. For a
      // single "." both ends are the same element, so both stay NaN.
      if (!is_number(haps.at(0))) h0 = ds.back() - h1;
      if (!is_number(haps.back())) h1 = ds.back() - h0;
      hds.emplace_back(h0, h1);
    }
    oracle.ds.push_back(std::move(ds));
    oracle.hds.push_back(std::move(hds));
  }
  std::ifstream raw(raw_path);
  std::getline(raw, line);
  const std::vector<std::string> header = split(line, '\t');
  for (std::size_t c = 6; c < header.size(); ++c) {
    // "ID_COUNTED(/OTHER)"
    const std::string& name = header[c];
    // Example: "v3_A(/G)" gives open 4 and underscore 2, so the counted allele is substr(3, 1) =
    // "A". rfind keeps any underscores inside the ID.
    const std::size_t open = name.rfind("(/");
    const std::size_t underscore = name.rfind('_', open);
    oracle.raw_counted.push_back(name.substr(underscore + 1, open - underscore - 1));
    oracle.raw_dosages.emplace_back();
  }
  while (std::getline(raw, line)) {
    const std::vector<std::string> fields = split(line, '\t');
    for (std::size_t c = 6; c < fields.size(); ++c) {
      // Column c of a row is variant c - 6, and rows arrive in sample order.
      oracle.raw_dosages[c - 6].push_back(parse_value(fields[c]));
    }
  }
  return oracle;
}

// One export of a dummy fileset: "d" has 37 samples; "t" has 12, where at 1 to 3 bits
// a variant with one missing sample packs to the same length with or without values
// for the missing sample (plink2 writes them).
struct Export {
  // name is the output prefix, args follow --export, and fileset picks the pfile prefix, "d" or
  // "t".
  std::string name;
  std::string args;
  bool ref_first;
  std::string fileset = "d";
};

// Covers BGEN 1.2 and 1.3 at several bit depths, ref-first, sample-v2, and the smaller "t" fileset
// at 1 to 3 bits.
const std::vector<Export> kExports = {
    {"z8", "bgen-1.2 bits=8", false},        {"s8", "bgen-1.3 bits=8", false},
    {"z16", "bgen-1.2 bits=16", false},      {"s16", "bgen-1.3 bits=16", false},
    {"z1", "bgen-1.2 bits=1", false},        {"z2", "bgen-1.2 bits=2", false},
    {"z3", "bgen-1.2 bits=3", false},        {"s2", "bgen-1.3 bits=2", false},
    {"r8", "bgen-1.2 bits=8 ref-first", true}, {"rs3", "bgen-1.3 bits=3 ref-first", true},
    {"v2", "bgen-1.2 bits=5 sample-v2", false},
    {"t1", "bgen-1.2 bits=1", false, "t"},   {"t2", "bgen-1.2 bits=2", false, "t"},
    {"t3", "bgen-1.3 bits=3", false, "t"},
};

class BgenPlink2Exports : public ::testing::Test {
 protected:
  // The fixed seed makes both filesets identical on every run. Each export is read back twice:
  // ref-first into "<name>_o.raw" and "<name>_o.vcf", and ref-last into "<name>_l.vcf".
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string base = dir_->file("d");
    run("plink2 --dummy 37 60 0.05 dosage-freq=0.5 phase-freq=0.5 acgt --seed 5 --make-pgen "
        "--out " + base);
    run("plink2 --dummy 12 30 0.1 dosage-freq=0.5 phase-freq=0.5 acgt --seed 5 --make-pgen "
        "--out " + dir_->file("t"));
    for (const Export& e : kExports) {
      const std::string out = dir_->file(e.name);
      run("plink2 --pfile " + dir_->file(e.fileset) + " --export " + e.args + " --out " + out);
      // With ref-first, plink2's REF is the first allele stored in the BGEN.
      const std::string read = "plink2 --bgen " + out + ".bgen ref-first --sample " + out +
                               ".sample --out " + out;
      run(read + "_o --export A include-alt");
      run(read + "_o --export vcf vcf-dosage=HDS-force");
      // Haplotypes are checked against the ref-last reading: this plink2 flips the
      // alleles of phased hard calls read ref-first without swapping their phase.
      run("plink2 --bgen " + out + ".bgen ref-last --sample " + out + ".sample --out " + out +
          "_l --export vcf vcf-dosage=HDS-force");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Example: path("z8", "_o.vcf") names z8_o.vcf in the suite's directory. It is valid only
  // between suite setup and teardown.
  static std::string path(const std::string& name, const std::string& suffix) {
    return dir_->file(name + suffix);
  }
  static TempDir* dir_;
};

TempDir* BgenPlink2Exports::dir_ = nullptr;

// Only plink2's NaN is tested explicitly. If ours is NaN where theirs is not, EXPECT_NEAR fails,
// because NaN is near nothing.
void expect_close(float ours, float theirs, const std::string& where) {
  if (std::isnan(theirs)) {
    EXPECT_TRUE(std::isnan(ours)) << where << " ours " << ours;
  } else {
    EXPECT_NEAR(ours, theirs, kTolerance) << where;
  }
}

// For every export, this checks sample IDs, variant IDs, both alleles and each dosage against the
// ref-first reading, once against the VCF DS and once against the .raw column.
TEST_F(BgenPlink2Exports, DosagesMatchPlink2) {
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const Oracle oracle = read_oracle(path(e.name, "_o.vcf"), path(e.name, "_o.raw"));
    auto decoded = decode_whole_file(path(e.name, ".bgen"), std::nullopt);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    ASSERT_EQ(decoded->samples.size(), oracle.samples.size());
    for (std::size_t s = 0; s < oracle.samples.size(); ++s) {
      EXPECT_EQ(decoded->samples[s].iid, oracle.samples[s]);
    }
    ASSERT_EQ(decoded->variants.size(), oracle.ids.size());
    std::size_t missing = 0;
    for (std::size_t v = 0; v < oracle.ids.size(); ++v) {
      const VariantRecord& record = decoded->variants[v];
      EXPECT_EQ(record.id, oracle.ids[v]);
      // Read back ref-first: plink2's REF is the first allele, a0.
      EXPECT_EQ(record.a0, oracle.refs[v]);
      EXPECT_EQ(record.a1, oracle.alts[v]);
      // The .raw file may count either allele, and our dosage is that of a1. When .raw counts a0
      // its value is complemented: a raw 0.25 becomes 1.75.
      const bool raw_counts_a1 = oracle.raw_counted[v] == record.a1;
      ASSERT_TRUE(raw_counts_a1 || oracle.raw_counted[v] == record.a0);
      for (std::size_t s = 0; s < oracle.samples.size(); ++s) {
        const std::string where = "variant " + std::to_string(v) + " sample " + std::to_string(s);
        const float ours = decoded->dosages[v][s];
        // Counts our NaN dosages so the test can require that missing samples occurred.
        missing += std::isnan(ours);
        expect_close(ours, oracle.ds[v][s], where + " (DS)");
        const float raw = oracle.raw_dosages[v][s];
        expect_close(ours, raw_counts_a1 ? raw : 2.0f - raw, where + " (.raw)");
      }
    }
    EXPECT_GT(missing, 0u);  // the missing samples are exercised
  }
}

TEST_F(BgenPlink2Exports, DefaultExportCountsTheReferenceAllele) {
  // The second allele, a1, is plink2's REF in the default export and ALT with
  // ref-first.
  const Oracle fileset = read_oracle(path("r8", "_o.vcf"), path("r8", "_o.raw"));
  auto default_export = decode_whole_file(path("z8", ".bgen"), std::nullopt);
  auto ref_first = decode_whole_file(path("r8", ".bgen"), std::nullopt);
  ASSERT_TRUE(default_export.ok() && ref_first.ok());
  for (std::size_t v = 0; v < fileset.ids.size(); ++v) {
    EXPECT_EQ(default_export->variants[v].a1, ref_first->variants[v].a0);
    for (std::size_t s = 0; s < fileset.samples.size(); ++s) {
      const float a = default_export->dosages[v][s];
      const float b = ref_first->dosages[v][s];
      if (std::isnan(a) || std::isnan(b)) {
        EXPECT_EQ(std::isnan(a), std::isnan(b));
      } else {
        // The default export's a1 is ref-first's a0, so one dosage is the complement of the other:
        // a ≈ 2 - b.
        EXPECT_NEAR(a, 2.0f - b, 2.0 / 255);  // each export rounds to 8 bits on its own
      }
    }
  }
}

TEST_F(BgenPlink2Exports, KeepListsSelectTheSameValues) {
  std::vector<std::uint64_t> selected;
  // Selects samples 1, 4, …, 34, twelve in all. Column k of the keep-list decode must equal column
  // selected[k] of the full decode exactly, not within a tolerance.
  for (std::uint64_t s = 1; s < 37; s += 3) selected.push_back(s);
  for (const std::string name : {"z8", "s16", "z2"}) {
    auto all = decode_whole_file(path(name, ".bgen"), std::nullopt);
    auto some = decode_whole_file(path(name, ".bgen"), std::nullopt, selected);
    ASSERT_TRUE(all.ok() && some.ok());
    for (std::size_t v = 0; v < all->dosages.size(); ++v) {
      for (std::size_t k = 0; k < selected.size(); ++k) {
        const float a = all->dosages[v][selected[k]];
        const float b = some->dosages[v][k];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << name << " " << v << " " << k;
      }
    }
  }
}

// Walks each file block by block. It opens the session, reads the samples, seeks to the variants,
// and then for each variant reads identifying data and payload before decoding. Each call advances
// the reader, so this order is required. Unphased blocks report unsupported_representation and are
// skipped, but at least one phased block is needed.
TEST_F(BgenPlink2Exports, HaplotypesOfPhasedBlocksMatchHds) {
  for (const std::string name : {"z16", "s8", "z3"}) {
    SCOPED_TRACE(name);
    const Oracle oracle = read_oracle(path(name, "_l.vcf"), path(name, "_o.raw"));
    const std::string bgen = path(name, ".bgen");
    auto session = BgenReadSession::open_owned(bgen);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(read_bgen_samples_inner(session->reader, bgen, std::nullopt, session->header).ok());
    session->seek_to_variants();
    const std::uint32_t n = session->header.sample_count;
    std::vector<std::uint64_t> selected;
    // Every sample in order, so decoded values are indexed by sample.
    for (std::uint64_t s = 0; s < n; ++s) selected.push_back(s);
    HaplotypeDecodeBuffers buffers;
    std::size_t phased = 0;
    for (std::size_t v = 0; v < oracle.ids.size(); ++v) {
      auto record = read_layout2_variant_identifying_data(session->reader, bgen);
      ASSERT_TRUE(record.ok());
      // Read ref-last, plink2's ALT is the first allele: its haplotype dosages are of a0.
      ASSERT_EQ(oracle.alts[v], record->a0);
      ASSERT_TRUE(read_layout2_probability_payload_into(session->reader, bgen,
                                                        session->header.compression, n,
                                                        buffers.payload).ok());
      const Status status = decode_buffered_haplotype_values(bgen, n, selected, buffers);
      if (!status.ok()) {
        EXPECT_EQ(status.error().kind(), ErrorKind::unsupported_representation);
        continue;
      }
      ++phased;
      std::vector<float> values = buffers.values;
      // Each index listed in buffers.missing is set to NaN before the comparison.
      for (const std::uint64_t m : buffers.missing) values[m] = std::nanf("");
      for (std::size_t s = 0; s < n; ++s) {
        const std::string where = "variant " + std::to_string(v) + " sample " + std::to_string(s);
        // Sample s has haplotypes at 2s and 2s + 1. HDS gives a0's dosage in this reading, so the
        // decoded value is compared with 1 minus it: HDS 0.2 expects 0.8.
        expect_close(values[2 * s], 1.0f - oracle.hds[v][s].first, where + " hap 1");
        expect_close(values[2 * s + 1], 1.0f - oracle.hds[v][s].second, where + " hap 2");
      }
    }
    EXPECT_GT(phased, 0u);
  }
}

}  // namespace
}  // namespace tamsu::bgen::testing
