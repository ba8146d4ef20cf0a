// Test-side BGEN writer, temporary directories and a small decode driver for the BGEN
// decoder tests.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/formats/bgen/decode/fast.hpp"
#include "io/formats/bgen/decode/generic.hpp"
#include "io/formats/bgen/decode/payload.hpp"
#include "io/formats/bgen/header.hpp"

namespace tamsu::bgen::testing {

// One variant's identifying data as a fresh record.
inline Result<VariantRecord> read_layout2_variant_identifying_data(BgenFileReader& reader,
                                                                   std::string_view path) {
  // Fills a default-constructed record through the `_into` form. An error from that call returns
  // early through `TAMSU_TRY`, so a record is returned only when every identifying field was read.
  VariantRecord record;
  TAMSU_TRY(read_layout2_variant_identifying_data_into(reader, path, record));
  return record;
}

using Bytes = std::vector<std::uint8_t>;

// Little-endian: the low byte goes first and bits above 16 are dropped, so 0x1234 becomes 0x34,
// 0x12.
inline void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Little-endian over four bytes, low byte first; 20 is written as 14 00 00 00.
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
// A two-byte length prefix followed by the characters, with no terminator, as used for the
// variant's id fields and the sample ids.
inline void put_u16_text(Bytes& out, const std::string& text) {
  put_u16(out, static_cast<std::uint32_t>(text.size()));
  put_text(out, text);
}
// Same as `put_u16_text` but with a four-byte length prefix, as used for each allele.
inline void put_u32_text(Bytes& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_text(out, text);
}

// One sample of a layout 2 probability block: missing, or the two stored values.
struct TestSample {
  // When set, `encode` writes this sample's ploidy byte with 0x80 added. Its values are written as
  // zeros or left out, depending on `store_missing`.
  bool missing = false;
  std::uint32_t x0 = 0;
  std::uint32_t x1 = 0;
  // Written as the low bits of the sample's ploidy byte, independently of the block's `min_ploidy`
  // and `max_ploidy`, so a case can put a sample outside the declared range.
  std::uint8_t ploidy = 2;
};

// Decompressed layout 2 probability data.
struct TestBlock {
  std::vector<TestSample> samples;
  bool phased = false;
  // The bit depth B of each packed value. `encode` writes it as one byte and accepts any value,
  // including 0 and 33, so invalid depths can be written.
  unsigned bits = 8;
  bool store_missing = true;  // the standard form: missing samples have (zero) values
  std::optional<std::uint32_t> sample_count;  // the block's N, when not samples.size()
  std::uint16_t allele_count = 2;
  std::uint8_t min_ploidy = 2;
  std::uint8_t max_ploidy = 2;
  // Overrides the phased byte with an arbitrary value, such as 2, which `phased` alone cannot
  // produce.
  std::optional<std::uint8_t> phased_byte;

