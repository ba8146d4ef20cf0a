/*
 * Parses the fixed 12-byte PGEN header and, depending on the mode byte, either checks a
 * fixed-width file's exact length or reads the variable-width variant table into per-variant
 * record types and record byte offsets. read_supported_pgen_header and its prefix variant open the
 * file and both go through read_supported_pgen_header_inner, which dispatches on byte 2. On the
 * variable-width path, variable_table_layout turns the control byte into table widths,
 * variable_header_end sizes the whole table, and extend_record_offsets chains each block's stored
 * offset to the running sum of record lengths. The prefix reader does the same for only the first
 * requested variants. The remaining exported functions check counts against psam/pvar and reject
 * record types the decoder does not handle.
 */
#include "io/formats/plink2/pgen/header.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "io/formats/plink2/pgen/bitpack.hpp"

namespace tamsu::plink2 {

namespace {

// Control-byte bits 6-7 (and fixed-width byte 11 bits 6-7) equal to 3 announce one
// provisional-REF flag bit per variant, stored as whole bytes.
constexpr std::uint8_t kProvisionalRefFlagsStored = 3;

TamsuError invalid(std::string_view path, std::string message) {
  return TamsuError::invalid_source(path, message);
}

TamsuError unexpected_eof(std::string_view path) {
  return TamsuError::read(path, unexpected_eof_error_code());
}

// Little-endian value of `width` bytes; width must be at most 8 or the shift passes 64 bits.
std::uint64_t load_le(const std::uint8_t* bytes, std::uint32_t width) {
  std::uint64_t value = 0;
  for (std::uint32_t k = 0; k < width; ++k) value |= std::uint64_t{bytes[k]} << (8 * k);
  return value;
}

const char* fixed_width_flags_message(PgenStorageMode storage) {
  switch (storage) {
    case PgenStorageMode::FixedDosage:
      return "unsupported pgen header flags; only fixed-width biallelic dosage without header "
             "extensions is supported";
    case PgenStorageMode::FixedPhasedDosage:
      return "unsupported pgen header flags; only fixed-width biallelic phased dosage without "
             "header extensions is supported";
    default:
      return "unsupported pgen header flags; only fixed-width biallelic hardcalls without header "
             "extensions are supported";
  }
}

// Bits 0-5 of byte 11 must be clear; bits 6-7 give the provisional-REF status (3: one
// flag bit per variant follows the byte).
Result<PgenHeader> fixed_width_header(std::string_view path, const File& file, PgenHeader header,
                                      std::uint8_t flags) {
  // With byte 11 equal to 0xC0 and M = 10, N = 5 in FixedDosage mode: record bytes are 2 + 10 =
  // 12, two flag bytes follow the header, records start at 14, and the file must be exactly 134
  // bytes.
  if ((flags & 0x3F) != 0) return invalid(path, fixed_width_flags_message(header.storage));
  const std::uint64_t flag_bytes =
      (flags >> 6) == kProvisionalRefFlagsStored ? ceil_div(header.variant_count, 8) : 0;
  header.fixed_record_bytes = fixed_width_record_bytes(header.storage, header.sample_count);
  header.fixed_records_offset = kPgenFixedHeaderBytes + flag_bytes;
  std::uint64_t payload = 0;
  std::uint64_t expected = 0;
  // The overflow builtins reject a product or sum that wraps instead of comparing the file length
  // to a wrapped value.
  if (__builtin_mul_overflow(header.variant_count, header.fixed_record_bytes, &payload) ||
      __builtin_add_overflow(payload, header.fixed_records_offset, &expected)) {
    return invalid(path, "pgen payload length is out of range");
  }
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t length, file.length());
  // Equality is required, so both truncated files and trailing bytes are rejected.
  if (length != expected) {
    return invalid(path, "pgen payload length " + std::to_string(length) +
                             " does not match fixed-width header");
  }
  return header;
}

// The layout of the variable-width table, from the control byte and M.
struct VariableTableLayout {
  std::uint64_t block_count = 0;
  std::uint32_t length_width = 0;  // w
  bool half_byte_types = false;
  bool flag_bytes = false;

