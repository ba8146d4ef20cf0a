/*
 * Streams blocks from a source of any format, though only plink1 members open a session here. open
 * checks the block size and the requested representation, and refuses every other format with
 * reader_not_available. next_block then asks the session for one sparse or dense block of at most
 * block_size columns, according to what the session reports. checked_block turns an empty answer
 * into the permanent end of the stream and any out-of-range width into an internal error.
 */
#include "block_reader.hpp"

namespace tamsu {

namespace {

std::uint64_t width_of(const DenseGenotypeMatrix& matrix) { return matrix.n_variants; }
std::uint64_t width_of(const SparseGenotypeMatrix& matrix) { return matrix.n_cols; }

template <class Matrix>
Result<std::optional<BlockOutput>> checked_block(std::optional<Matrix> block,
                                                 std::uint64_t block_size, bool& finished) {
  // An empty optional from the session ends the stream. Setting finished makes every later
  // next_block return nullopt without touching the session again.
  if (!block) {
    finished = true;
    return std::optional<BlockOutput>();
  }
  const std::uint64_t width = width_of(*block);
  // Width counts variants for dense blocks and columns for sparse ones. A block must hold at least
  // one and no more than were asked for, so with block_size 4, widths 1 to 4 pass and 0 or 5 fail.
  if (width < 1 || width > block_size) {
    return TamsuError::internal("block output width " + std::to_string(width) +
                                " must be between 1 and block size " + std::to_string(block_size));
  }
  return std::optional<BlockOutput>(BlockOutput(std::move(*block)));
}

}  // namespace

TamsuError reader_not_available(SourceFormat format) {
  return TamsuError::unsupported_representation(std::string(source_format_name(format)) +
                                                 " reads are not implemented in this release");
}

Result<BlockReader> BlockReader::open(const SourceMembers& members, BlockReadOptions options,
                                      std::uint64_t block_size) {
  // A zero size would make every block request ask for nothing.
  if (block_size == 0) return TamsuError::internal("block size must be greater than zero");
  const SourceFormat format = format_of(members);
  // The support check runs before any file is opened, so an unserved representation is refused
  // without I/O.
  TAMSU_TRY(validate_block_support(format, options.haplotype, options.dosage, options.sparse));
  if (const auto* plink1 = std::get_if<Plink1Members>(&members)) {
    TAMSU_ASSIGN_OR_RETURN(Plink1BlockSession session,
                           Plink1BlockSession::open_windowed(plink1_paths(*plink1),
                                                             std::move(options), 0, true));
    return BlockReader(BlockSource(std::move(session)), block_size);
  }
  return reader_not_available(format);
}

Result<std::optional<BlockOutput>> BlockReader::next_block() {
  // Once finished is set, the session is never called again.
  if (finished_) return std::optional<BlockOutput>();
  return std::visit(
      [&](auto& session) -> Result<std::optional<BlockOutput>> {
        // The layout is the session's own choice. The matching next_*_block call is made, and both
        // results go through the same width check.
        if (session.sparse()) {
          TAMSU_ASSIGN_OR_RETURN(auto block, session.next_sparse_block(block_size_));
          return checked_block(std::move(block), block_size_, finished_);
        }
        TAMSU_ASSIGN_OR_RETURN(auto block, session.next_dense_block(block_size_));
        return checked_block(std::move(block), block_size_, finished_);
      },
      source_);
}

}  // namespace tamsu
