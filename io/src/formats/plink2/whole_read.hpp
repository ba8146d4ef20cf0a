// The whole reads of a PLINK 2 fileset. Most are one block of a session; the hard-call
// reads have strategies that skip what the request does not need, each giving the
// session's matrix, metadata and counters:
//
// - window (no filter, sample metadata or variant metadata wanted): the record table
//   up to the window end and only the window's .pvar rows;
// - matrix only (dense, no filter, no metadata): nothing but the .pgen, and the .psam
//   for a keep list;
// - statistics only (dense, a filter on genotype statistics alone, a window, no
//   metadata): the records in order until the window is full, the record table grown
//   by doubling.
//
// They read less, so they check less: the .pvar rows outside the window (or the whole
// .pvar) are not looked at. Each is a session the whole-read helper drives
// (io/read/whole_read.hpp), so the window cap and the empty output are the same for all.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/metadata.hpp"
#include "io/formats/plink2/members.hpp"
#include "io/formats/plink2/session.hpp"
#include "io/formats/plink2/source.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"

namespace tamsu::plink2 {

// The variants [start, start + count) of a read without a filter, read straight into an
// output of known width.
class Plink2WindowRead {
 public:
  // `matrix_only`: without a keep list neither the .pvar nor the .psam is opened.
  static Result<Plink2WindowRead> open(const Plink2Members& members, BlockReadOptions options,
                                       bool matrix_only);

  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

 private:
  Plink2WindowRead(PgenRecordWalker pgen, SessionState state) : pgen_(std::move(pgen)), state_(std::move(state)) {}
  Result<BlockOutput> read_dense(std::uint64_t count);
  Result<BlockOutput> read_sparse(std::uint64_t count);

  PgenRecordWalker pgen_;
  SessionState state_;
  std::uint64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::vector<std::pair<std::uint64_t, VariantRecord>> records_;  // when asked for
};

// A filter on genotype statistics only, a window, no metadata: the .pvar is never read.
class Plink2StatisticsRead {
 public:
  static Result<Plink2StatisticsRead> open(const Plink2Members& members, BlockReadOptions options);

  Result<std::optional<BlockOutput>> next_block(std::uint64_t block_size);
  Result<BlockOutput> empty_output() const;

 private:
  Plink2StatisticsRead(PgenRecordWalker pgen, SessionState state)
      : pgen_(std::move(pgen)), state_(std::move(state)) {}

  PgenRecordWalker pgen_;
  std::optional<Plink2HardcallFilter> filter_;
  SessionState state_;
};

// The session of a PLINK 2 whole read: the strategy the request allows.
using Plink2WholeRead = std::variant<Plink2BlockSession, Plink2WindowRead, Plink2StatisticsRead>;
Result<Plink2WholeRead> open_plink2_whole_read(const Plink2Members& members,
                                               BlockReadOptions options);

}  // namespace tamsu::plink2
