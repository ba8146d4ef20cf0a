/*
 * Reads one layout 2 probability block from the file, either as stored or through zlib
 * (libdeflate) or zstd, into the reusable buffers, then checks the decompressed bytes and builds a
 * borrowed view of them. read_layout2_probability_payload_into reads the stored length C and, for
 * compressed blocks, the declared decompressed length. It then passes the compressed bytes to the
 * session's BgenDecompressor, which bounds that length before allocating.
 * DecodedDosageVariant::decode checks the block header, counts the missing samples and decides
 * whether missing samples were stored in the packed probabilities.
 */
#include "io/formats/bgen/decode/payload.hpp"

#include <libdeflate.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "core/platform.hpp"

#if TAMSU_X86_SIMD
#include <immintrin.h>
#endif

#include "io/formats/bgen/header.hpp"

namespace tamsu::bgen {

namespace {

// Decompressor failures are reported as read errors; this category carries their
// messages. zstd error codes are kept as they are, libdeflate's are offset past them.
constexpr int kDeflateBadData = 100000;

// Maps an error value to a message: kDeflateBadData has its own text, and every other value is
// read as a ZSTD_ErrorCode.
class DecompressCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "bgen-decompress"; }
  std::string message(int code) const override {
    if (code == kDeflateBadData) return "zlib stream is corrupt (invalid deflate data)";
    return std::string("zstd: ") + ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
  }
};

// The function-local static gives one category object, so error codes built from it share a
// category by address.
const DecompressCategory& decompress_category() {
  static const DecompressCategory category;
  return category;
}

TamsuError length_mismatch(std::string_view path) {
  return TamsuError::invalid_source(
      path, "bgen decompressed probability block length does not match length prefix");
}

TamsuError reserved_compression() {
  return TamsuError::unsupported_representation("bgen compression value is reserved");
}

}  // namespace

void BgenDecompressor::DeflateDeleter::operator()(libdeflate_decompressor* d) const noexcept {
  libdeflate_free_decompressor(d);
}

void BgenDecompressor::ZstdDeleter::operator()(ZSTD_DCtx_s* d) const noexcept { ZSTD_freeDCtx(d); }

BgenDecompressor::BgenDecompressor() = default;
BgenDecompressor::~BgenDecompressor() = default;
BgenDecompressor::BgenDecompressor(BgenDecompressor&&) noexcept = default;
BgenDecompressor& BgenDecompressor::operator=(BgenDecompressor&&) noexcept = default;

// The declared length is checked against the bound before out is resized, so a corrupt prefix
// cannot force a large allocation. For example, 1000 samples allow at most 9010 bytes.
Status BgenDecompressor::decompress(std::string_view path, std::uint8_t compression,
                                    std::span<const std::uint8_t> in,
                                    std::uint32_t declared_length,
                                    std::uint64_t largest_valid_length,
                                    std::vector<std::uint8_t>& out) {
  if (declared_length > largest_valid_length) return length_mismatch(path);
  // Sizing out to exactly the declared length caps what either decompressor may write, so a stream
  // that would produce more fails with a too-small-output result.
  out.resize(declared_length);
  if (compression == kCompressionZlib) {
    // Created only on the first zlib block; a failed allocation throws instead of returning a
    // Status.
    if (!deflate_) {
      deflate_.reset(libdeflate_alloc_decompressor());
      if (!deflate_) throw std::bad_alloc();
    }
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress(
        deflate_.get(), in.data(), in.size(), out.data(), out.size(), &produced);
    // Too much output is a length mismatch rather than corruption, matching the zstd branch.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return length_mismatch(path);
    if (result != LIBDEFLATE_SUCCESS) {
      return TamsuError::read(path, std::error_code(kDeflateBadData, decompress_category()));
    }
    // A stream that ends early also disagrees with the prefix.
    if (produced != declared_length) return length_mismatch(path);
    return ok_status();
  }
  // Any compression value other than zlib is treated as zstd here; the reader below returns before
  // this call for reserved and stored blocks.
  if (!zstd_) {
    zstd_.reset(ZSTD_createDCtx());
    if (!zstd_) throw std::bad_alloc();
  }
  const std::size_t produced =
      ZSTD_decompressDCtx(zstd_.get(), out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(produced)) {
    const ZSTD_ErrorCode code = ZSTD_getErrorCode(produced);
    if (code == ZSTD_error_dstSize_tooSmall) return length_mismatch(path);
    // The zstd code is kept as the error value so that message() can look up zstd's text for it.
    return TamsuError::read(path, std::error_code(static_cast<int>(code), decompress_category()));
  }
  if (produced != declared_length) return length_mismatch(path);
  return ok_status();
}

