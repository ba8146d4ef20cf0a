/*
 * Dispatches whole-source reads and metadata reads over the format table. read_whole_source checks
 * the requested options against the source's format, then visits the resolved members, checks
 * their paths and lets read_whole_of choose at compile time: a format that is not built gets an
 * unsupported-representation error, a format with its own read_whole uses it, and any other goes
 * through read_whole_as_one_block. read_dense_source and read_sparse_source force the sparse flag,
 * then take the matching alternative out of the output, and any other alternative is an internal
 * error.
 */
#include "whole_read.hpp"

#include <string>

namespace tamsu {

namespace {

template <class Format>
Result<BlockOutput> read_whole_of(const typename Format::Members& members, BlockReadOptions options) {
  if constexpr (!BuiltFormat<Format>) {
    return reader_not_available(Format::code);
  } else if constexpr (requires { Format::read_whole(members, std::move(options)); }) {
    return Format::read_whole(members, std::move(options));
  } else {
    return read_whole_as_one_block<Format>(members, std::move(options));
  }
}

Result<BlockOutput> read_whole_source(const SourceMembers& members, BlockReadOptions options) {
  // Options are judged before visiting, so an unsupported combination fails before any member path
  // is checked.
  TAMSU_TRY(validate_block_support(format_of(members), options.haplotype, options.dosage,
                                   options.sparse));
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<BlockOutput> {
    TAMSU_TRY(check_member_paths(resolved));
    return read_whole_of<Format>(resolved, std::move(options));
  });
}

TamsuError wrong_output_kind(const SourceMembers& members, const char* got, const char* wanted) {
  return TamsuError::internal(std::string(source_format_name(format_of(members))) +
                              " session returned " + got + " output for a " + wanted + " read");
}

}  // namespace

TamsuError reader_not_available(SourceFormat format) {
  return TamsuError::unsupported_representation(std::string(source_format_name(format)) +
                                                 " reads are not implemented in this release");
}

Result<DenseGenotypeMatrix> read_dense_source(const SourceMembers& members,
                                              BlockReadOptions options) {
  // The caller's sparse flag is overwritten, so the output kind follows the function called rather
  // than the options passed in.
  options.sparse = false;
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, read_whole_source(members, std::move(options)));
  auto* dense = std::get_if<DenseGenotypeMatrix>(&output);
  if (dense == nullptr) return wrong_output_kind(members, "sparse", "dense");
  return std::move(*dense);
}

Result<SparseGenotypeMatrix> read_sparse_source(const SourceMembers& members,
                                                BlockReadOptions options) {
  options.sparse = true;
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, read_whole_source(members, std::move(options)));
  auto* sparse = std::get_if<SparseGenotypeMatrix>(&output);
  if (sparse == nullptr) return wrong_output_kind(members, "dense", "sparse");
  return std::move(*sparse);
}

Result<SourceMetadata> read_source_metadata(const SourceMembers& members) {
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<SourceMetadata> {
    TAMSU_TRY(check_member_paths(resolved));
    // Member paths are checked before this choice, so a missing file is reported even for a format
    // whose reader is not built.
    if constexpr (BuiltFormat<Format>) {
      return Format::read_metadata(resolved);
    } else {
      return reader_not_available(Format::code);
    }
  });
}

}  // namespace tamsu
