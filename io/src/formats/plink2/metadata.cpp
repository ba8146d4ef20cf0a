/*
 * Parses the .pvar and .psam text of a PLINK 2 fileset and assembles its source metadata.
 * PvarLineReader yields data lines, skipping blank and "##" lines and taking the column layout
 * either from a "#CHROM" header or, without one, from the first data line; it numbers data rows
 * from 0. PvarRecordReader turns each line into a VariantRecord or only validates it.
 * parse_pvar_metadata and parse_pvar_source_window are built on it. parse_psam reads the sample
 * table, which must start with a header, and read_plink2_metadata combines the .pgen header, both
 * tables and a dimension check.
 */
#include "io/formats/plink2/metadata.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/decimal.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/stream/fields.hpp"
#include "io/stream/lines.hpp"

namespace tamsu::plink2 {

using stream::WhitespaceFields;

namespace {

// The path suffix alone decides whether the .pvar is decoded as zstd.
constexpr std::string_view kZstdSuffix = ".pvar.zst";

// Only ASCII letters are case-folded; other bytes must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The line without white space at either end (the same white space that separates
// fields).
std::string_view trim_line(std::string_view line) {
  // Spans from the start of the first field to the end of the last, keeping inner white space: "
  // a  b \r" gives "a  b"; a line with no fields gives an empty view.
  WhitespaceFields fields(line);
  std::string_view first;
  if (!fields.next(first)) return {};
  std::string_view last = first;
  std::string_view field;
  while (fields.next(field)) last = field;
  const char* end = last.data() + last.size();
  return std::string_view(first.data(), static_cast<std::size_t>(end - first.data()));
}

void split_fields(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  WhitespaceFields fields(text);
  std::string_view field;
  while (fields.next(field)) out.push_back(field);
}

// Returns the first matching column, compared without regard to ASCII case.
std::optional<std::uint64_t> find_column(const std::vector<std::string_view>& fields,
                                         std::string_view name) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (equals_ignore_ascii_case(fields[k], name)) return k;
  }
  return std::nullopt;
}

// A float as the reference parser reads it: optional sign, decimal or exponent form,
// "inf", "infinity" or "nan" in any case; overflow gives infinity.
std::optional<float> parse_f32(std::string_view text) {
  // One leading '+' is stripped because from_chars rejects it; "+-1" and "++1" are refused so that
  // a second sign cannot slip through.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be consumed: "1.5x" is refused.
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  if (result.ec == std::errc()) return value;
  // An out-of-range float is parsed again as a double and narrowed; the text has already been
  // checked to be fully consumed, so the second parse reads the same digits.
  if (result.ec != std::errc::result_out_of_range) return std::nullopt;
  double wide = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), wide);
  return static_cast<float>(wide);
}

TamsuError line_error(std::string_view path, std::string_view kind, std::uint64_t line,
                      std::string_view what) {
  return TamsuError::invalid_source(path, std::string(kind) + " line " + std::to_string(line) +
                                              " " + std::string(what));
}

// The fields of a data line that a record or a metadata row needs.
struct PvarFields {
  // The views point into the line's text, so they stay valid only as long as that line's buffer.
  std::string_view chrom;
  std::string_view id;
  std::string_view ref;
  std::string_view alt;        // the whole ALT field
  std::string_view first_alt;  // up to the first comma
  std::optional<float> qual;
  std::uint32_t pos = 0;
};

// Every column in use, QUAL included when present, must exist on the line. POS must be an unsigned
// 32-bit decimal. The first ALT allele is the text before the first comma: "G,T" gives "G", while
// ",T" is refused as empty. A QUAL of "." or a non-finite value such as "nan" leaves qual unset;
// an unparseable QUAL is an error.
Result<PvarFields> convert_pvar_line(std::string_view path, const PvarLine& line,
                                     std::vector<std::string_view>& fields) {
  split_fields(line.text, fields);
  const PvarColumns& c = line.columns;
  std::uint64_t largest = std::max({c.chrom, c.pos, c.id, c.ref, c.alt});
  if (c.qual) largest = std::max(largest, *c.qual);
  if (largest >= fields.size()) {
    return line_error(path, "pvar", line.line_number, "has too few fields");
  }
  PvarFields out;
  const char* reason = "";
  const std::optional<std::uint32_t> pos = parse_u32_decimal(fields[c.pos], reason);
  if (!pos) {
    return line_error(path, "pvar", line.line_number,
                      std::string("has invalid position: ") + reason);
  }
  out.pos = *pos;
  out.alt = fields[c.alt];
  out.first_alt = out.alt.substr(0, out.alt.find(','));
  if (out.first_alt.empty()) {
    return line_error(path, "pvar", line.line_number, "has empty ALT allele");
  }
  if (c.qual && fields[*c.qual] != ".") {
    const std::optional<float> qual = parse_f32(fields[*c.qual]);
    if (!qual) {
      return line_error(path, "pvar", line.line_number,
                        "has invalid QUAL: invalid float literal");
    }
    if (std::isfinite(*qual)) out.qual = qual;
  }
  out.chrom = fields[c.chrom];
  out.id = fields[c.id];
  out.ref = fields[c.ref];
  return out;
}