Status read_layout2_probability_payload_into(BgenFileReader& reader, std::string_view path,
                                             std::uint8_t compression,
                                             std::uint32_t header_sample_count,
                                             BgenPayloadBuffers& buffers) {
  // Refused before anything is read, so the reader is not advanced.
  if (compression == kCompressionReserved) return reserved_compression();
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t stored, read_u32_le(reader, path));
  if (compression == kCompressionNone) {
    return read_exact_into(reader, path, stored, buffers.decompressed);
  }
  // For compressed blocks, C includes the 4-byte decompressed length, and stored - 4 on a smaller
  // value would wrap around to a huge unsigned length.
  if (stored < 4) {
    return TamsuError::invalid_source(
        path,
        "bgen compressed probability block length is smaller than decompressed length prefix");
  }
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t declared, read_u32_le(reader, path));
  const std::uint64_t compressed_length = stored - 4;
  std::span<const std::uint8_t> in;
  // Blocks up to half the reader's buffer are decompressed from a view into that buffer; larger
  // ones are first copied into buffers.compressed.
  if (compressed_length <= BgenFileReader::kBufferSize / 2) {
    // Decompress straight out of the reader's buffer.
    TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* view,
                           reader.take(static_cast<std::size_t>(compressed_length)));
    in = std::span(view, static_cast<std::size_t>(compressed_length));
  } else {
    TAMSU_TRY(read_exact_into(reader, path, compressed_length, buffers.compressed));
    in = buffers.compressed;
  }
  return buffers.decompressor.decompress(path, compression, in, declared,
                                         largest_layout2_block_length(header_sample_count),
                                         buffers.decompressed);
}

// For compressed blocks, C already counts the 4-byte length prefix, so the whole block is skipped
// without decompressing it.
Status skip_layout2_probability_payload_raw(BgenFileReader& reader, std::string_view path,
                                            std::uint8_t compression) {
  if (compression == kCompressionReserved) return reserved_compression();
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t stored, read_u32_le(reader, path));
  return skip_exact(reader, path, stored);
}

namespace {

TamsuError variable_ploidy() {
  return TamsuError::unsupported_representation(
      "unsupported bgen variable-ploidy probability block; only diploid records are supported");
}

// Each diploid biallelic sample stores two probabilities of `bits` bits each, which comes to
// samples*bits/4 bytes, rounded up. For example, 3 samples at 8 bits take (24+3)/4 = 6 bytes, and
// 5 samples at 1 bit take (5+3)/4 = 2 bytes.
std::uint64_t packed_bytes_for(std::uint64_t samples, std::uint64_t bits) {
  return (samples * bits + 3) / 4;
}

// Counts the missing samples, refusing a non-missing sample that is not diploid.
// Blocks without missing samples are all 0x02 bytes, checked 16 (or 8) at a time.
Result<std::uint32_t> count_missing_samples(std::span<const std::uint8_t> ploidy) {
  // Bit 7 of a byte marks a missing sample, whose ploidy is not checked. For any other sample, the
  // low six bits must equal 2.
  std::uint32_t missing = 0;
  const auto check_bytes = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const std::uint8_t byte = ploidy[k];
      if (byte & 0x80u) {
        ++missing;
      } else if ((byte & 0x3Fu) != 2) {
        return false;
      }
    }
    return true;
  };
  std::size_t i = 0;
#if TAMSU_X86_SIMD
  // The sign bit of a byte is its missing bit; the others must read diploid.
  const __m128i diploid = _mm_set1_epi8(2);
  const __m128i ploidy_bits = _mm_set1_epi8(0x3F);
  for (; i + 16 <= ploidy.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ploidy.data() + i));
    // absent holds the lanes with the missing bit set, and called holds the lanes whose low six
    // bits read 2. A lane in neither set is refused, and only the absent lanes are counted as
    // missing.
    const unsigned absent = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned called =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, ploidy_bits), diploid)));
    if (((absent | called) & 0xFFFFu) != 0xFFFFu) return variable_ploidy();
    missing += static_cast<std::uint32_t>(__builtin_popcount(absent));
  }
