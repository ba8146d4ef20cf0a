// The streaming reader: checks a block request, opens the session of the source's
// format and hands out one block per call until the session is exhausted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "blocks.hpp"
#include "plink/plink1/session.hpp"

namespace tamsu {

// The resolved member paths of one source, one alternative per format in SourceFormat
// order.
struct VcfMembers {
  std::string vcf;
};
struct BcfMembers {
  std::string bcf;
};
struct Plink1Members {
  std::string bed;
  std::string bim;
  std::string fam;
};
struct Plink2Members {
  std::string pgen;
  std::string pvar;
  std::string psam;
};
struct BgenMembers {
  std::string bgen;
  std::optional<std::string> sample;
};

using SourceMembers =
    std::variant<VcfMembers, BcfMembers, Plink1Members, Plink2Members, BgenMembers>;

inline SourceFormat format_of(const SourceMembers& members) {
  return static_cast<SourceFormat>(members.index());
}

inline Plink1Paths plink1_paths(const Plink1Members& members) {
  return Plink1Paths{members.bed, members.bim, members.fam};
}

// The open session of a stream; formats add their sessions here as their readers land.
using BlockSource = std::variant<Plink1BlockSession>;

// The refusal of a format whose reader this build does not have.
TamsuError reader_not_available(SourceFormat format);

class BlockReader {
 public:
  static Result<BlockReader> open(const SourceMembers& members, BlockReadOptions options,
                                  std::uint64_t block_size);

  // The next block, or nullopt once the session has no more (and ever after).
  Result<std::optional<BlockOutput>> next_block();

 private:
  BlockReader(BlockSource source, std::uint64_t block_size)
      : source_(std::move(source)), block_size_(block_size) {}

  BlockSource source_;
  std::uint64_t block_size_ = 0;
  bool finished_ = false;
};

}  // namespace tamsu
