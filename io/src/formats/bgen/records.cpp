/*
 * scan_bgen_records opens the file, moves to the first variant block and calls scan_record once
 * for each variant the header declares. A small read-ahead keeps the skipped probability blocks
 * from being read. Each call appends one block's identifying data to the table's columns, skips
 * the probability block by its stored length, and records where the block started and how many
 * bytes it spans.
 */
#include "io/formats/bgen/records.hpp"

#include <algorithm>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/io.hpp"

namespace tamsu::bgen {

namespace {

BgenRecordTable table_for(std::uint64_t rows) {
  const auto row_count = static_cast<std::size_t>(rows);
  BgenRecordTable table;
  for (StringColumnBuffers* text :
       {&table.chromosome, &table.rsid, &table.allele1, &table.allele2}) {
    text->offsets.reserve(row_count + 1);
  }
  for (std::vector<std::int64_t>* column : {&table.position, &table.number_of_alleles,
                                            &table.file_start_position, &table.size_in_bytes}) {
    column->reserve(row_count);
  }
  return table;
}

// The rsid and chromosome are appended before the allele count is checked. A refused variant fails
// the whole scan, so the partly filled row is never returned.
Status scan_record(BgenFileReader& reader, std::string_view path, std::uint8_t compression,
                   std::vector<std::uint8_t>& scratch, BgenRecordTable& table) {
  const auto append_to = [](StringColumnBuffers& column) {
    return [&column](std::string_view text) { return column.append_value(text); };
  };
  const std::uint64_t start = reader.position();
  TAMSU_TRY(skip_len_prefixed_string_u16(reader, path));  // the variant id: no index column
  TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant rsid", append_to(table.rsid)));
  TAMSU_TRY(read_len_prefixed_utf8_u16_with(reader, path, "variant chromosome",
                                            append_to(table.chromosome)));
  // These six fixed bytes hold the 32-bit position at offset 0 and the 16-bit allele count at
  // offset 4.
  TAMSU_ASSIGN_OR_RETURN(const std::uint8_t* fixed, reader.take(6));
  const std::uint16_t alleles = load_u16_le(fixed + 4);
  if (alleles < 2) {
    return TamsuError::invalid_source(path, "bgen variant declares " + std::to_string(alleles) +
                                                " alleles; at least 2 are needed");
  }
  table.position.push_back(load_u32_le(fixed));
  table.number_of_alleles.push_back(alleles);
  TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                            append_to(table.allele1)));
  TAMSU_TRY(read_len_prefixed_utf8_u32_with(reader, path, "variant allele", scratch,
                                            append_to(table.allele2)));
  // Alleles beyond the second are skipped by their 32-bit lengths.
  for (std::uint16_t k = 2; k < alleles; ++k) TAMSU_TRY(skip_len_prefixed_string_u32(reader, path));
  TAMSU_TRY(skip_layout2_probability_payload_raw(reader, path, compression));
  table.file_start_position.push_back(static_cast<std::int64_t>(start));
  // The size runs from the variant id to the end of the probability block, so start + size is the
  // next block's start.
  table.size_in_bytes.push_back(static_cast<std::int64_t>(reader.position() - start));
  return ok_status();
}

}  // namespace

Result<BgenRecordTable> scan_bgen_records(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(BgenReadSession file, BgenReadSession::open_owned(path));
  file.reader.limit_read_ahead(kIdentifyingWalkReadAhead);
  file.seek_to_variants();
  const std::uint32_t count = file.header.variant_count;
  // Room for no more rows than the rest of the file can hold.
  const std::uint64_t fit = file.reader.remaining() / kMinimumLayout2VariantBytes;
  BgenRecordTable table = table_for(std::min<std::uint64_t>(count, fit));
  std::vector<std::uint8_t> scratch;
  for (std::uint32_t i = 0; i < count; ++i) {
    TAMSU_TRY(scan_record(file.reader, file.path, file.header.compression, scratch, table));
  }
  return table;
}

}  // namespace tamsu::bgen