  // Lays out N (u32), the allele count (u16), min and max ploidy, one byte per sample, the phased
  // byte and B. Then come two B-bit values per stored sample.
  Bytes encode() const {
    Bytes out;
    put_u32(out, sample_count.value_or(static_cast<std::uint32_t>(samples.size())));
    put_u16(out, allele_count);
    out.push_back(min_ploidy);
    out.push_back(max_ploidy);
    for (const TestSample& s : samples) {
      out.push_back(static_cast<std::uint8_t>((s.missing ? 0x80 : 0) | s.ploidy));
    }
    out.push_back(phased_byte.value_or(phased ? 1 : 0));
    out.push_back(static_cast<std::uint8_t>(bits));
    // Values packed least significant bit first.
    std::uint64_t accumulator = 0;
    unsigned filled = 0;
    // Each value is shifted above the bits still waiting and whole bytes leave from the bottom.
    // With B = 3 and values 1, 5, 0, 3, the accumulator holds 1 | 5<<3 = 0x29 after 6 bits. The
    // third value brings 9 bits and emits 0x29, and the fourth leaves 3<<1 = 6 for the final byte.
    // Fewer than 8 bits wait between calls, so a 32-bit value shifted by at most 7 fits in 64
    // bits.
    const auto put_value = [&](std::uint64_t value) {
      accumulator |= value << filled;
      filled += bits;
      while (filled >= 8) {
        out.push_back(static_cast<std::uint8_t>(accumulator));
        accumulator >>= 8;
        filled -= 8;
      }
    };
    for (const TestSample& s : samples) {
      // The called-only packing: a missing sample contributes no values, so the packed area is
      // shorter than N * 2 * B bits.
      if (s.missing && !store_missing) continue;
      put_value(s.missing ? 0 : s.x0);
      put_value(s.missing ? 0 : s.x1);
    }
    // The last partial byte is padded with zero high bits, so the length rounds up to whole bytes.
    if (filled > 0) out.push_back(static_cast<std::uint8_t>(accumulator));
    return out;
  }
};

// One variant record. The defaults give a biallelic variant whose payload is built from `block`
// with the file's compression.
struct TestVariant {
  std::string varid = "var";
  std::string rsid = "rs";
  std::string chrom = "1";
  std::uint32_t pos = 100;
  std::vector<std::string> alleles{"A", "G"};
  TestBlock block;
  // Written verbatim after the identifying data instead of the encoded block.
  std::optional<Bytes> raw_payload;
  // Compressed payloads: the D written, when not the true length.
  std::optional<std::uint32_t> declared_length;
};

// A whole file whose optional header fields default to values derived from its contents. Setting
// them lets a test write a header that disagrees with the data.
struct TestFile {
  std::string magic = "bgen";
  std::optional<std::uint32_t> header_length;  // default 20 + free data
  std::uint32_t free_data = 0;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> variant_count;
  std::optional<std::uint32_t> sample_count;
  std::uint32_t compression = 1;
  std::uint32_t layout = 2;
  bool embedded_ids = true;
  std::vector<std::string> samples{"s1", "s2", "s3"};
  std::optional<std::uint32_t> sample_block_length;  // L_SI when not the true length
  std::optional<std::uint32_t> sample_block_count;
  Bytes sample_block_padding;
  std::vector<TestVariant> variants;
};

// Compression 1 is zlib at level 6 and 2 is zstd at level 3. Any other value gives an empty
// result. A library failure only records a test failure and still returns the resized buffer.
inline Bytes compress_payload(std::uint32_t compression, const Bytes& raw) {
  Bytes out;
  if (compression == 1) {
    uLongf size = compressBound(raw.size());
    out.resize(size);
    if (compress2(out.data(), &size, raw.data(), raw.size(), 6) != Z_OK) ADD_FAILURE();
    out.resize(size);
  } else if (compression == 2) {
    out.resize(ZSTD_compressBound(raw.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    if (ZSTD_isError(size)) ADD_FAILURE();
    out.resize(size);
  }
  return out;
}

// Uncompressed payloads are a u32 length and the raw block. Compressed ones store C = compressed
// size + 4, counting the four-byte D, then D and the compressed bytes. A 30-byte compressed block
// gets C = 34.
inline Bytes encode_payload(std::uint32_t compression, const TestVariant& variant) {
  Bytes out;
  const Bytes raw = variant.block.encode();
  if (compression == 0) {
    put_u32(out, static_cast<std::uint32_t>(raw.size()));
    put_text(out, std::string(raw.begin(), raw.end()));
    return out;
  }
  const Bytes packed = compress_payload(compression, raw);
  put_u32(out, static_cast<std::uint32_t>(packed.size() + 4));
  put_u32(out, variant.declared_length.value_or(static_cast<std::uint32_t>(raw.size())));
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

// Field order: varid, rsid and chromosome with u16 prefixes, the u32 position, a u16 allele count
// and each allele with a u32 prefix. A `raw_payload` replaces the length prefixes as well as the
// block.
inline Bytes encode_variant(std::uint32_t compression, const TestVariant& v) {
  Bytes out;
  put_u16_text(out, v.varid);
  put_u16_text(out, v.rsid);
  put_u16_text(out, v.chrom);
  put_u32(out, v.pos);
  put_u16(out, static_cast<std::uint32_t>(v.alleles.size()));
  for (const std::string& allele : v.alleles) put_u32_text(out, allele);
  const Bytes payload = v.raw_payload ? *v.raw_payload : encode_payload(compression, v);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// L_SI defaults to the id bytes plus the 8 bytes of its own two u32 fields, and any padding is
// counted. The three default ids take 4 bytes each, giving 12 + 8 = 20.
inline Bytes encode_sample_block(const TestFile& f) {
  Bytes ids;
  for (const std::string& s : f.samples) put_u16_text(ids, s);
  ids.insert(ids.end(), f.sample_block_padding.begin(), f.sample_block_padding.end());
  Bytes out;
  put_u32(out, f.sample_block_length.value_or(static_cast<std::uint32_t>(ids.size() + 8)));
  put_u32(out, f.sample_block_count.value_or(static_cast<std::uint32_t>(f.samples.size())));
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

// The file's bytes and, per variant, its block's offset and size.
struct EncodedFile {
  Bytes bytes;
  // One (start offset, byte count) pair per variant, covering its identifying data and payload.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// The first u32 is the offset, counted from after itself. By default it is 20 + free data + the
// sample block, so variants start at byte offset + 4.
inline EncodedFile encode_file(const TestFile& f) {
  const std::uint32_t header_length = f.header_length.value_or(20 + f.free_data);
  const Bytes samples = f.embedded_ids ? encode_sample_block(f) : Bytes{};
  const std::uint32_t offset =
      f.offset.value_or(20 + f.free_data + static_cast<std::uint32_t>(samples.size()));
  EncodedFile file;
  Bytes& out = file.bytes;
  put_u32(out, offset);
  put_u32(out, header_length);
  put_u32(out, f.variant_count.value_or(static_cast<std::uint32_t>(f.variants.size())));
  put_u32(out, f.sample_count.value_or(static_cast<std::uint32_t>(f.samples.size())));
  put_text(out, f.magic);
  // Free data is filled with 'x' bytes and is counted in the default header length and offset.
  out.resize(out.size() + f.free_data, 'x');
  // Compression occupies the low two bits and layout is shifted up by 2. Bit 31 marks embedded
  // sample ids, so zlib, layout 2 and ids give 0x80000009.
  put_u32(out, f.compression | (f.layout << 2) | (f.embedded_ids ? 0x80000000u : 0u));
  out.insert(out.end(), samples.begin(), samples.end());
  // Applies only when the offset is derived. A magic shorter than four bytes leaves the bytes
  // short of offset + 4, and zeros fill the gap so variants start where the offset points. An
  // explicit offset is written as given and the variants follow directly.
  if (!f.offset && out.size() < std::uint64_t{offset} + 4) out.resize(std::uint64_t{offset} + 4, 0);
  for (const TestVariant& v : f.variants) {
    const Bytes variant = encode_variant(f.compression, v);
    // The start is taken before the insert, so it is the variant's first byte.
    file.ranges.emplace_back(out.size(), variant.size());
    out.insert(out.end(), variant.begin(), variant.end());
  }
  return file;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  // `mkdtemp` replaces the XXXXXX in the local buffer in place, and the resulting name is copied
  // into `path_`. Failure throws, so a constructed `TempDir` always has a directory.
  TempDir() {
    char pattern[] = "/tmp/tamsu-bgen-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    // Removal errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so that only one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens in binary mode, which truncates any existing file. Write errors are not reported, and the
// file is closed when `out` leaves scope.
inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Counts the entries under `/proc/self/fd`, which include ".", ".." and the descriptor used for
// the listing itself. Returns 0 when the directory cannot be opened, so counts are only meaningful
// compared with each other.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// "kind: display" of a failed result, for comparisons in tables.
template <class R>
std::string error_text(const R& result) {
  // A success is the text "ok", so success and error outcomes can be compared as strings in the
  // same table.
  if (result.ok()) return "ok";
  return std::string(error_kind_label(result.error().kind())) + ": " + result.error().display();
}

// Every variant of a file decoded for the selected samples (all when empty): dosages
// (NaN where missing), variant-major, and the variant records.
struct DecodedFile {
  std::vector<SampleRecord> samples;
  std::vector<VariantRecord> variants;
  std::vector<std::vector<float>> dosages;
  // One flag per variant, taken from the block header and not from the selected samples.
  std::vector<bool> phased;
};

// Per variant, the order is: identifying data, then the payload (read and decompressed into
// `buffers.payload`), then block validation for the phased flag, then dosages for `selected`.
// `buffers` is reused across variants. The loop runs to the header's variant count, not to the end
// of the file.
inline Result<DecodedFile> decode_whole_file(const std::string& path,
                                             const std::optional<std::string>& sample_path,
                                             std::vector<std::uint64_t> selected = {}) {
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession session, BgenReadSession::open_owned(path));
  DecodedFile out;
  TAMSU_ASSIGN_OR_RETURN(out.samples, read_bgen_samples_inner(session.reader, path, sample_path,
                                                              session.header));
  // An empty selection means every sample, in the order the sample list was read.
  if (selected.empty()) {
    for (std::uint64_t i = 0; i < out.samples.size(); ++i) selected.push_back(i);
  }
  // Variants are read from `seek_to_variants` rather than from wherever reading the sample list
  // left the reader.
  session.seek_to_variants();
  DosageDecodeBuffers buffers;
  for (std::uint32_t i = 0; i < session.header.variant_count; ++i) {
    TAMSU_ASSIGN_OR_RETURN(VariantRecord record,
                           read_layout2_variant_identifying_data(session.reader, path));
    TAMSU_TRY(read_layout2_probability_payload_into(session.reader, path,
                                                    session.header.compression,
                                                    session.header.sample_count, buffers.payload));
    TAMSU_ASSIGN_OR_RETURN(const DecodedDosageVariant block,
                           DecodedDosageVariant::decode(path, buffers.payload.decompressed,
                                                        session.header.sample_count));
    out.phased.push_back(block.phased);
    TAMSU_TRY(decode_buffered_dosage_values(path, session.header.sample_count, selected, buffers));
    // Copied because the next variant overwrites `buffers.values`.
    std::vector<float> values = buffers.values;
    // The missing list holds positions within `selected`, not sample indexes. Those positions are
    // overwritten with NaN.
    for (const std::uint64_t m : buffers.missing) values[m] = std::nanf("");
    out.dosages.push_back(std::move(values));
    out.variants.push_back(std::move(record));
  }
  return out;
}

}  // namespace tamsu::bgen::testing
