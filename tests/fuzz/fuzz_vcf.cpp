// Text VCF: the first byte picks what is fuzzed, the rest is its content.
//   0  a plain .vcf (header and record lines, GT and DS tokens)
//   1  the same text, BGZF-compressed by the target as a .vcf.gz
//   2  the .vcf.gz's bytes as they are (gzip and BGZF framing)
//   3  the .tbi of a valid BGZF .vcf.gz
//   4  the .csi of a valid BGZF .vcf.gz
// Region requests read through the index when one is beside the file.
#include <htslib/bgzf.h>
#include <htslib/tbx.h>

#include "fuzz_support.hpp"

namespace {

constexpr char kVcf[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=1,length=1000>\n"
    "##contig=<ID=2,length=1000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Dosage\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\ts4\n"
    "1\t3\trs1\tA\tG\t50\tPASS\t.\tGT:DS\t0/0:0.1\t0/1:1\t1/1:1.9\t./.:.\n"
    "1\t10\trs2;x\tC\tT\t.\t.\t.\tGT\t0|1\t1|0\t0|0\t1|1\n"
    "1\t25\t.\tAT\tA\t10\tPASS\tAC=1\tGT:DS\t0/1:0.9\t0/0:0\t./.:.\t1/1:2\n"
    "2\t5\trs4\tG\tC,T\t.\t.\t.\tGT\t0/2\t0/0\t0/1\t1/1\n"
    "2\t40\trs5\tT\tC\t99\tPASS\t.\tGT:DS\t1|1:1.999\t0|1:0.5\t0|0:0\t1|0:1\n";

void write_bgzf(const std::string& path, const std::uint8_t* data, std::size_t size) {
  BGZF* out = bgzf_open(path.c_str(), "w");
  if (out == nullptr) std::abort();
  if (size > 0 && bgzf_write(out, data, size) < 0) std::abort();
  if (bgzf_close(out) != 0) std::abort();
}

// The valid BGZF file with both indexes, made once per process.
const std::string& indexed_vcf() {
  static const std::string path = [] {
    const std::string vcf = tamsu::fuzz::scratch_path("valid.vcf.gz");
    write_bgzf(vcf, reinterpret_cast<const std::uint8_t*>(kVcf), sizeof kVcf - 1);
    if (tbx_index_build(vcf.c_str(), 0, &tbx_conf_vcf) != 0) std::abort();
    if (tbx_index_build(vcf.c_str(), 14, &tbx_conf_vcf) != 0) std::abort();
    return vcf;
  }();
  return path;
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  const vcf::VcfMembers members{fuzz::scratch_path(mode == 0 ? "x.vcf" : "x.vcf.gz")};
  const std::string tbi = members.vcf + ".tbi";
  const std::string csi = members.vcf + ".csi";
  std::remove(tbi.c_str());
  std::remove(csi.c_str());
  switch (mode) {
    case 0:
    case 2: fuzz::write_file(members.vcf, data, size); break;
    case 1: write_bgzf(members.vcf, data, size); break;
    default:
      copy_file(indexed_vcf(), members.vcf);
      fuzz::write_file(mode == 3 ? tbi : csi, data, size);
      break;
  }
  fuzz::run_reads(SourceMembers(members), "s1");
  return 0;
}
