/*
 * Parses the parts of a BGEN file other than the probabilities: the fixed header and its flags,
 * the sample identifiers and each layout 2 variant's identifying fields. read_bgen_metadata ties
 * them together. It opens and validates the header, then reads the samples from the embedded block
 * or the companion file. It then seeks to the first variant and walks every variant, appending
 * ids, chromosomes, positions and alleles to column buffers while skipping the probability
 * payloads. The embedded identifier block is read from wherever the reader stands, so it must be
 * read straight after the flags. A variant whose allele count is not 2 stops any of these walks
 * with an unsupported-representation error.
 */
#include "io/formats/bgen/header.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/stream/fields.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::bgen {

namespace {

// Bits 2 to 5 of the flags hold the layout number, and bit 31 marks embedded sample identifiers.
// For example, flags 0x9 give (0x9 & 0x3C) >> 2 = 2, which is layout 2.
constexpr std::uint32_t kLayoutMask = 0x3Cu;
constexpr std::uint32_t kSampleIdentifiersFlag = 0x80000000u;

// Layout numbers other than 1 and 2 map to other, and validate refuses everything except layout2.
BgenLayout layout_from_flags(std::uint32_t flags) {
  switch ((flags & kLayoutMask) >> 2) {
    case 1: return BgenLayout::layout1;
    case 2: return BgenLayout::layout2;
    default: return BgenLayout::other;
  }
}

TamsuError header_too_short(std::string_view path) {
  return TamsuError::invalid_source(path, "bgen header length is smaller than 20 bytes");
}

TamsuError duplicate_sample(std::string_view path, std::string_view iid) {
  return TamsuError::invalid_source(path, "bgen duplicate sample identifier: " + std::string(iid));
}

SampleRecord sample_record(std::string_view iid) {
  SampleRecord record;
  record.iid = std::string(iid);
  return record;
}

// Reads from the reader's position a u32 block length, a u32 count, and then count identifiers,
// each with a u16 length prefix. The block length counts both u32 fields, so the identifiers must
// fill exactly block_length - 8 bytes.
Result<std::vector<SampleRecord>> read_embedded_samples(BgenFileReader& reader,
                                                        std::string_view path,
                                                        const BgenHeader& header) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t block_length, read_u32_le(reader, path));
  // A length below 8 could not hold its own two fields, and block_length - 8 would wrap around.
  if (block_length < 8) {
    return TamsuError::invalid_source(path, "bgen sample identifiers block is too short");
  }
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t count, read_u32_le(reader, path));
  if (count != header.sample_count) {
    return TamsuError::invalid_source(
        path, "bgen sample identifiers count does not match header sample count");
  }
  TAMSU_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> block,
                         read_exact_vec(reader, path, block_length - 8));
  ByteCursor cursor{block, 0};
  std::vector<SampleRecord> records;
  // Each identifier takes at least three bytes, which bounds a count the block cannot
  // hold before anything is reserved for it.
  records.reserve(std::min<std::size_t>(count, block.size() / 3));
  // The views point into block, so the duplicate check copies no identifier text.
  std::unordered_set<std::string_view> seen;
  seen.reserve(records.capacity());
  for (std::uint32_t i = 0; i < count; ++i) {
    TAMSU_ASSIGN_OR_RETURN(const std::string_view iid,
                           read_len_prefixed_string_u16(cursor, path, "sample identifier"));
    // Identifiers come out non-empty and unique: an empty one is refused and a repeated one fails
    // with duplicate_sample.
    if (iid.empty()) return TamsuError::invalid_source(path, "bgen sample identifier is empty");
    if (!seen.insert(iid).second) return duplicate_sample(path, iid);
    records.push_back(sample_record(iid));
  }
  // Bytes left after count identifiers mean the block length and the count disagree.
  if (cursor.remaining() != 0) {
    return TamsuError::invalid_source(
        path, "bgen sample identifiers block length does not match decoded sample identifiers");
  }
  return records;
}

Result<std::vector<SampleRecord>> read_companion_samples(std::string_view sample_path,
                                                         const BgenHeader& header) {
  std::vector<SampleRecord> records;
  std::unordered_set<std::string> seen;
  TAMSU_TRY(stream::for_each_table_line(sample_path, [&](std::string_view line,
                                                         std::uint64_t number) -> Status {
    // The column-name and column-type lines, whatever they hold.
    if (number <= 2) return ok_status();
    std::string_view iid;
    if (!stream::WhitespaceFields(line).next(iid)) return ok_status();
    if (!seen.emplace(iid).second) return duplicate_sample(sample_path, iid);
    records.push_back(sample_record(iid));
    return ok_status();
  }));
  // The count is compared only after the whole file is read, so the error can report both numbers.
  // For example, a header count of 3 with 4 data lines gives "expected 3, found 4".
  if (records.size() != header.sample_count) {
    return TamsuError::invalid_source(
        sample_path, "bgen companion sample count does not match header sample count: expected " +
                         std::to_string(header.sample_count) + ", found " +
                         std::to_string(records.size()));
  }
  return records;
}

