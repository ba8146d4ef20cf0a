/*
 * Turns the current BCF record into either a borrowed variant view for the genotype reads or a
 * metadata row for the metadata-only read. Both paths start with read_fixed_fields, which unpacks
 * the record's strings and checks contig, position and REF. The message set passed in decides
 * whether errors say "bcf ..." or "vcf ...". The view then checks every ALT allele, the ID and
 * QUAL, while the metadata row checks only the first ALT and the ID. Returned texts point into
 * htslib's unpacked record, or into joined_alts for several ALTs, so they hold only while that
 * record and buffer are untouched.
 */
#include "io/formats/vcf/bcf/record.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace tamsu::vcf {

namespace {

// The messages of the fixed fields: genotype reads say "bcf ...", the metadata-only
// read says "vcf ...".
struct FixedFieldMessages {
  const char* chrom_error;
  const char* missing_chrom;
  const char* missing_position;
  const char* position_error;
  const char* position_range;
  const char* ref_not_utf8;
  const char* id_error;
};

// Positional initialisation: the strings must stay in FixedFieldMessages' field order
// (chrom_error, missing_chrom, missing_position, position_error, position_range, ref_not_utf8,
// id_error), or errors get the wrong wording.
constexpr FixedFieldMessages kReadMessages{
    "bcf chrom error: ",         "bcf record is missing a chromosome id",
    "bcf record position is missing", "bcf position error: ",
    "bcf record position is out of range", "bcf reference allele is not UTF-8: ",
    "bcf id error: "};

constexpr FixedFieldMessages kMetadataMessages{
    "vcf chrom error: ",         "vcf record is missing a chromosome id",
    "vcf record position is missing", "vcf position error: ",
    "vcf record position is out of range", "vcf reference allele is not UTF-8: ",
    "vcf id error: "};

// The fields every BCF row starts with.
struct FixedFields {
  std::string_view chrom;
  std::uint32_t pos = 0;
  std::string_view id;
  std::string_view ref;
};

// Keeps the text before the first ';' of htslib's ID string, so "rs1;rs2" gives "rs1". A null ID
// or an empty first part gives ".", a literal with static storage; otherwise the view points into
// the record.
std::string_view first_id(const bcf1_t* record) {
  const char* ids = record->d.id;
  if (ids == nullptr) return ".";
  std::string_view text(ids);
  text = text.substr(0, text.find(';'));
  return text.empty() ? std::string_view(".") : text;
}

// BCF_UN_STR makes htslib fill d.id and d.allele, which first_id, the REF read and the ALT checks
// all read; any nonzero result becomes an invalid-source error.
Status unpack_strings(std::string_view path, bcf1_t* record) {
  if (bcf_unpack(record, BCF_UN_STR) != 0) {
    return TamsuError::invalid_source(path, "bcf record error: record strings could not be unpacked");
  }
  return ok_status();
}

Result<FixedFields> read_fixed_fields(std::string_view path, const bcf_hdr_t* header,
                                      bcf1_t* record, const FixedFieldMessages& messages) {
  TAMSU_TRY(unpack_strings(path, record));
  FixedFields fields;
  const int rid = record->rid;
  // rid indexes the header's contig dictionary and is checked before bcf_hdr_id2name looks it up.
  // For example, rid 5 with three contigs reports "contig index 5 is not in the header".
  if (rid < 0 || rid >= header->n[BCF_DT_CTG]) {
    return TamsuError::invalid_source(path, std::string(messages.chrom_error) + "contig index " +
                                                std::to_string(rid) + " is not in the header");
  }
  const char* chrom = bcf_hdr_id2name(header, rid);
  if (chrom == nullptr || *chrom == '\0') {
    return TamsuError::invalid_source(path, messages.missing_chrom);
  }
  fields.chrom = chrom;
  if (!is_valid_utf8(fields.chrom)) {
    return TamsuError::invalid_source(path,
                                      std::string(messages.chrom_error) + "contig name is not valid UTF-8");
  }
  // htslib holds POS 0-based, so a missing position (POS 0) reads as -1.
  const std::int64_t position = static_cast<std::int64_t>(record->pos) + 1;
  if (position == 0) return TamsuError::invalid_source(path, messages.missing_position);
  // Only a 0-based pos below -1 reaches this check; pos -5 reports "position -4 is negative".
  if (position < 0) {
    return TamsuError::invalid_source(path, std::string(messages.position_error) + "position " +
                                                std::to_string(position) + " is negative");
  }
  // POS is stored as uint32, so a 1-based position above 4294967295 is refused rather than
  // truncated.
  if (position > std::numeric_limits<std::uint32_t>::max()) {
    return TamsuError::invalid_source(path, messages.position_range);
  }
  fields.pos = static_cast<std::uint32_t>(position);
  // A record with no alleles gets an empty REF instead of reading allele[0].
  fields.ref = record->n_allele > 0 ? std::string_view(record->d.allele[0]) : std::string_view();
  if (!is_valid_utf8(fields.ref)) {
    return TamsuError::invalid_source(path,
                                      std::string(messages.ref_not_utf8) + display_path_lossy(fields.ref));
  }
  // The ID is only taken here. Its UTF-8 check comes later (check_id_text), so the view path
  // reports ALT errors before ID errors.
  fields.id = first_id(record);
  return fields;
}

// IDs become Arrow text, like the alleles.
Status check_id_text(std::string_view path, const FixedFields& fields,
                     const FixedFieldMessages& messages) {
  if (is_valid_utf8(fields.id)) return ok_status();
  return TamsuError::invalid_source(path, std::string(messages.id_error) + "ID is not valid UTF-8");
}

}  // namespace

