/*
 * Splits one text VCF line into its fixed columns and turns those columns into a checked variant
 * view. read_text_vcf_record pulls a line from the LineReader and hands it to
 * parse_text_vcf_record. text_variant_view_from_text_record then validates CHROM, POS, ALT and
 * QUAL. It shares the POS parser with text_record_label. Every field is a view into the line, so a
 * record and its view are usable only while the line's buffer is.
 */
#include "io/formats/vcf/text/record.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "io/formats/vcf/text/sample_columns.hpp"
#include "io/formats/vcf/text/source.hpp"

namespace tamsu::vcf {

namespace {

TamsuError record_error(std::string_view path, std::string_view detail) {
  return TamsuError::invalid_source(path, "text VCF record error: " + std::string(detail));
}

// ORs every byte, with no early exit, so one byte with its high bit set makes the result 0x80 or
// more.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The ASCII pass runs first because it is cheaper; only fields with a high byte pay for full UTF-8
// validation.
bool is_text(std::string_view field) { return is_ascii(field) || is_valid_utf8(field); }

// Takes the text up to the next tab; false when there is no tab.
bool take_tab_field(std::string_view& rest, std::string_view& field) {
  const void* tab = std::memchr(rest.data(), '\t', rest.size());
  if (tab == nullptr) return false;
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(tab) - rest.data());
  field = rest.substr(0, length);
  // The tab is removed too, so `rest` starts at the next column.
  rest.remove_prefix(length + 1);
  return true;
}

enum class PositionParse : std::uint8_t { ok, missing, out_of_range, empty, invalid_digit };

// POS as an unsigned decimal ("+" allowed); 0 and "." mean the position is missing.
PositionParse parse_position(std::string_view text, std::uint32_t& pos) {
  if (text == ".") return PositionParse::missing;
  if (text.empty()) return PositionParse::empty;
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" reports invalid_digit rather than empty.
  if (text.empty()) return PositionParse::invalid_digit;
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return PositionParse::invalid_digit;
    // Past the uint32 range, the loop still checks that each later byte is a digit but stops
    // accumulating, so the 64-bit value cannot wrap. "99999999999x" reaches x after passing the
    // limit and returns invalid_digit, not out_of_range.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (overflow || value > std::numeric_limits<std::uint32_t>::max()) {
    return PositionParse::out_of_range;
  }
  // "0", "+0" and "000" count as missing, like ".".
  if (value == 0) return PositionParse::missing;
  pos = static_cast<std::uint32_t>(value);
  return PositionParse::ok;
}

}  // namespace

Result<TextVcfRecord> parse_text_vcf_record(std::string_view path, std::string_view line) {
  TextVcfRecord record;
  record.line = line;
  std::string_view rest = line;
  std::string_view* fixed[] = {&record.chrom, &record.pos,  &record.id,     &record.ref,
                               &record.alt,   &record.qual, &record.filter};
  // CHROM through FILTER each need a tab after them; a line with fewer than seven tabs fails here.
  for (std::string_view* field : fixed) {
    if (!take_tab_field(rest, *field)) {
      return record_error(path, "record has fewer than 8 tab-separated columns");
    }
  }
  // When INFO is the last column, it takes the rest of the line and sample_text stays empty.
  // Otherwise everything after INFO's tab becomes sample_text.
  if (!take_tab_field(rest, record.info)) {
    record.info = rest;
  } else {
    record.sample_text = rest;
  }
  // POS and QUAL are checked later, by the variant view. FILTER, INFO and the sample text are not
  // checked as text.
  if (!is_text(record.chrom) || !is_text(record.id) || !is_text(record.ref) ||
      !is_text(record.alt)) {
    return record_error(path, "stream did not contain valid UTF-8");
  }
  return record;
}

Result<bool> read_text_vcf_record(std::string_view path, stream::LineReader& reader,
                                  TextVcfRecord& record) {
  std::string_view line;
  Result<bool> more = reader.next_line(line);
  // Reader failures are rewrapped so that they carry the same "text VCF record error" prefix.
  if (!more.ok()) return record_error(path, stream::input_failure_text(more.error()));
  if (!*more) return false;
  TAMSU_ASSIGN_OR_RETURN(record, parse_text_vcf_record(path, line));
  return true;
}

std::string text_record_label(const TextVcfRecord& record) {
  std::uint32_t pos = 0;
  // A POS that does not parse is shown as its raw text. "+12" is labelled 12, while "0" and "."
  // stay as written.
  const std::string pos_text =
      parse_position(record.pos, pos) == PositionParse::ok ? std::to_string(pos)
                                                            : std::string(record.pos);
  return std::string(record.chrom) + ":" + pos_text;
}

std::string_view TextVariantView::id() const {
  // find gives npos when there is no ';', and substr then keeps the whole column. "rs1;rs2" gives
  // "rs1"; ";rs2" and an empty ids_ fall back to ".".
  const std::string_view first = ids_.substr(0, ids_.find(';'));
  return first.empty() ? std::string_view(".") : first;
}

Result<TextVariantView> text_variant_view_from_text_record(std::string_view path,
                                                           const TextVcfRecord& record) {
  TextVariantView view;
  if (record.chrom.empty()) {
    return TamsuError::invalid_source(path, "vcf record is missing a chromosome id");
  }
  view.chrom_ = record.chrom;
  // Each outcome other than ok returns its own message, and pos_ is filled only on ok.
  switch (parse_position(record.pos, view.pos_)) {
    case PositionParse::ok: break;
    case PositionParse::missing:
      return TamsuError::invalid_source(path, "vcf record position is missing");
    case PositionParse::out_of_range:
      return TamsuError::invalid_source(path, "vcf record position is out of range");
    case PositionParse::empty:
      return TamsuError::invalid_source(
          path, "vcf position error: cannot parse integer from empty string");
    case PositionParse::invalid_digit:
      return TamsuError::invalid_source(path, "vcf position error: invalid digit found in string");
  }
  // A "." ALT becomes empty so that the check below rejects it. a1() reads the alt_ just set,
  // which catches ",G", whose first allele is empty.
  view.alt_ = record.alt == "." ? std::string_view() : record.alt;
  if (view.alt_.empty() || view.a1().empty()) {
    return TamsuError::invalid_source(path, "vcf record " + std::string(view.chrom_) + ":" +
                                                std::to_string(view.pos_) +
                                                " has fewer than two alleles");
  }
  // A "." QUAL leaves qual_ and has_qual_ at the view's defaults.
  if (record.qual != ".") {
    float qual = 0.0f;
    if (!parse_vcf_float(record.qual, qual)) {
      return TamsuError::invalid_source(path, record.qual.empty()
                                                  ? "vcf qual error: cannot parse float from empty string"
                                                  : "vcf qual error: invalid float literal");
    }
    view.qual_ = qual;
    // nan and inf parse successfully but leave has_qual_ false. So does "1e50", which
    // parse_vcf_float turns into infinity.
    view.has_qual_ = std::isfinite(qual);
  }
  // "." becomes empty, so ids() gives "" and id() gives ".".
  view.ids_ = record.id == "." ? std::string_view() : record.id;
  view.ref_ = record.ref;
  return view;
}

}  // namespace tamsu::vcf