TamsuError multiallelic_variant() {
  return TamsuError::unsupported_representation(
      "unsupported bgen multiallelic variant metadata; only biallelic records are supported");
}

}  // namespace

// Fields are read in file order: offset, header length, variant count, sample count, then a magic
// that must be one of the two accepted four-byte values. Any extra header bytes are skipped before
// the flags.
Result<BgenHeader> BgenHeader::read_from(BgenFileReader& reader, std::string_view path) {
  BgenHeader header;
  TAMSU_ASSIGN_OR_RETURN(header.offset, read_u32_le(reader, path));
  TAMSU_ASSIGN_OR_RETURN(header.header_length, read_u32_le(reader, path));
  TAMSU_ASSIGN_OR_RETURN(header.variant_count, read_u32_le(reader, path));
  TAMSU_ASSIGN_OR_RETURN(header.sample_count, read_u32_le(reader, path));
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* magic, reader.take(4));
  if (std::memcmp(magic, "bgen", 4) != 0 && std::memcmp(magic, "\0\0\0\0", 4) != 0) {
    return TamsuError::invalid_source(path, "invalid bgen magic bytes");
  }
  // The 20 bytes are the header length, the two counts, the magic and the flags. A smaller
  // header_length would make the skip below wrap around.
  if (header.header_length < 20) return header_too_short(path);
  TAMSU_TRY(skip_exact(reader, path, header.header_length - 20));
  TAMSU_ASSIGN_OR_RETURN(const std::uint32_t flags, read_u32_le(reader, path));
  // The low two flag bits are the compression code, 0 to 3.
  header.compression = static_cast<std::uint8_t>(flags & 3u);
  header.layout = layout_from_flags(flags);
  header.has_sample_identifiers = (flags & kSampleIdentifiersFlag) != 0;
  return header;
}

// read_from accepts any layout and compression. This is where an offset inside the header, any
// layout but 2, and the reserved compression are refused.
Status BgenHeader::validate(const BgenHeader& header, std::string_view path) {
  if (header.header_length < 20) return header_too_short(path);
  // Variants start at offset + 4, so offset must at least reach the end of the header.
  if (header.offset < header.header_length) {
    return TamsuError::invalid_source(path, "bgen header length exceeds variant data offset");
  }
  if (header.layout != BgenLayout::layout2) {
    return TamsuError::unsupported_representation("bgen metadata parsing requires layout 2");
  }
  if (header.compression == kCompressionReserved) {
    return TamsuError::unsupported_representation("bgen compression value is reserved");
  }
  return ok_status();
}

// The reader is left just after the flags, where the embedded sample block begins.
Result<BgenReadSession> BgenReadSession::open_owned(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(BgenFileReader reader, BgenFileReader::open(path));
  TAMSU_ASSIGN_OR_RETURN(const BgenHeader header, BgenHeader::read_from(reader, path));
  TAMSU_TRY(BgenHeader::validate(header, path));
  return BgenReadSession{std::string(path), std::move(reader), header};
}

Result<std::vector<SampleRecord>> read_bgen_samples_inner(
    BgenFileReader& reader, std::string_view bgen_path,
    const std::optional<std::string>& sample_path, const BgenHeader& header) {
  // Embedded identifiers take precedence; without them a companion path is required.
  if (header.has_sample_identifiers) return read_embedded_samples(reader, bgen_path, header);
  if (!sample_path) {
    return TamsuError::invalid_source(
        bgen_path,
        "bgen sample identifiers require embedded identifiers or a companion sample path");
  }
  return read_companion_samples(*sample_path, header);
}

// Each text overwrites the record's existing string. id takes the variant id and is then replaced
// by the rsid when the rsid is non-empty. For example, id "snp1" with rsid "rs123" gives "rs123",
// while an empty rsid leaves "snp1".
Status read_layout2_variant_identifying_data_into(BgenFileReader& reader, std::string_view path,
                                                  VariantRecord& record) {
  const auto assign_to = [](std::string& out) {
    return [&out](std::string_view text) {
      out.assign(text);
      return ok_status();
    };
  };
  TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant id", assign_to(record.id)));
  TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant rsid", [&](std::string_view rsid) {
    if (!rsid.empty()) record.id.assign(rsid);
    return ok_status();
  }));
  TAMSU_TRY(
      read_len_prefixed_utf8_u16_with(reader, path, "variant chromosome", assign_to(record.chrom)));
  // The six fixed bytes are a u32 position followed by a u16 allele count, which must be 2.
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* fixed, reader.take(6));
  record.pos = load_u32_le(fixed);
  if (load_u16_le(fixed + 4) != 2) return multiallelic_variant();
  std::vector<std::uint8_t> scratch;
  TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                            assign_to(record.a0)));
  TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                            assign_to(record.a1)));
  // a0 and a1 are copied into the source alleles and into ref and the single alt. The optionals
  // are created once and then reused across calls. qual is always cleared.
  record.source_a0.assign(record.a0);
  record.source_a1.assign(record.a1);
  if (!record.ref_allele) record.ref_allele.emplace();
  record.ref_allele->assign(record.a0);
  if (!record.alt_alleles) record.alt_alleles.emplace();
  record.alt_alleles->assign(record.a1);
  record.qual.reset();
  return ok_status();
}

