// Helpers of the BCF tests: small BCF files written by bcftools from VCF text, or by
// htslib directly where a test needs values bcftools would not write (a float GT, an
// integer DS), and a hand-made uncompressed BCF whose header can be edited.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/vcf.h>

#include "../vcf/vcf_fixtures.hpp"

namespace tamsu::bcf_testing {

using vcf_testing::capture;
using vcf_testing::quote;
using vcf_testing::read_file;
using vcf_testing::run;
using vcf_testing::ScratchDir;
using vcf_testing::write_file;

// "##fileformat ... #CHROM ... FORMAT S1 .. Sn" with contigs 1 and 2, GT and DS.
inline std::string vcf_text(const std::vector<std::string>& samples,
                            const std::vector<std::string>& records) {
  std::string text = vcf_testing::vcf_header(samples);
  for (const std::string& record : records) text += record + "\n";
  return text;
}

// Writes the VCF text and converts it with bcftools (`mode` -Ob compressed, -Ou not).
inline std::string bcf_from_vcf(const ScratchDir& dir, const std::string& name,
                                const std::string& text, const std::string& mode = "-Ob") {
  const std::string vcf = dir.file(name + ".vcf");
  const std::string bcf = dir.file(name + ".bcf");
  write_file(vcf, text);
  run("bcftools view --no-version " + mode + " -o " + quote(bcf) + " " + quote(vcf));
  return bcf;
}

// One record of a BCF written through htslib: FORMAT series given as raw values of the
// htslib type (BCF_HT_INT or BCF_HT_REAL), `per_sample` values per sample.
struct TypedSeries {
  std::string key;
  int ht_type = BCF_HT_INT;
  int per_sample = 1;
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
};

struct TypedRecord {
  int rid = 0;
  std::int64_t pos0 = 99;  // 0-based, as htslib holds it
  std::string id = "rs1";
  std::string alleles = "A,G";
  std::vector<TypedSeries> series;
};

// Writes a BCF with the given samples and records through htslib ("wb" compressed,
// "wbu" uncompressed). GT, DS and a float FORMAT X are declared in the header.
inline void write_typed_bcf(const std::string& path, const std::vector<std::string>& samples,
                            const std::vector<TypedRecord>& records, const char* mode = "wb") {
  htsFile* out = hts_open(path.c_str(), mode);
  ASSERT_NE(out, nullptr);
  bcf_hdr_t* header = bcf_hdr_init("w");
  ASSERT_EQ(bcf_hdr_append(header, "##contig=<ID=1>"), 0);
  ASSERT_EQ(bcf_hdr_append(header, "##contig=<ID=2>"), 0);
  ASSERT_EQ(bcf_hdr_append(header, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"G\">"), 0);
  ASSERT_EQ(bcf_hdr_append(header, "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"D\">"), 0);
  for (const std::string& sample : samples) ASSERT_EQ(bcf_hdr_add_sample(header, sample.c_str()), 0);
  ASSERT_EQ(bcf_hdr_sync(header), 0);
  ASSERT_EQ(bcf_hdr_write(out, header), 0);
  bcf1_t* record = bcf_init();
  for (const TypedRecord& typed : records) {
    bcf_clear(record);
    record->rid = typed.rid;
    record->pos = typed.pos0;
    ASSERT_EQ(bcf_update_id(header, record, typed.id.c_str()), 0);
    ASSERT_EQ(bcf_update_alleles_str(header, record, typed.alleles.c_str()), 0);
    for (const TypedSeries& series : typed.series) {
      const int n = static_cast<int>(series.ht_type == BCF_HT_REAL ? series.floats.size()
                                                                  : series.ints.size());
      const void* values = series.ht_type == BCF_HT_REAL ? static_cast<const void*>(series.floats.data())
                                                         : static_cast<const void*>(series.ints.data());
      ASSERT_EQ(bcf_update_format(header, record, series.key.c_str(), values, n, series.ht_type), 0)
          << series.key;
    }
    ASSERT_EQ(bcf_write(out, header, record), 0);
  }
  bcf_destroy(record);
  bcf_hdr_destroy(header);
  ASSERT_EQ(hts_close(out), 0);
}

// GT values as htslib encodes them: (allele + 1) << 1 | phased; "." is 0.
inline std::int32_t allele(int index, bool phased = false) {
  return ((index + 1) << 1) | (phased ? 1 : 0);
}
inline constexpr std::int32_t kNoAllele = 0;
inline constexpr std::int32_t kVectorEnd = bcf_int32_vector_end;
inline constexpr std::int32_t kMissingValue = bcf_int32_missing;

// Rewrites the header text of an uncompressed BCF ("wbu" / -Ou) with `edit` applied to
// it, fixing the header length.
template <class Edit>
std::string edit_uncompressed_bcf_header(const std::string& bytes, Edit edit) {
  const std::uint32_t length = static_cast<std::uint8_t>(bytes[5]) |
                               (static_cast<std::uint8_t>(bytes[6]) << 8) |
                               (static_cast<std::uint8_t>(bytes[7]) << 16) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[8])) << 24);
  std::string text = bytes.substr(9, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  text = edit(text);
  text.push_back('\0');
  std::string out = bytes.substr(0, 5);
  const std::uint32_t new_length = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((new_length >> (8 * i)) & 0xFF));
  return out + text + bytes.substr(9 + length);
}

}  // namespace tamsu::bcf_testing