#else
  // A word of eight 0x02 bytes has no missing sample, so it is skipped; any other word is checked
  // byte by byte, and that check also counts its missing bytes.
  constexpr std::uint64_t kAllDiploid = 0x0202020202020202ull;
  for (; i + 8 <= ploidy.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, ploidy.data() + i, 8);
    if (word == kAllDiploid) continue;
    if (!check_bytes(i, i + 8)) return variable_ploidy();
  }
#endif
  // The tail shorter than one vector or word, or the whole span when it is short.
  if (!check_bytes(i, ploidy.size())) return variable_ploidy();
  return missing;
}

}  // namespace

// Layout: u32 sample count at 0, u16 allele count at 4, minimum and maximum ploidy at 6 and 7, N
// ploidy bytes from 8, the phased flag at 8+N, the bit depth at 9+N, and packed data from 10+N.
// For N = 3, the header is 13 bytes.
Result<DecodedDosageVariant> DecodedDosageVariant::decode(std::string_view path,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::uint32_t header_sample_count) {
  const std::uint64_t header_size = std::uint64_t{header_sample_count} + 10;
  if (bytes.size() < header_size) {
    return TamsuError::invalid_source(
        path, "bgen uncompressed probability block is shorter than the layout 2 header");
  }
  if (load_u32_le(bytes.data()) != header_sample_count) {
    return TamsuError::invalid_source(
        path, "bgen probability block sample count does not match header sample count");
  }
  if (load_u16_le(bytes.data() + 4) != 2) {
    return TamsuError::invalid_source(
        path, "bgen probability block allele count does not match variant allele count");
  }
  if (bytes[6] != 2 || bytes[7] != 2) return variable_ploidy();
  DecodedDosageVariant view;
  view.header_size = header_size;
  view.sample_count = header_sample_count;
  view.ploidy = bytes.subspan(8, header_sample_count);
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t missing, count_missing_samples(view.ploidy));
  view.any_missing = missing != 0;
  // This cannot underflow, because missing counts bytes among the N ploidy bytes.
  view.non_missing_count = header_sample_count - missing;
  const std::uint8_t phased = bytes[8 + header_sample_count];
  if (phased > 1) {
    return TamsuError::unsupported_representation(
        "unsupported bgen phased probability value; expected 0 or 1");
  }
  view.phased = phased == 1;
  view.bits = bytes[9 + header_sample_count];
  if (view.bits < 1 || view.bits > 32) {
    return TamsuError::unsupported_representation(
        "unsupported bgen probability bit depth; expected 1..=32");
  }
  view.packed = bytes.subspan(static_cast<std::size_t>(header_size));
  const std::uint64_t packed = view.packed.size();
  // With 10 samples, 1 of them missing, at 8 bits, called_form is 18 bytes and complete_form is
  // 20. A length of 20 sets missing_stored, 18 is accepted as is, and any other length is an
  // error. At 1 bit, both forms are (9+3)/4 = (10+3)/4 = 3 bytes.
  const std::uint64_t called_form = packed_bytes_for(view.non_missing_count, view.bits);
  const std::uint64_t complete_form = packed_bytes_for(header_sample_count, view.bits);
  if (packed < called_form) {
    return TamsuError::invalid_source(path,
                                      "bgen probability block is truncated; packed probabilities "
                                      "are shorter than declared non-missing samples");
  }
  // With few missing samples at 1 to 3 bits both forms can have the same length; the
  // standard form (every sample stored) is then the one meant.
  if (view.any_missing && packed == complete_form) {
    // When no sample is missing, the two forms are equal, so such blocks are checked against
    // called_form in the next branch.
    view.missing_stored = true;
  } else if (packed != called_form) {
    return TamsuError::invalid_source(path,
                                      "bgen probability block has trailing packed probability bytes");
  }
  return view;
}

}  // namespace tamsu::bgen
