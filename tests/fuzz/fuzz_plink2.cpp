// The PLINK 2 members: the first byte picks what is fuzzed, the rest is its content.
//   0  the .pgen (header, record table, records of every type, dosage and phase tracks)
//   1  the .pvar
//   2  the .pvar.zst's bytes as they are
//   3  .pvar text, written as a .pvar.zst of two frames (split in the middle)
//   4  the .psam
// The valid fileset is a plink2 dummy of 4 samples and 6 variants (chromosome 1,
// positions 0 to 5) with dosages and phased calls.
#include <zstd.h>

#include "fuzz_support.hpp"

namespace {

constexpr unsigned char kPgen[] = {
    0x6c, 0x1b, 0x10, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x44, 0x20, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0xf0, 0x00, 0xe0, 0x60, 0x10, 0x0b, 0x08, 0x01, 0x07,
    0x04, 0x02, 0x0f, 0x0d, 0x4f, 0x48, 0x28, 0x00, 0x55, 0x00, 0x04, 0x55, 0x00, 0x37, 0x00,
    0x04, 0xeb, 0x2c, 0x01, 0x15, 0xd3, 0x37, 0xae, 0x02, 0x96, 0x1b, 0x01, 0x6b, 0xe4, 0x9e,
    0x04, 0x90, 0x40, 0x9f, 0x02};
constexpr char kPvar[] =
    "#CHROM\tPOS\tID\tREF\tALT\n1\t0\tsnp0\tC\tG\n1\t1\tsnp1\tT\tC\n1\t2\tsnp2\tT\tG\n"
    "1\t3\tsnp3\tC\tG\n1\t4\tsnp4\tT\tC\n1\t5\tsnp5\tG\tA\n";
constexpr char kPsam[] = "#IID\tSEX\tPHENO1\nper0\t2\t2\nper1\t2\t2\nper2\t2\t1\nper3\t2\t1\n";

// Compresses `text` as two zstd frames, the way a stream written in pieces looks.
std::vector<std::uint8_t> compress_two_frames(const std::uint8_t* text, std::size_t size) {
  std::vector<std::uint8_t> out;
  const std::size_t half = size / 2;
  for (const auto& [begin, length] : {std::pair{text, half}, std::pair{text + half, size - half}}) {
    const std::size_t bound = ZSTD_compressBound(length);
    const std::size_t at = out.size();
    out.resize(at + bound);
    const std::size_t written = ZSTD_compress(out.data() + at, bound, begin, length, 1);
    if (ZSTD_isError(written)) std::abort();
    out.resize(at + written);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  const bool zst = mode == 2 || mode == 3;
  const plink2::Plink2Members members{fuzz::scratch_path("x.pgen"),
                              fuzz::scratch_path(zst ? "x.pvar.zst" : "x.pvar"),
                              fuzz::scratch_path("x.psam")};
  fuzz::write_file(members.pgen, kPgen, sizeof kPgen);
  fuzz::write_file(members.psam, kPsam);
  switch (mode) {
    case 0: fuzz::write_file(members.pgen, data, size); break;
    case 2: fuzz::write_file(members.pvar, data, size); break;
    case 3: {
      const std::vector<std::uint8_t> frames = compress_two_frames(data, size);
      fuzz::write_file(members.pvar, frames.data(), frames.size());
      break;
    }
    case 4: fuzz::write_file(members.psam, data, size); break;
    default: break;
  }
  if (mode == 1) {
    fuzz::write_file(members.pvar, data, size);
  } else if (mode == 0 || mode == 4) {
    fuzz::write_file(members.pvar, kPvar);
  }
  fuzz::run_reads(SourceMembers(members), "per0");
  return 0;
}
