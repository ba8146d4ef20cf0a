// Text VCF records: our own zero-copy tokenizer over one line, and the variant view the
// filter and the metadata rows read.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/formats/vcf/variants.hpp"

namespace tamsu::stream {
class LineReader;
}  // namespace tamsu::stream

namespace tamsu::vcf {

// One record line split into its fixed columns; every field points into the line.
struct TextVcfRecord {
  std::string_view chrom;
  std::string_view pos;
  std::string_view id;
  std::string_view ref;
  std::string_view alt;
  std::string_view qual;
  std::string_view filter;
  std::string_view info;
  // FORMAT, a tab, then the sample columns; empty when the line ends after INFO.
  std::string_view sample_text;
  // The whole line, without its line end.
  std::string_view line;
};

// Splits a line (without its line end) into a record. Only the columns that become
// metadata text (CHROM, ID, REF, ALT) are checked as UTF-8; the genotype columns are
// read as bytes.
Result<TextVcfRecord> parse_text_vcf_record(std::string_view path, std::string_view line);

// Reads and splits the next record; false at the end of input. Every failure is
// "text VCF record error: {}".
Result<bool> read_text_vcf_record(std::string_view path, stream::LineReader& reader,
                                  TextVcfRecord& record);

// "CHROM:POS", the label of GT messages.
std::string text_record_label(const TextVcfRecord& record);

class TextVariantView : public VcfViewFields {
 public:
  // The first ";"-separated ID, or "." when there is none.
  std::string_view id() const;
  // The first ","-separated ALT allele.
  std::string_view a1() const { return alt_.substr(0, alt_.find(',')); }
  std::optional<std::string_view> alt_alleles() const { return alt_; }
  std::string_view counted_allele() const { return a1(); }
  // The raw ID column ("" for ".").
  std::string_view ids() const { return ids_; }

 private:
  friend Result<TextVariantView> text_variant_view_from_text_record(std::string_view path,
                                                                    const TextVcfRecord& record);
  std::string_view ids_;
  std::string_view alt_;
};

// Checks CHROM, POS, ALT and QUAL in that order; every record read goes through it.
Result<TextVariantView> text_variant_view_from_text_record(std::string_view path,
                                                           const TextVcfRecord& record);

}  // namespace tamsu::vcf
