#include "io/dispatch/whole_read.hpp"

#include <string>
#include <type_traits>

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
  TAMSU_TRY(validate_block_support(format_of(members), options.haplotype, options.dosage,
                                   options.sparse));
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<BlockOutput> {
    TAMSU_TRY(check_member_paths(resolved));
    return read_whole_of<Format>(resolved, std::move(options));
  });
}

// The whole read as the matrix type the call asked for.
template <class Matrix>
Result<Matrix> read_source_as(const SourceMembers& members, BlockReadOptions options) {
  constexpr bool sparse = std::is_same_v<Matrix, SparseGenotypeMatrix>;
  options.sparse = sparse;
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, read_whole_source(members, std::move(options)));
  if (auto* matrix = std::get_if<Matrix>(&output)) return std::move(*matrix);
  return TamsuError::internal(std::string(source_format_name(format_of(members))) +
                              " session returned " + (sparse ? "dense" : "sparse") +
                              " output for a " + (sparse ? "sparse" : "dense") + " read");
}

}  // namespace

TamsuError reader_not_available(SourceFormat format) {
  return TamsuError::unsupported_representation(std::string(source_format_name(format)) +
                                                 " reads are not implemented in this release");
}

Result<DenseGenotypeMatrix> read_dense_source(const SourceMembers& members,
                                              BlockReadOptions options) {
  return read_source_as<DenseGenotypeMatrix>(members, std::move(options));
}

Result<SparseGenotypeMatrix> read_sparse_source(const SourceMembers& members,
                                                BlockReadOptions options) {
  return read_source_as<SparseGenotypeMatrix>(members, std::move(options));
}

Result<SourceMetadata> read_source_metadata(const SourceMembers& members) {
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<SourceMetadata> {
    TAMSU_TRY(check_member_paths(resolved));
    if constexpr (BuiltFormat<Format>) {
      return Format::read_metadata(resolved);
    } else {
      return reader_not_available(Format::code);
    }
  });
}

}  // namespace tamsu