  // Every block but the last is full; the last holds the remainder. Requires block < block_count,
  // or the subtraction wraps.
  std::uint64_t block_variants(std::uint64_t block, std::uint64_t variant_count) const {
    return std::min(kPgenVariantBlockSize, variant_count - block * kPgenVariantBlockSize);
  }
  std::uint64_t type_bytes(std::uint64_t variants) const {
    // With half-byte types two variants share a byte, so 5 variants need 3 type bytes.
    return half_byte_types ? ceil_div(variants, 2) : variants;
  }
  // Types, lengths and flag bytes of a block of `variants` variants (M < 2^32, so no
  // overflow).
  std::uint64_t block_table_bytes(std::uint64_t variants) const {
    // Per block the table stores all types, then all lengths, then the flag bytes, in that order.
    const std::uint64_t flags = flag_bytes ? ceil_div(variants, 8) : 0;
    return type_bytes(variants) + variants * length_width + flags;
  }
};

Result<VariableTableLayout> variable_table_layout(std::string_view path, std::uint8_t control,
                                                  std::uint64_t variant_count) {
  // The low nibble packs both choices: format 5 gives 2-byte lengths with full-byte types, format
  // 2 gives 3-byte lengths with half-byte types.
  const std::uint8_t format = control & 0x0F;
  if (format >= 8) {
    return invalid(path, "unsupported pgen variant-record type/length format " +
                             std::to_string(format));
  }
  // Bits 4-5 announce an allele-count table, which this reader cannot size, so it stops here
  // rather than misreading later offsets.
  if ((control & 0x30) != 0) {
    return invalid(path, "unsupported pgen allele-count table; multiallelic PGEN decode is not "
                         "implemented");
  }
  VariableTableLayout layout;
  // A zero variant count gives zero blocks; the full reader rejects that later, the prefix reader
  // returns early.
  layout.block_count = ceil_div(variant_count, kPgenVariantBlockSize);
  layout.length_width = (format & 3) + 1;
  layout.half_byte_types = format < 4;
  layout.flag_bytes = (control >> 6) == kProvisionalRefFlagsStored;
  return layout;
}

// 12 + 8B + every block's table bytes.
Result<std::uint64_t> variable_header_end(std::string_view path, const VariableTableLayout& layout,
                                          std::uint64_t variant_count) {
  std::uint64_t end = kPgenFixedHeaderBytes;
  // Sum of the fixed header, one 8-byte offset per block, and every block's table; each addition
  // is checked so a huge M cannot wrap the end.
  if (__builtin_add_overflow(end, 8 * layout.block_count, &end)) {
    return invalid(path, "pgen variable-width header is out of range");
  }
  for (std::uint64_t block = 0; block < layout.block_count; ++block) {
    const std::uint64_t variants = layout.block_variants(block, variant_count);
    const std::uint64_t bytes = layout.block_table_bytes(variants);
    if (__builtin_add_overflow(end, bytes, &end)) {
      return invalid(path, "pgen variable-width header is out of range");
    }
  }
  return end;
}

// Reads [offset, offset + count) after checking it against the file length, so that
// a declared size never allocates more than the file holds.
Status read_header_region(std::string_view path, const File& file, std::uint64_t file_length,
                          std::uint64_t offset, std::uint64_t count,
                          std::vector<std::uint8_t>& out) {
  // Written as `count > file_length - offset` so the check itself cannot overflow the way `offset
  // + count` could.
  if (offset > file_length || count > file_length - offset) return unexpected_eof(path);
  out.resize(count);
  return file.read_exact_at(offset, out);
}

void append_record_types(const std::uint8_t* bytes, std::uint64_t variants, bool half_byte,
                         std::vector<std::uint8_t>& types) {
  if (!half_byte) {
    types.insert(types.end(), bytes, bytes + variants);
    return;
  }
  for (std::uint64_t k = 0; k < variants; ++k) {
    // Even indices take the low nibble and odd indices the high nibble of byte k / 2.
    types.push_back((bytes[k / 2] >> (4 * (k % 2))) & 0x0F);
  }
}

Status validate_record_types(std::string_view path, const std::vector<std::uint8_t>& types) {
  for (std::uint64_t i = 0; i < types.size(); ++i) {
    // The index passed is the global variant index, which the block-start rule depends on.
    TAMSU_TRY(validate_supported_variable_record_type_at(path, i, types[i]));
  }
  return ok_status();
}

// Checks block `block`'s offset against the table built so far and extends the table
// by the given record lengths.
Status extend_record_offsets(std::string_view path, std::uint64_t block, std::uint64_t block_offset,
                             std::uint64_t header_end, const std::uint8_t* lengths,
                             std::uint64_t count, std::uint32_t width,
                             std::vector<std::uint64_t>& offsets) {
  // Block 0 seeds the table and must begin right after the header table; later blocks must begin
  // exactly where the previous block's records ended, so the stored block offsets add no
  // information beyond a consistency check.
  if (block == 0) {
    if (block_offset != header_end) {
      return invalid(path, "pgen first variant-block offset does not match header length");
    }
    offsets.push_back(block_offset);
  } else if (offsets.empty() || offsets.back() != block_offset) {
    return invalid(path, "pgen variant-block offset does not match preceding record lengths");
  }
  std::uint64_t offset = offsets.back();
  // Each pushed value is the end of one record, so after all blocks record i occupies [offsets[i],
  // offsets[i + 1]).
  for (std::uint64_t k = 0; k < count; ++k) {
    if (__builtin_add_overflow(offset, load_le(lengths + k * width, width), &offset)) {
      return invalid(path, "pgen record offset is out of range");
    }
    offsets.push_back(offset);
  }
  return ok_status();
}

Result<PgenHeader> variable_width_header(std::string_view path, const File& file,
                                         PgenHeader header, std::uint8_t control) {
  const std::uint64_t m = header.variant_count;
  TAMSU_ASSIGN_OR_RETURN(const VariableTableLayout layout, variable_table_layout(path, control, m));
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t file_length, file.length());
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t header_end, variable_header_end(path, layout, m));
  std::vector<std::uint8_t> body;
  // The whole table is read in one call; read_header_region caps it by the file length before
  // allocating.
  TAMSU_TRY(read_header_region(path, file, file_length, kPgenFixedHeaderBytes,
                               header_end - kPgenFixedHeaderBytes, body));
  std::vector<std::uint64_t> block_offsets(layout.block_count);
  for (std::uint64_t b = 0; b < layout.block_count; ++b) {
    block_offsets[b] = load_le(&body[8 * b], 8);
  }

  header.record_types.reserve(m);
  std::size_t at = 8 * layout.block_count;
  // Remembers where each block's lengths start inside `body`, i.e. right after that block's type
  // bytes.
  std::vector<std::size_t> lengths_at(layout.block_count);
  for (std::uint64_t b = 0; b < layout.block_count; ++b) {
    const std::uint64_t variants = layout.block_variants(b, m);
    append_record_types(&body[at], variants, layout.half_byte_types, header.record_types);
    lengths_at[b] = at + layout.type_bytes(variants);
    at += layout.block_table_bytes(variants);
  }
  // Types are validated before offsets are built, so an unsupported type is reported even when
  // offsets are also inconsistent.
  TAMSU_TRY(validate_record_types(path, header.record_types));
  // A file with no variants has no block offsets and is rejected by this reader.
  if (layout.block_count == 0) {
    return invalid(path, "pgen variable-width header did not yield one offset per variant");
  }
  header.record_offsets.reserve(m + 1);
  for (std::uint64_t b = 0; b < layout.block_count; ++b) {
    TAMSU_TRY(extend_record_offsets(path, b, block_offsets[b], header_end, &body[lengths_at[b]],
                                    layout.block_variants(b, m), layout.length_width,
                                    header.record_offsets));
  }
  // M + 1 entries: the start of the first record plus one end per variant.
  if (header.record_offsets.size() != m + 1) {
    return invalid(path, "pgen variable-width header did not yield one offset per variant");
  }
  // Only the last record end is compared with the file length.
  if (file_length < header.record_offsets.back()) {
    return invalid(path, "pgen variable-width records extend past end of file");
  }
  return header;
}

