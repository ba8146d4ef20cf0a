// Helpers shared by the C++ unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "io/dispatch/whole_read.hpp"

namespace tamsu::testing_support {

// A whole read through the dispatch the binding calls: dense or sparse by the options'
// read kind.
inline Result<BlockOutput> read_whole_source(const SourceMembers& members,
                                             BlockReadOptions options) {
  if (options.sparse()) {
    Result<SparseGenotypeMatrix> sparse = read_sparse_source(members, std::move(options));
    if (!sparse.ok()) return std::move(sparse).error();
    return BlockOutput(std::move(sparse).value());
  }
  Result<DenseGenotypeMatrix> dense = read_dense_source(members, std::move(options));
  if (!dense.ok()) return std::move(dense).error();
  return BlockOutput(std::move(dense).value());
}

// Names table-driven cases by their row number instead of their bytes.
struct CaseIndexName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::to_string(info.index) + "_case";
  }
};

}  // namespace tamsu::testing_support
