// BCF records: the variant view the filter and the metadata rows read, and the metadata
// row of the metadata-only read.
//
// Views borrow the record's own texts (htslib's unpacked ID and alleles) and live only
// while that record is current; only a record with several ALT alleles builds its
// joined ALT text, in a buffer the caller reuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <htslib/vcf.h>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/metadata.hpp"
#include "io/formats/vcf/variants.hpp"

namespace tamsu::vcf {

class BcfVariantView : public VcfViewFields {
 public:
  // The first ID, or "." when the record has none.
  std::string_view id() const { return id_; }
  // The first ALT allele.
  std::string_view a1() const { return a1_; }
  // The single ALT allele, or all of them joined by ",".
  std::optional<std::string_view> alt_alleles() const { return alts_; }
  std::string_view counted_allele() const { return a1_; }

 private:
  friend Result<BcfVariantView> bcf_variant_view_from_record(std::string_view path,
                                                             const bcf_hdr_t* header,
                                                             bcf1_t* record,
                                                             std::string& joined_alts);
  std::string_view id_;
  std::string_view a1_;
  std::string_view alts_;
};

// The record's name in messages: its first ID, or "." when it has none. The record's
// strings must be unpacked.
std::string_view bcf_record_label(const bcf1_t* record);

// Unpacks the record's strings and checks chromosome, position, REF, ALT and QUAL in
// that order ("bcf chrom error: {}", "bcf record position is missing", "bcf reference
// allele is not UTF-8: {}", "bcf record is missing ALT", ...). `joined_alts` holds the
// ALT text of a multi-ALT record.
Result<BcfVariantView> bcf_variant_view_from_record(std::string_view path,
                                                    const bcf_hdr_t* header, bcf1_t* record,
                                                    std::string& joined_alts);

// One metadata row of the metadata-only read: chromosome, position, first ID, REF and
// first ALT, with the "vcf ..." messages of that read. Records with several ALT alleles
// are accepted; a record without ALT is "vcf record {}:{} has fewer than two alleles".
Status append_bcf_metadata_row(std::string_view path, const bcf_hdr_t* header, bcf1_t* record,
                               VariantMetadataBuffers& buffers);

}  // namespace tamsu::vcf
