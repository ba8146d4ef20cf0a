// Reading a layout 2 probability block from the file (stored, zlib or zstd), and the
// validated view of its decompressed bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "io/formats/bgen/io.hpp"
#include "core/error.hpp"

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;

namespace tamsu::bgen {

// The decompressors of one session, each created on first use and reused for every
// block after.
class BgenDecompressor {
 public:
  BgenDecompressor();
  ~BgenDecompressor();
  BgenDecompressor(BgenDecompressor&&) noexcept;
  BgenDecompressor& operator=(BgenDecompressor&&) noexcept;

  // Decompresses `in` into exactly `declared_length` bytes of `out` (replacing its
  // content). Output of any other length is an invalid-source error on `path`; a
  // corrupt stream is a read error carrying the decompressor's message.
  Status decompress(std::string_view path, std::uint8_t compression,
                    std::span<const std::uint8_t> in, std::uint32_t declared_length,
                    std::uint64_t largest_valid_length, std::vector<std::uint8_t>& out);

 private:
  struct DeflateDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept;
  };
  struct ZstdDeleter {
    void operator()(ZSTD_DCtx_s* d) const noexcept;
  };
  std::unique_ptr<libdeflate_decompressor, DeflateDeleter> deflate_;
  std::unique_ptr<ZSTD_DCtx_s, ZstdDeleter> zstd_;
};

// The bytes of one block: the decompressed data, the compressed bytes when they could
// not be used in place, and the decompressors.
struct BgenPayloadBuffers {
  std::vector<std::uint8_t> decompressed;
  std::vector<std::uint8_t> compressed;
  BgenDecompressor decompressor;
};

// Reusable buffers of genotype-dosage decoding.
struct DosageDecodeBuffers {
  BgenPayloadBuffers payload;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
};

// Reusable buffers of haplotype decoding: two values per sample, and the per-sample
// dosages a genotype filter needs.
struct HaplotypeDecodeBuffers {
  BgenPayloadBuffers payload;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  std::vector<float> sample_dosages;
  std::vector<std::uint64_t> sample_missing;
};

// The largest decompressed block that N samples allow (every sample stored at 32
// bits): a longer declared length cannot be a valid block and is refused before
// anything of that size is allocated.
inline std::uint64_t largest_layout2_block_length(std::uint32_t sample_count) {
  return 9 * std::uint64_t{sample_count} + 10;
}

// Reads the block after a variant's identifying data into payload.decompressed.
Status read_layout2_probability_payload_into(BgenFileReader& reader, std::string_view path,
                                             std::uint8_t compression,
                                             std::uint32_t header_sample_count,
                                             BgenPayloadBuffers& buffers);
// Reads C and skips C bytes.
Status skip_layout2_probability_payload_raw(BgenFileReader& reader, std::string_view path,
                                            std::uint8_t compression);

// The validated view of one decompressed block (borrowing its bytes).
struct DecodedDosageVariant {
  std::span<const std::uint8_t> packed;  // the packed probabilities
  std::span<const std::uint8_t> ploidy;  // one missing/ploidy byte per sample
  std::uint64_t header_size = 0;         // N + 10
  std::uint32_t sample_count = 0;
  std::uint32_t non_missing_count = 0;
  std::uint8_t bits = 0;
  bool any_missing = false;
  bool phased = false;
  bool missing_stored = false;  // missing samples have values in `packed`

  static Result<DecodedDosageVariant> decode(std::string_view path,
                                             std::span<const std::uint8_t> bytes,
                                             std::uint32_t header_sample_count);

  bool is_missing(std::uint64_t sample) const { return (ploidy[sample] & 0x80u) != 0; }
};

}  // namespace tamsu::bgen
