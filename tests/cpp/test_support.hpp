// Helpers shared by the C++ unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tamsu::testing_support {

// Names table-driven cases by their row number instead of their bytes.
struct CaseIndexName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::to_string(info.index) + "_case";
  }
};

}  // namespace tamsu::testing_support