// Reads the table of the first P variants only; the table bytes of later variants are
// never read.
Result<PgenHeader> variable_width_header_prefix(std::string_view path, const File& file,
                                                PgenHeader header, std::uint8_t control,
                                                std::uint64_t limit) {
  const std::uint64_t m = header.variant_count;
  TAMSU_ASSIGN_OR_RETURN(const VariableTableLayout layout, variable_table_layout(path, control, m));
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t file_length, file.length());
  std::vector<std::uint8_t> offsets_bytes;
  // All block offsets are read even for a small limit, since they are only 8 bytes per block.
  TAMSU_TRY(read_header_region(path, file, file_length, kPgenFixedHeaderBytes,
                               8 * layout.block_count, offsets_bytes));
  const std::uint64_t wanted = std::min(limit, m);
  // Unlike the full reader, no variants is accepted here and leaves both vectors empty.
  if (m == 0) return header;
  // The full table end is still needed because block 0's offset must equal it.
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t header_end, variable_header_end(path, layout, m));

  std::vector<std::uint8_t> types_bytes;
  std::vector<std::uint8_t> lengths_bytes;
  std::uint64_t block_at = kPgenFixedHeaderBytes + 8 * layout.block_count;
  // Stops at the first block that starts at or past `wanted`; every earlier block was taken in
  // full, so the next block's offset check in extend_record_offsets compares against a complete
  // previous block.
  for (std::uint64_t b = 0; b < layout.block_count && b * kPgenVariantBlockSize < wanted; ++b) {
    const std::uint64_t variants = layout.block_variants(b, m);
    const std::uint64_t taken = std::min(variants, wanted - b * kPgenVariantBlockSize);
    TAMSU_TRY(read_header_region(path, file, file_length, block_at, layout.type_bytes(taken),
                                 types_bytes));
    append_record_types(types_bytes.data(), taken, layout.half_byte_types, header.record_types);
    // Lengths sit after the block's full type bytes, not after the `taken` ones just read, and
    // `block_at` likewise advances by the full block table.
    const std::uint64_t lengths_at = block_at + layout.type_bytes(variants);
    TAMSU_TRY(read_header_region(path, file, file_length, lengths_at, taken * layout.length_width,
                                 lengths_bytes));
    TAMSU_TRY(extend_record_offsets(path, b, load_le(&offsets_bytes[8 * b], 8), header_end,
                                    lengths_bytes.data(), taken, layout.length_width,
                                    header.record_offsets));
    block_at += layout.block_table_bytes(variants);
  }
  TAMSU_TRY(validate_record_types(path, header.record_types));
  // A limit of zero yields no offsets, hence the emptiness check before back(); otherwise there
  // are wanted + 1 offsets.
  if (!header.record_offsets.empty() && header.record_offsets.back() > file_length) {
    return invalid(path, "pgen variable-width records extend past end of file");
  }
  return header;
}

}  // namespace

