// The PLINK 1 members: the first byte picks the fuzzed member (.bed, .bim or .fam), the
// rest is its content; the other two are a valid 5-sample, 6-variant fileset.
#include "fuzz_support.hpp"

namespace {

constexpr char kFam[] =
    "f1 s1 0 0 1 -9\nf1 s2 0 0 2 -9\nf2 s3 s1 s2 1 1\nf3 s4 0 0 0 2\nf3 s5 0 0 2 -9\n";
constexpr char kBim[] =
    "1\tv1\t0\t10\tA\tG\n1\tv2\t0\t20\tC\tT\n1\tv3\t0\t30\tAT\tA\n"
    "2\tv4\t0\t5\tG\tC\n2\tv5\t0\t15\tT\tA\n2\tv6\t0\t25\tA\tC\n";
// Magic, variant-major mode, then 6 variants of 2 bytes (5 samples).
constexpr unsigned char kBed[] = {0x6c, 0x1b, 0x01, 0x1b, 0x00, 0xff, 0x03, 0x6c, 0x01,
                                  0x00, 0x02, 0x93, 0x01, 0x44, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  if (size == 0) return 0;
  const plink1::Plink1Members members{fuzz::scratch_path("x.bed"), fuzz::scratch_path("x.bim"),
                              fuzz::scratch_path("x.fam")};
  fuzz::write_file(members.bed, kBed, sizeof kBed);
  fuzz::write_file(members.bim, kBim);
  fuzz::write_file(members.fam, kFam);
  const std::string* targets[] = {&members.bed, &members.bim, &members.fam};
  fuzz::write_file(*targets[data[0] % 3], data + 1, size - 1);
  fuzz::run_reads(SourceMembers(members), "s1");
  return 0;
}