// Copies the views into owned strings; REF fills a0, source_a0 and ref_allele, the first ALT fills
// a1 and source_a1, and alt_alleles keeps the whole comma list.
VariantRecord record_of(const PvarFields& fields) {
  VariantRecord record;
  record.chrom = std::string(fields.chrom);
  record.id = std::string(fields.id);
  record.a0 = std::string(fields.ref);
  record.a1 = std::string(fields.first_alt);
  record.source_a0 = record.a0;
  record.source_a1 = record.a1;
  record.ref_allele = record.a0;
  record.alt_alleles = std::string(fields.alt);
  record.qual = fields.qual;
  record.pos = fields.pos;
  return record;
}

}  // namespace

Result<PvarLineReader> PvarLineReader::open(std::string_view path) {
  // The path must be strictly longer than the suffix, so a path that is exactly ".pvar.zst" is
  // read as plain text.
  const bool zstd = path.size() > kZstdSuffix.size() && path.ends_with(kZstdSuffix);
  TAMSU_ASSIGN_OR_RETURN(
      stream::LineReader lines,
      stream::open_file_lines(path, zstd ? stream::Coding::zstd : stream::Coding::plain,
                              stream::Utf8::checked, stream::kTableBufferSize));
  return PvarLineReader(std::move(lines));
}

// Leading '#'s are stripped so that "#CHROM" matches CHROM; the five required columns are found
// case-insensitively and QUAL is optional. Errors name "<pvar>" rather than the path.
Status PvarLineReader::read_header(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('#'), text.size()));
  std::vector<std::string_view> fields;
  split_fields(text, fields);
  // Columns after FORMAT are samples, never variant columns.
  if (const auto format = find_column(fields, "FORMAT")) fields.resize(*format);
  PvarColumns columns;
  static constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
      {"CHROM", "pvar header missing #CHROM"}, {"POS", "pvar header missing POS"},
      {"ID", "pvar header missing ID"},        {"REF", "pvar header missing REF"},
      {"ALT", "pvar header missing ALT"}};
  std::uint64_t* targets[] = {&columns.chrom, &columns.pos, &columns.id, &columns.ref,
                              &columns.alt};
  for (std::size_t k = 0; k < 5; ++k) {
    const std::optional<std::uint64_t> found = find_column(fields, kRequired[k].first);
    if (!found) return TamsuError::invalid_source("<pvar>", kRequired[k].second);
    *targets[k] = *found;
  }
  columns.qual = find_column(fields, "QUAL");
  columns_ = columns;
  return ok_status();
}

// A .pvar without a header line: its first data line fixes the .bim-like layout.
Status PvarLineReader::fix_headerless_layout(std::string_view text) {
  std::vector<std::string_view> fields;
  split_fields(text, fields);
  if (fields.size() < 5) {
    return TamsuError::invalid_source(path(),
                                      "pvar without header must have at least five columns");
  }
  PvarColumns columns;
  columns.chrom = 0;
  columns.id = 1;
  if (fields.size() == 5) {
    columns.pos = 2;
    columns.alt = 3;
    columns.ref = 4;
  } else {
    columns.pos = 3;
    columns.alt = 4;
    columns.ref = 5;
  }
  columns_ = columns;
  return ok_status();
}

// A "#CHROM" line sets the layout and a later one replaces it. Other lines starting with '#',
// including a lone "#", count as data. `row` counts data lines only, while `line_number` is the
// physical line.
Result<bool> PvarLineReader::next_line(PvarLine& line) {
  std::string_view physical;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, lines_.next_line(physical));
    if (!more) return false;
    const std::string_view text = trim_line(physical);
    if (text.empty()) continue;
    if (text.size() > 1) {
      if (text.starts_with("##")) continue;
      if (text.starts_with("#CHROM")) {
        TAMSU_TRY(read_header(text));
        continue;
      }
    }
    if (!columns_) TAMSU_TRY(fix_headerless_layout(text));
    line.columns = *columns_;
    line.text = text;
    line.row = rows_++;
    line.line_number = lines_.line_number();
    return true;
  }
}