std::uint64_t fixed_width_record_bytes(PgenStorageMode storage, std::uint64_t sample_count) {
  // Two bits per hard call; for N = 5 the record is 2 bytes, 12 with unphased dosages (2 bytes per
  // sample) and 22 with phased dosages (4 bytes per sample).
  const std::uint64_t hardcalls = ceil_div(sample_count, 4);
  switch (storage) {
    case PgenStorageMode::FixedDosage:
      return hardcalls + 2 * sample_count;
    case PgenStorageMode::FixedPhasedDosage:
      return hardcalls + 4 * sample_count;
    default:
      return hardcalls;
  }
}

std::string unsupported_mode_message(std::uint8_t mode, bool prefix) {
  char hex[8];
  // "0x" plus two hex digits and the terminator fit in the 8-byte buffer.
  std::snprintf(hex, sizeof hex, "0x%02x", mode);
  return std::string("unsupported pgen mode ") + hex +
         (prefix ? "; only fixed-width and variable-width biallelic hardcalls or unphased "
                   "dosages are supported"
                 : "; only fixed-width and variable-width biallelic hardcalls are supported");
}

Result<PgenHeader> read_supported_pgen_header_inner(std::string_view path, const File& file,
                                                    bool prefix, std::uint64_t limit) {
  std::array<std::uint8_t, kPgenFixedHeaderBytes> bytes{};
  TAMSU_TRY(file.read_exact_at(0, bytes));
  // Bytes 3-6 hold M and bytes 7-10 hold N, both 32-bit little-endian, and byte 11 is the
  // flags/control byte passed on.
  if (bytes[0] != 0x6C || bytes[1] != 0x1B) return invalid(path, "invalid pgen magic bytes");
  PgenHeader header;
  header.variant_count = load_le(&bytes[3], 4);
  header.sample_count = load_le(&bytes[7], 4);
  header.hardcall_track_bytes = ceil_div(header.sample_count, 4);
  switch (bytes[2]) {
    case 0x02:
    case 0x03:
    case 0x04:
      // The enum value is taken straight from the mode byte, so PgenStorageMode's fixed-width
      // members must equal 0x02-0x04.
      header.storage = static_cast<PgenStorageMode>(bytes[2]);
      return fixed_width_header(path, file, std::move(header), bytes[11]);
    case 0x10:
      header.storage = PgenStorageMode::VariableWidth;
      // The prefix flag chooses between reading the table for the first `limit` variants and
      // reading the full table.
      return prefix ? variable_width_header_prefix(path, file, std::move(header), bytes[11], limit)
                    : variable_width_header(path, file, std::move(header), bytes[11]);
    default:
      return invalid(path, unsupported_mode_message(bytes[2], prefix));
  }
}

