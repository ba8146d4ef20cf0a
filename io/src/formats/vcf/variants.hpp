// What the text VCF and BCF readers share: the GT decode mode, the metadata decision
// and the biallelic check of a record's view, and the metadata rows of a read.
//
// A view answers chrom(), pos(), id(), a0(), a1(), alt_alleles() and qual() for the
// filter, and ref_allele() / counted_allele() for the metadata rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/filter/model.hpp"
#include "core/metadata.hpp"

namespace tamsu::vcf {

// What a GT decode computes besides the values: nothing, hard-call counts (for a
// filter decision on counts) or statistics (for a decision that also fills the
// metadata row's statistics).
enum class GtDecodeMode : std::uint8_t { values = 0, counts = 1, stats = 2 };

// What the text and BCF views of a record hold alike: chromosome, position, REF and QUAL.
class VcfViewFields {
 public:
  std::string_view chrom() const { return chrom_; }
  std::uint32_t pos() const { return pos_; }
  std::string_view a0() const { return ref_; }
  std::string_view ref_allele() const { return ref_; }
  std::optional<float> qual() const {
    return has_qual_ ? std::optional<float>(qual_) : std::nullopt;
  }
  bool has_qual() const { return has_qual_; }

 protected:
  std::string_view chrom_;
  std::string_view ref_;
  float qual_ = 0.0f;
  std::uint32_t pos_ = 0;
  bool has_qual_ = false;
};

// The filter's decision on a record's metadata alone.
template <class View>
filter::PartialDecision vcf_metadata_decision(const filter::VariantFilter* filter,
                                              const View& view) {
  if (filter == nullptr) return filter::PartialDecision::keep;
  const filter::Tristate decided = filter->metadata_decision(view);
  if (!decided) return filter::PartialDecision::needs_genotype;
  return *decided ? filter::PartialDecision::keep : filter::PartialDecision::drop;
}

// "vcf dense reads require biallelic records; ..." for a multi-ALT or empty ALT text.
Status check_biallelic_alt(std::string_view path, std::string_view chrom, std::uint32_t pos,
                           std::string_view alt_alleles);

// Every candidate is biallelic: checked once the metadata keeps it or leaves it to its
// genotypes, before anything is decoded.
template <class View>
Status check_biallelic_view(std::string_view path, const View& view) {
  const std::optional<std::string_view> alts = view.alt_alleles();
  return check_biallelic_alt(path, view.chrom(), view.pos(), alts.value_or(std::string_view()));
}

// Appends a kept record's metadata row, with the statistics of its genotype decision
// when there was one. A flipped row carries the first ALT as a0 and REF as a1: its
// values count REF copies.
template <class View>
Status push_view_row(VariantMetadataBuffers& rows, const View& view,
                     const std::optional<filter::VariantStats>& stats, bool flipped = false) {
  TAMSU_TRY(flipped ? rows.push_flipped_view(view) : rows.push_view(view));
  if (!stats) return ok_status();
  return rows.attach_stats(rows.row_count() - 1, *stats);
}

}  // namespace tamsu::vcf
