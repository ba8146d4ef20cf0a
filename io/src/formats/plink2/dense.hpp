// The dense hard-call whole read of a PLINK 2 fileset. Besides one block of the
// session it has strategies that skip what the request does not need, each giving
// the session's matrix, metadata and counters:
//
// - window (no filter, sample metadata or variant metadata wanted): the record table
//   up to the window end and only the window's .pvar rows;
// - matrix only (no filter, no metadata): nothing but the .pgen, and the .psam for a
//   keep list;
// - statistics only (a filter on genotype statistics alone, no metadata): the records
//   in order until the window is full, the record table grown by doubling.
//
// They read less, so they check less: the .pvar rows outside the window (or the whole
// .pvar) are not looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"
#include "io/formats/plink2/source.hpp"
#include "io/read/members.hpp"

namespace tamsu::plink2 {

Result<DenseGenotypeMatrix> read_plink2_dense_windowed(const Plink2Members& members,
                                                       BlockReadOptions options);

// The variants [start, start + count) of a read without a filter, ready to decode.
struct Plink2SourceWindow {
  Plink2ReadContext context;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::vector<std::pair<std::uint64_t, VariantRecord>> records;  // when asked for

  // `records_wanted`: read the window's .pvar rows (else the .pvar must only exist).
  // `matrix_only`: without a keep list neither the .pvar nor the .psam is opened.
  static Result<Plink2SourceWindow> open(const Plink2Members& members,
                                         const BlockReadOptions& options, bool records_wanted,
                                         bool matrix_only);

  // The window's records; the header moves into the walker.
  Result<PgenRecordWalker> open_records(const Plink2Members& members);
  ReadDiagnostics diagnostics() const;
};

}  // namespace tamsu::plink2