Result<PgenHeader> read_supported_pgen_header(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(const File file, File::open_read(path));
  return read_supported_pgen_header_inner(path, file, false, 0);
}

Result<PgenHeader> read_supported_pgen_header_prefix(std::string_view path, std::uint64_t limit) {
  TAMSU_ASSIGN_OR_RETURN(const File file, File::open_read(path));
  return read_supported_pgen_header_inner(path, file, true, limit);
}

Result<File> open_pgen_payload(std::string_view path) { return File::open_read(path); }

Status validate_plink2_sample_count(std::string_view path, const PgenHeader& header,
                                    std::uint64_t psam_sample_count) {
  // Only exact equality passes; the message reports both counts.
  if (psam_sample_count == header.sample_count) return ok_status();
  return invalid(path, "pgen sample count " + std::to_string(header.sample_count) +
                           " does not match psam sample count " +
                           std::to_string(psam_sample_count));
}

Status validate_plink2_dimensions(std::string_view path, const PgenHeader& header,
                                  std::uint64_t psam_sample_count,
                                  std::uint64_t pvar_variant_count) {
  // Sample count is checked first, so a file wrong in both counts reports only the samples.
  TAMSU_TRY(validate_plink2_sample_count(path, header, psam_sample_count));
  if (pvar_variant_count == header.variant_count) return ok_status();
  return invalid(path, "pgen variant count " + std::to_string(header.variant_count) +
                           " does not match pvar variant count " +
                           std::to_string(pvar_variant_count));
}

Status validate_supported_variable_record_type_at(std::string_view path,
                                                  std::uint64_t variant_index,
                                                  std::uint8_t record_type) {
  // Bit 3 marks a multiallelic patch set; bit 7 (phased dosages) needs one of the dosage bits 5-6.
  if (record_type & 0x08) return invalid(path, "unsupported pgen multiallelic hard-call patch set");
  if ((record_type & 0x80) && (record_type & 0x60) == 0) {
    return invalid(path, "pgen phased-dosage track is present without a dosage track");
  }
  const std::uint8_t main = record_type & 7;
  if (main == 5) return invalid(path, "unsupported pgen main-track compression type 5");
  // Types 2 and 3 are refused at a variant whose index is a multiple of the block size, i.e. the
  // first record of each block.
  if (variant_index % kPgenVariantBlockSize == 0 && (main == 2 || main == 3)) {
    return invalid(path,
                   "pgen LD-compressed record appears before any non-LD record in its variant "
                   "block; LD compression is forbidden for the first record of a variant block");
  }
  return ok_status();
}

bool pgen_table_has_dosage_track(const PgenHeader& header) {
  // True if any read type has bit 5 or 6 set; after a prefix read only the types read are
  // considered.
  return std::any_of(header.record_types.begin(), header.record_types.end(),
                     [](std::uint8_t type) { return (type & 0x60) != 0; });
}

}  // namespace tamsu::plink2