Result<PvarRecordReader> PvarRecordReader::open(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(PvarLineReader lines, PvarLineReader::open(path));
  return PvarRecordReader(std::move(lines));
}

// The row number travels with the record so that callers can select by position; a malformed line
// fails the read.
Result<std::optional<std::pair<std::uint64_t, VariantRecord>>> PvarRecordReader::next_record() {
  using Next = std::optional<std::pair<std::uint64_t, VariantRecord>>;
  PvarLine line;
  TAMSU_ASSIGN_OR_RETURN(const bool more, lines_.next_line(line));
  if (!more) return Next();
  TAMSU_ASSIGN_OR_RETURN(const PvarFields converted, convert_pvar_line(path(), line, fields_));
  return Next(std::in_place, line.row, record_of(converted));
}

// Validates the line as fully as next_record but builds no record, returning only its row.
Result<std::optional<std::uint64_t>> PvarRecordReader::next_checked_row() {
  using Next = std::optional<std::uint64_t>;
  PvarLine line;
  TAMSU_ASSIGN_OR_RETURN(const bool more, lines_.next_line(line));
  if (!more) return Next();
  TAMSU_TRY(convert_pvar_line(path(), line, fields_));
  return Next(line.row);
}

// Compares the reader's data-row count with the .pgen's, e.g. "pvar variant count 99 does not
// match pgen variant count 100".
Status PvarRecordReader::validate_count(std::uint64_t variant_count) const {
  const std::uint64_t rows = lines_.data_row_count();
  if (rows == variant_count) return ok_status();
  return TamsuError::invalid_source(path(), "pvar variant count " + std::to_string(rows) +
                                                " does not match pgen variant count " +
                                                std::to_string(variant_count));
}

// Every data line is validated and stored; row_count is returned so the caller can check it
// against the .pgen.
Result<PvarMetadata> parse_pvar_metadata(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(PvarLineReader lines, PvarLineReader::open(path));
  PvarMetadata metadata{VariantMetadataBuffers::with_capacity(0), 0};
  std::vector<std::string_view> fields;
  PvarLine line;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, lines.next_line(line));
    if (!more) break;
    TAMSU_ASSIGN_OR_RETURN(const PvarFields converted, convert_pvar_line(path, line, fields));
    TAMSU_TRY(metadata.variants.push(converted.chrom, converted.pos, converted.id, converted.ref,
                                     converted.first_alt));
  }
  metadata.row_count = lines.data_row_count();
  return metadata;
}

// Reads and validates rows 0..end-1 but keeps only those at or past `start`; an end of 0 returns
// before the file is opened. With start 5, length 3 and 6 .pgen variants, end is 8: a .pvar of 6
// rows yields row 5, while one of 5 rows is an error. Rows past the .pgen's count are kept here
// and trimmed by the caller.
Result<std::vector<std::pair<std::uint64_t, VariantRecord>>> parse_pvar_source_window(
    std::string_view path, std::uint64_t start, std::uint64_t length, std::uint64_t variant_count) {
  std::vector<std::pair<std::uint64_t, VariantRecord>> window;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) end = std::numeric_limits<std::uint64_t>::max();
  if (end == 0) return window;
  // The .pgen's count bounds the window; the reservation is capped so that a header
  // cannot make the read allocate ahead of the rows the .pvar really holds.
  const std::uint64_t expected =
      variant_count > start ? std::min(length, variant_count - start) : 0;
  // At most 65536 entries are reserved up front, whatever the header claims.
  window.reserve(std::min<std::uint64_t>(expected, std::uint64_t{1} << 16));
  TAMSU_ASSIGN_OR_RETURN(PvarRecordReader reader, PvarRecordReader::open(path));
  std::uint64_t rows = 0;
  while (rows < end) {
    TAMSU_ASSIGN_OR_RETURN(auto next, reader.next_record());
    if (!next) break;
    ++rows;
    if (next->first >= start) window.push_back(std::move(*next));
  }
  if (rows < std::min(variant_count, end)) {
    return TamsuError::invalid_source(path, "pvar variant count " + std::to_string(rows) +
                                                " is shorter than requested source window");
  }
  return window;
}

namespace {

struct PsamColumns {
  std::optional<std::uint64_t> fid;
  std::uint64_t iid = 0;
  std::optional<std::uint64_t> father;
  std::optional<std::uint64_t> mother;
  std::optional<std::uint64_t> sex;
  std::optional<std::uint64_t> phenotype;