std::string_view bcf_record_label(const bcf1_t* record) { return first_id(record); }

Result<BcfVariantView> bcf_variant_view_from_record(std::string_view path,
                                                    const bcf_hdr_t* header, bcf1_t* record,
                                                    std::string& joined_alts) {
  TAMSU_ASSIGN_OR_RETURN(const FixedFields fields,
                         read_fixed_fields(path, header, record, kReadMessages));
  BcfVariantView view;
  view.chrom_ = fields.chrom;
  view.pos_ = fields.pos;
  view.ref_ = fields.ref;
  view.id_ = fields.id;
  const unsigned alleles = record->n_allele;
  // n_allele counts REF too, so fewer than 2 means there is no ALT at all.
  if (alleles < 2) return TamsuError::invalid_source(path, "bcf record is missing ALT");
  // Every ALT is checked, not only the first, because alts_ may expose all of them.
  for (unsigned a = 1; a < alleles; ++a) {
    if (!is_valid_utf8(record->d.allele[a])) {
      return TamsuError::invalid_source(path, "bcf alt error: allele is not valid UTF-8");
    }
  }
  view.a1_ = record->d.allele[1];
  // A single ALT borrows the record's text. Several ALTs are copied into the caller's joined_alts:
  // with REF plus A, C and G (n_allele 4), alts_ becomes "A,C,G". Reusing the buffer overwrites
  // the alts_ of an earlier view.
  if (alleles == 2) {
    view.alts_ = view.a1_;
  } else {
    joined_alts.assign(view.a1_);
    for (unsigned a = 2; a < alleles; ++a) {
      joined_alts += ',';
      joined_alts += record->d.allele[a];
    }
    view.alts_ = joined_alts;
  }
  TAMSU_TRY(check_id_text(path, fields, kReadMessages));
  const float qual = record->qual;
  view.qual_ = qual;
  // qual_ is stored either way. has_qual_ is true only when QUAL is neither htslib's missing-float
  // marker nor NaN or infinite.
  view.has_qual_ = !bcf_float_is_missing(qual) && std::isfinite(qual);
  return view;
}

Status append_bcf_metadata_row(std::string_view path, const bcf_hdr_t* header, bcf1_t* record,
                               VariantMetadataBuffers& buffers) {
  TAMSU_ASSIGN_OR_RETURN(const FixedFields fields,
                         read_fixed_fields(path, header, record, kMetadataMessages));
  // Unlike the view path, only the first ALT is checked and stored here; further ALTs are neither
  // validated nor refused.
  if (record->n_allele < 2) {
    return TamsuError::invalid_source(path, "vcf record " + std::string(fields.chrom) + ":" +
                                                std::to_string(fields.pos) +
                                                " has fewer than two alleles");
  }
  const std::string_view alt(record->d.allele[1]);
  if (!is_valid_utf8(alt)) {
    return TamsuError::invalid_source(path, "vcf alternate allele error: allele is not valid UTF-8");
  }
  TAMSU_TRY(check_id_text(path, fields, kMetadataMessages));
  return buffers.push(fields.chrom, fields.pos, fields.id, fields.ref, alt);
}

}  // namespace tamsu::vcf
