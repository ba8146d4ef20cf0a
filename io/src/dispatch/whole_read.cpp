/*
 * Whole and metadata reads dispatched by format. A whole read checks support, then member paths,
 * then the format's rule on window offsets. It then hands read_whole an opener for the entry's own
 * whole-read session, or for a plain stream session when the entry has none. The typed entry
 * points set the read kind from the requested matrix type and unwrap the matching alternative of
 * the output. Metadata reads only check the paths and call the entry directly.
 */
#include "io/dispatch/whole_read.hpp"

#include <string>
#include <type_traits>

#include "io/dispatch/support.hpp"
#include "io/read/whole_read.hpp"

namespace tamsu {

namespace {

// The session of a whole read: the entry's own where it has one, else a stream's.
template <class Format>
auto open_whole_read(const typename Format::Members& members, BlockReadOptions options) {
  // The requires expression picks the entry's own opener whenever it declares one. An entry
  // without one needs no stub.
  if constexpr (requires { Format::open_whole_read(members, std::move(options)); }) {
    return Format::open_whole_read(members, std::move(options));
  } else {
    return Format::open_session(members, std::move(options));
  }
}

// Whether the format's whole reads start at window offsets (its entry says so).
template <class Format>
constexpr bool takes_window_offsets() {
  // An entry that does not declare the flag does not take window offsets.
  if constexpr (requires { Format::takes_window_offsets; }) {
    return Format::takes_window_offsets;
  } else {
    return false;
  }
}

Result<BlockOutput> read_whole_source(const SourceMembers& members, BlockReadOptions options) {
  TAMSU_TRY(validate_block_support(format_of(members), options.kind));
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<BlockOutput> {
    TAMSU_TRY(check_member_paths(resolved));
    // The check is compiled only for formats that do not take offsets. For those, any
    // window_offsets in the request is refused before a file is opened.
    if constexpr (!takes_window_offsets<Format>()) {
      if (options.window_offsets) {
        return TamsuError::invalid_option("window_offsets are not taken by " +
                                          std::string(Format::name) + " reads");
      }
    }
    // read_whole may open its session with options it has changed, so the opener takes them as its
    // argument rather than capturing the caller's copy.
    return read_whole(std::move(options), [&](BlockReadOptions opened) {
      return open_whole_read<Format>(resolved, std::move(opened));
    });
  });
}

// The whole read as the matrix type the call asked for.
template <class Matrix>
Result<Matrix> read_source_as(const SourceMembers& members, BlockReadOptions options) {
  constexpr bool sparse = std::is_same_v<Matrix, SparseGenotypeMatrix>;
  // The layout part of the kind is forced by the call: a sparse matrix request yields a sparse
  // kind whatever the options said.
  options.kind = read_kind(options.haplotype(), options.dosage(), sparse);
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, read_whole_source(members, std::move(options)));
  // A session that returns the other layout is an internal error. The message names both layouts,
  // so that a dense request that got a sparse block reads "returned sparse output for a dense
  // read".
  if (auto* matrix = std::get_if<Matrix>(&output)) return std::move(*matrix);
  return TamsuError::internal(std::string(source_format_name(format_of(members))) +
                              " session returned " + (sparse ? "dense" : "sparse") +
                              " output for a " + (sparse ? "sparse" : "dense") + " read");
}

}  // namespace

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
    // Metadata reads skip the support check, because no representation is being asked for.
    TAMSU_TRY(check_member_paths(resolved));
    return Format::read_metadata(resolved);
  });
}

}  // namespace tamsu
