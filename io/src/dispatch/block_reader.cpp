#include "io/dispatch/block_reader.hpp"

#include <string>

namespace tamsu {

namespace {

std::uint64_t width_of(const BlockOutput& block) {
  return std::visit(
      [](const auto& matrix) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(matrix)>, DenseGenotypeMatrix>) {
          return matrix.n_variants;
        } else {
          return matrix.n_cols;
        }
      },
      block);
}

}  // namespace

Result<BlockReader> BlockReader::open(const SourceMembers& members, BlockReadOptions options,
                                      std::uint64_t block_size) {
  if (block_size == 0) return TamsuError::internal("block size must be greater than zero");
  TAMSU_TRY(validate_block_support(format_of(members), options.haplotype, options.dosage,
                                   options.sparse));
  options.window.reset();
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<BlockReader> {
    TAMSU_TRY(check_member_paths(resolved));
    if constexpr (BuiltFormat<Format>) {
      TAMSU_ASSIGN_OR_RETURN(typename Format::Session session,
                             Format::open_session(resolved, std::move(options)));
      return BlockReader(BlockSource(std::move(session)), block_size);
    } else {
      return reader_not_available(Format::code);
    }
  });
}

Result<std::optional<BlockOutput>> BlockReader::next_block() {
  using Next = std::optional<BlockOutput>;
  if (finished_) return Next();
  TAMSU_ASSIGN_OR_RETURN(Next block, std::visit([&](auto& session) { return session.next_block(block_size_); },
                                                source_));
  if (!block) {
    finished_ = true;
    return Next();
  }
  const std::uint64_t width = width_of(*block);
  if (width < 1 || width > block_size_) {
    return TamsuError::internal("block output width " + std::to_string(width) +
                                " must be between 1 and block size " + std::to_string(block_size_));
  }
  return block;
}

}  // namespace tamsu
