/*
 * Parses the PLINK 1 .fam into sample records and reads the .bim as a stream of variant records;
 * both need at least six whitespace fields per non-blank line and ignore any fields after the
 * sixth. The .fam is read twice, once by count_fam_records to validate and count and once to fill
 * a vector reserved to that count. BimRecordReader hands out one record per call with a running
 * index, and parse_bim_metadata drains it into metadata buffers. Every missing field fails through
 * required_field with the table kind and line number.
 */
#include "io/formats/plink1/fam_bim.hpp"

namespace tamsu::plink1 {

using stream::WhitespaceFields;

namespace {

constexpr int kTableFields = 6;

// A parent column of exactly "0" means no parent; any other text is kept unchanged.
std::optional<std::string> unless_zero(std::string_view field) {
  if (field == "0") return std::nullopt;
  return std::string(field);
}

}  // namespace

// The error does not say which column ran out, only that the line has fewer than six fields.
Result<std::string_view> required_field(std::string_view path, std::string_view kind,
                                        std::uint64_t line_number, WhitespaceFields& fields) {
  std::string_view field;
  if (fields.next(field)) return field;
  return TamsuError::invalid_source(path, std::string(kind) + " line " +
                                              std::to_string(line_number) + " has fewer than " +
                                              std::to_string(kTableFields) + " fields");
}

namespace {

// The records a .fam holds, every line checked as the parse checks it: the count is
// reserved only for a table that will fill it.
Result<std::uint64_t> count_fam_records(std::string_view path) {
  std::uint64_t count = 0;
  TAMSU_TRY(stream::for_each_table_line(path, [&](std::string_view line,
                                                  std::uint64_t number) -> Status {
    if (stream::is_blank_line(line)) return ok_status();
    WhitespaceFields fields(line);
    // The fields are only checked, not kept, so a short line fails in this pass before anything is
    // allocated.
    for (int k = 0; k < kTableFields; ++k) TAMSU_TRY(required_field(path, "fam", number, fields));
    ++count;
    return ok_status();
  }));
  return count;
}

}  // namespace

Result<std::vector<SampleRecord>> parse_fam(std::string_view path) {
  // Know, then allocate: a table of millions of samples is never copied to grow.
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t count, count_fam_records(path));
  std::vector<SampleRecord> records;
  records.reserve(count);
  TAMSU_TRY(stream::for_each_table_line(path, [&](std::string_view line,
                                                  std::uint64_t number) -> Status {
    // Blank lines are skipped in both passes, so the filled vector matches the reserved count.
    if (stream::is_blank_line(line)) return ok_status();
    WhitespaceFields fields(line);
    std::string_view columns[kTableFields];
    for (std::string_view& column : columns) {
      TAMSU_ASSIGN_OR_RETURN(column, required_field(path, "fam", number, fields));
    }
    SampleRecord record;
    record.fid = std::string(columns[0]);
    record.iid = std::string(columns[1]);
    record.father = unless_zero(columns[2]);
    record.mother = unless_zero(columns[3]);
    // Sex and phenotype are kept as raw text without validation.
    record.sex = std::string(columns[4]);
    record.phenotype = std::string(columns[5]);
    records.push_back(std::move(record));
    return ok_status();
  }));
  return records;
}

Result<BimRecordReader> BimRecordReader::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(stream::LineReader lines, stream::open_table_lines(path));
  return BimRecordReader(std::move(lines));
}

// Skips blank lines, then takes the columns in .bim order: chromosome, id, genetic distance
// (discarded), position, allele 1, allele 2.
Result<std::optional<std::pair<std::uint64_t, VariantRecord>>> BimRecordReader::next_record() {
  using Next = std::optional<std::pair<std::uint64_t, VariantRecord>>;
  const std::string& path = lines_.path();
  std::string_view line;
  do {
    TAMSU_ASSIGN_OR_RETURN(const bool more, lines_.next_line(line));
    if (!more) return Next();
  } while (stream::is_blank_line(line));

  const std::uint64_t number = lines_.line_number();
  WhitespaceFields fields(line);
  TAMSU_ASSIGN_OR_RETURN(const std::string_view chrom, required_field(path, "bim", number, fields));
  TAMSU_ASSIGN_OR_RETURN(const std::string_view id, required_field(path, "bim", number, fields));
  TAMSU_TRY(required_field(path, "bim", number, fields));  // genetic distance, unused
  TAMSU_ASSIGN_OR_RETURN(const std::string_view pos_text,
                         required_field(path, "bim", number, fields));
  const char* reason = "";
  // The position must parse as an unsigned 32-bit decimal; on failure the parser's reason is
  // appended to the error.
  const std::optional<std::uint32_t> pos = parse_u32_decimal(pos_text, reason);
  if (!pos) {
    return TamsuError::invalid_source(path, "bim line " + std::to_string(number) +
                                                " has invalid position: " + reason);
  }
  TAMSU_ASSIGN_OR_RETURN(const std::string_view allele1, required_field(path, "bim", number, fields));
  TAMSU_ASSIGN_OR_RETURN(const std::string_view allele2, required_field(path, "bim", number, fields));

  VariantRecord record;
  record.chrom = std::string(chrom);
  record.id = std::string(id);
  // allele2 becomes a0 and allele1 becomes a1, so a1 is the allele whose copies the .bed
  // translation counts; the source fields hold the same orientation as read.
  record.a0 = std::string(allele2);
  record.a1 = std::string(allele1);
  record.source_a0 = record.a0;
  record.source_a1 = record.a1;
  record.pos = *pos;
  // The index counts only non-blank records and starts at 0.
  return Next(std::in_place, records_read_++, std::move(record));
}

Result<VariantMetadataBuffers> parse_bim_metadata(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(BimRecordReader reader, BimRecordReader::open(path));
  // No capacity is reserved because the .bim is not counted first; the buffers grow as records are
  // pushed.
  VariantMetadataBuffers buffers = VariantMetadataBuffers::with_capacity(0);
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(auto next, reader.next_record());
    if (!next) return buffers;
    TAMSU_TRY(buffers.push_record(next->second));
  }
}

}  // namespace tamsu::plink1
