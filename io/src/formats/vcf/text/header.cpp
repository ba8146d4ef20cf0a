/*
 * Reads a text VCF header from a line reader up to the #CHROM line and turns that line's sample
 * columns into sample records. Lines starting "##" are skipped, and the first other line must be
 * the #CHROM line. That line needs the eight fixed columns in order, followed by nothing or by
 * FORMAT and the sample IDs. Every failure is an invalid-source error; errors about the #CHROM
 * line's contents carry the label "<vcf header>" instead of the file path.
 */
#include "io/formats/vcf/text/header.hpp"

#include <array>

#include "io/formats/vcf/text/source.hpp"

namespace tamsu::vcf {

namespace {

constexpr std::string_view kHeaderLabel = "<vcf header>";
constexpr std::array<std::string_view, 8> kFixedColumns = {"#CHROM", "POS",  "ID",     "REF",
                                                           "ALT",    "QUAL", "FILTER", "INFO"};

TamsuError header_error(std::string_view path, std::string_view message) {
  return TamsuError::invalid_source(path, message);
}

bool is_chrom_line(std::string_view line) {
  // The tab after "#CHROM" is required, so neither "#CHROMX" nor a bare "#CHROM" counts as the
  // column line.
  return line.size() > 6 && line.substr(0, 6) == "#CHROM" && line[6] == '\t';
}

bool is_meta_line(std::string_view line) { return line.size() >= 2 && line.substr(0, 2) == "##"; }

}  // namespace

Result<std::vector<SampleRecord>> sample_records_from_chrom_header(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Splits on every tab and keeps empty fields: "a\t\tb" gives three fields, and a trailing tab
  // gives an empty last field that becomes a sample with an empty ID.
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  for (std::size_t i = 0; i < kFixedColumns.size(); ++i) {
    if (i >= fields.size() || fields[i] != kFixedColumns[i]) {
      return header_error(kHeaderLabel,
                          "vcf #CHROM header does not have the required fixed columns");
    }
  }
  std::vector<SampleRecord> samples;
  // Exactly eight columns is a sites-only header: an empty sample list, not an error.
  if (fields.size() == kFixedColumns.size()) return samples;
  if (fields[kFixedColumns.size()] != "FORMAT") {
    return header_error(kHeaderLabel, "vcf #CHROM header has sample columns without FORMAT");
  }
  // Every field after FORMAT becomes a sample, in column order; duplicate IDs are kept as separate
  // records.
  samples.reserve(fields.size() - kFixedColumns.size() - 1);
  for (std::size_t i = kFixedColumns.size() + 1; i < fields.size(); ++i) {
    SampleRecord record;
    record.iid = std::string(fields[i]);
    samples.push_back(std::move(record));
  }
  return samples;
}

Result<std::vector<SampleRecord>> read_sample_records_from_header(
    std::string_view path, stream::LineReader& reader) {
  std::string_view line;
  while (true) {
    Result<bool> more = reader.next_line(line);
    if (!more.ok()) {
      return header_error(path, "text VCF header read error: " + stream::input_failure_text(more.error()));
    }
    // Reaching the end of input before the #CHROM line is an error, an empty stream included.
    if (!*more) return header_error(path, "vcf header is missing #CHROM line");
    // Header lines are text: a line that is not UTF-8 cannot be read as one.
    if (!is_valid_utf8(line)) {
      return header_error(path, "text VCF header read error: stream did not contain valid UTF-8");
    }
    if (is_chrom_line(line)) return sample_records_from_chrom_header(line);
    // Any other line, such as a data record or a blank line, ends the search with an error.
    if (!is_meta_line(line)) return header_error(path, "vcf header is missing #CHROM line before records");
  }
}

}  // namespace tamsu::vcf
