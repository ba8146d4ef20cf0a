/*
 * Name lookup for formats and the choice of reader for VCF members. Names come from each table
 * entry, and parsing compares the text against every entry's name in table order.
 */
#include "io/dispatch/format_table.hpp"

#include "io/formats/vcf/policy.hpp"

namespace tamsu {

std::string_view source_format_name(SourceFormat format) noexcept {
  return visit_format(format, []<class Format>(std::type_identity<Format>) -> std::string_view {
    return Format::name;
  });
}

std::optional<SourceFormat> parse_source_format(std::string_view text) noexcept {
  // A linear scan over the five codes. The first exact match wins, and text that matches nothing
  // gives nullopt.
  for (std::size_t code = 0; code < format_table_detail::kFormatCount; ++code) {
    const auto format = static_cast<SourceFormat>(code);
    if (text == source_format_name(format)) return format;
  }
  return std::nullopt;
}

SourceMembers settle_source_members(SourceMembers members) {
  // Only VCF members are inspected. A file that vcf::holds_bcf recognises is handed to the BCF
  // entry with the same path, and any other members pass through unchanged.
  if (const auto* text = std::get_if<vcf::VcfMembers>(&members); text && vcf::holds_bcf(text->vcf)) {
    return SourceMembers(vcf::BcfMembers{text->vcf});
  }
  return members;
}

}  // namespace tamsu