  // The highest column index in use, which each data line's field count must exceed.
  std::uint64_t largest() const {
    std::uint64_t top = iid;
    for (const auto& column : {fid, father, mother, sex, phenotype}) {
      if (column) top = std::max(top, *column);
    }
    return top;
  }
};

// Scans the fields in column order, so the leftmost column matching any of the names wins.
std::optional<std::uint64_t> find_any_column(const std::vector<std::string_view>& fields,
                                             std::initializer_list<std::string_view> names) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    for (const std::string_view name : names) {
      if (equals_ignore_ascii_case(fields[k], name)) return k;
    }
  }
  return std::nullopt;
}

// Leading '#'s are stripped, so "#FID IID ..." finds FID at column 0; IID is the only required
// column.
Result<PsamColumns> parse_psam_header(std::string_view path, std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('#'), text.size()));
  std::vector<std::string_view> fields;
  split_fields(text, fields);
  PsamColumns columns;
  const std::optional<std::uint64_t> iid = find_column(fields, "IID");
  if (!iid) return TamsuError::invalid_source(path, "psam header missing IID");
  columns.iid = *iid;
  columns.fid = find_column(fields, "FID");
  columns.father = find_any_column(fields, {"PAT", "FATHER"});
  columns.mother = find_any_column(fields, {"MAT", "MOTHER"});
  columns.sex = find_column(fields, "SEX");
  columns.phenotype = find_any_column(fields, {"PHENO", "PHENOTYPE", "PHENO1"});
  return columns;
}

// FID and parents: "0", "." and "NA" mean unknown.
std::optional<std::string> parent_value(const std::vector<std::string_view>& fields,
                                        std::optional<std::uint64_t> column) {
  if (!column) return std::nullopt;
  const std::string_view value = fields[*column];
  if (value == "0" || value == "." || value == "NA") return std::nullopt;
  return std::string(value);
}

// SEX and phenotype are kept as written, including "0" or "NA".
std::optional<std::string> text_value(const std::vector<std::string_view>& fields,
                                      std::optional<std::uint64_t> column) {
  if (!column) return std::nullopt;
  return std::string(fields[*column]);
}

}  // namespace

// Any trimmed line starting with '#' is read as a header and replaces the layout; a data line
// before any header is an error, and records keep file order.
Result<std::vector<SampleRecord>> parse_psam(std::string_view path) {
  std::vector<SampleRecord> records;
  std::optional<PsamColumns> columns;
  std::vector<std::string_view> fields;
  TAMSU_TRY(stream::for_each_table_line(path, [&](std::string_view physical,
                                                  std::uint64_t number) -> Status {
    const std::string_view text = trim_line(physical);
    if (text.empty()) return ok_status();
    if (text.front() == '#') {
      TAMSU_ASSIGN_OR_RETURN(columns, parse_psam_header(path, text));
      return ok_status();
    }
    if (!columns) return TamsuError::invalid_source(path, "psam header line is required");
    split_fields(text, fields);
    if (columns->largest() >= fields.size()) {
      return line_error(path, "psam", number, "has too few fields");
    }
    SampleRecord record;
    record.iid = std::string(fields[columns->iid]);
    record.fid = parent_value(fields, columns->fid);
    record.father = parent_value(fields, columns->father);
    record.mother = parent_value(fields, columns->mother);
    record.sex = text_value(fields, columns->sex);
    record.phenotype = text_value(fields, columns->phenotype);
    records.push_back(std::move(record));
    return ok_status();
  }));
  return records;
}

// The .pgen header, .psam and .pvar are each parsed completely before their counts are checked
// against one another, so a malformed row fails the read even when the counts would match.
Result<SourceMetadata> read_plink2_metadata(std::string_view pgen_path, std::string_view pvar_path,
                                            std::string_view psam_path) {
  TAMSU_ASSIGN_OR_RETURN(const PgenHeader header, read_supported_pgen_header(pgen_path));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> samples, parse_psam(psam_path));
  TAMSU_ASSIGN_OR_RETURN(PvarMetadata pvar, parse_pvar_metadata(pvar_path));
  TAMSU_TRY(validate_plink2_dimensions(pgen_path, header, samples.size(), pvar.row_count));
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers sample_buffers,
                         SampleMetadataBuffers::from_records(samples, false));
  return SourceMetadata{std::move(sample_buffers), std::move(pvar.variants), true, false, false};
}

}  // namespace tamsu::plink2
