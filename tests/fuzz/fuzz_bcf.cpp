// BCF records: the first byte picks the form, the rest is the file.
//   0  the bytes as they are (an uncompressed BCF stream, or BGZF framing)
//   1  the bytes BGZF-compressed by the target (header and typed records inside)
// The seeds are bcftools output in both forms.
#include <htslib/bgzf.h>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 2;
  ++data;
  --size;
  const vcf::BcfMembers members{fuzz::scratch_path("x.bcf")};
  if (mode == 0) {
    fuzz::write_file(members.bcf, data, size);
  } else {
    BGZF* out = bgzf_open(members.bcf.c_str(), "w");
    if (out == nullptr) std::abort();
    if (size > 0 && bgzf_write(out, data, size) < 0) std::abort();
    if (bgzf_close(out) != 0) std::abort();
  }
  fuzz::run_reads(SourceMembers(members), "s1");
  return 0;
}