Status skip_layout2_variant_identifying_data(BgenFileReader& reader, std::string_view path) {
  // The texts are not used, so they are neither copied nor checked.
  TAMSU_TRY(skip_len_prefixed_string_u16(reader, path));
  TAMSU_TRY(skip_len_prefixed_string_u16(reader, path));
  TAMSU_TRY(skip_len_prefixed_string_u16(reader, path));
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* fixed, reader.take(6));
  if (load_u16_le(fixed + 4) != 2) return multiallelic_variant();
  TAMSU_TRY(skip_len_prefixed_string_u32(reader, path));
  return skip_len_prefixed_string_u32(reader, path);
}

// Walks variant_count blocks from the reader's position, appending one row per block. Each
// probability payload is skipped according to the header's compression.
Result<VariantMetadataBuffers> read_layout2_variant_metadata(BgenFileReader& reader,
                                                             std::string_view path,
                                                             std::uint32_t variant_count,
                                                             std::uint8_t compression) {
  // Room for no more rows than the rest of the file can hold.
  const std::uint64_t fit = reader.remaining() / kMinimumLayout2VariantBytes;
  // For example, with 1,000,000 declared variants but 2,400 bytes left, only 2400 / 24 = 100 rows
  // are reserved.
  VariantMetadataBuffers buffers = VariantMetadataBuffers::with_capacity(
      static_cast<std::size_t>(std::min<std::uint64_t>(variant_count, fit)));
  // Texts go from the reader's buffer straight into the columns.
  const auto append_to = [](StringColumnBuffers& column) {
    return [&column](std::string_view text) { return column.append_value(text); };
  };
  std::vector<std::uint8_t> scratch;
  for (std::uint32_t i = 0; i < variant_count; ++i) {
    // row is taken before the id is appended, so it indexes the row just added when the rsid
    // replaces it.
    const std::size_t row = buffers.id.row_count();
    TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant id", append_to(buffers.id)));
    TAMSU_TRY(read_len_prefixed_utf8_u16_with(
        reader, path, "variant rsid", [&](std::string_view rsid) {
          return rsid.empty() ? ok_status() : buffers.id.replace_value(row, rsid);
        }));
    TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant chromosome",
                                              append_to(buffers.chrom)));
    TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* fixed, reader.take(6));
    if (load_u16_le(fixed + 4) != 2) return multiallelic_variant();
    buffers.pos.push_back(static_cast<std::int64_t>(load_u32_le(fixed)));
    TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                              append_to(buffers.a0)));
    TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                              append_to(buffers.a1)));
    TAMSU_TRY(skip_layout2_probability_payload_raw(reader, path, compression));
  }
  if (buffers.row_count() != variant_count) {
    return TamsuError::invalid_source(
        path, "bgen parsed variant count does not match header variant count");
  }
  return buffers;
}

// Samples are read first, while the reader still stands after the flags; only then does it seek to
// the variants.
Result<SourceMetadata> read_bgen_metadata(std::string_view bgen_path,
                                          const std::optional<std::string>& sample_path) {
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession session, BgenReadSession::open_owned(bgen_path));
  TAMSU_ASSIGN_OR_RETURN(
      const std::vector<SampleRecord> samples,
      read_bgen_samples_inner(session.reader, session.path, sample_path, session.header));
  session.reader.limit_read_ahead(kIdentifyingWalkReadAhead);
  session.seek_to_variants();
  TAMSU_ASSIGN_OR_RETURN(
      VariantMetadataBuffers variants,
      read_layout2_variant_metadata(session.reader, session.path, session.header.variant_count,
                                    session.header.compression));
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers sample_buffers,
                         SampleMetadataBuffers::from_records(samples, false));
  SourceMetadata metadata;
  metadata.samples = std::move(sample_buffers);
  metadata.variants = std::move(variants);
  // supports_haplo and phased are set false whatever the blocks' phasing, which this metadata walk
  // never decodes.
  metadata.supports_geno = true;
  metadata.supports_haplo = false;
  metadata.phased = false;
  return metadata;
}

}  // namespace tamsu::bgen
