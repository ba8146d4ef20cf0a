// PLINK 2 in the format table.
#pragma once

#include "io/read/blocks.hpp"
#include "io/formats/plink2/dense.hpp"
#include "io/formats/plink2/metadata.hpp"
#include "io/formats/plink2/session.hpp"
#include "io/formats/plink2/sparse.hpp"
#include "io/read/members.hpp"

namespace tamsu::plink2 {

struct Plink2Format {
  static constexpr SourceFormat code = SourceFormat::plink2;
  using Members = Plink2Members;
  using Session = Plink2BlockSession;

  static Result<Plink2BlockSession> open_session(const Plink2Members& members,
                                                 BlockReadOptions options) {
    return Plink2BlockSession::open(members, std::move(options));
  }
  static Result<SourceMetadata> read_metadata(const Plink2Members& members) {
    return read_plink2_metadata(members.pgen, members.pvar, members.psam);
  }
  // The hard-call genotype reads have their own strategies; the rest is one block of
  // the session.
  static Result<BlockOutput> read_whole(const Plink2Members& members, BlockReadOptions options) {
    if (options.haplotype || options.dosage) return read_plink2_windowed(members, std::move(options));
    if (options.sparse) {
      TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                             read_plink2_sparse_windowed(members, std::move(options)));
      return BlockOutput(std::move(matrix));
    }
    TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                           read_plink2_dense_windowed(members, std::move(options)));
    return BlockOutput(std::move(matrix));
  }
};

}  // namespace tamsu::plink2
