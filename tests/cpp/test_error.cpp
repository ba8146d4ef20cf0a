/*
 * Tests the error type and the Result wrapper. Each error kind has a fixed display text and a
 * fixed number, and its label follows the same fixed order. Invalid bytes in paths are replaced
 * when displayed. Taking the value of a failed Result throws InternalPanic carrying the error
 * text, and TAMSU_ASSIGN_OR_RETURN hands the first error back to the caller unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace tamsu {
namespace {

TEST(TamsuError, DisplaysEachKind) {
  // A read error appends the system's strerror text for the errno.
  EXPECT_EQ(TamsuError::read_errno("/data/x.bed", ENOENT).display(),
            std::string("failed to read source /data/x.bed: ") + std::strerror(ENOENT));
  EXPECT_EQ(TamsuError::invalid_source("<dense>", "dense matrix shape is out of range").display(),
            "invalid source <dense>: dense matrix shape is out of range");
  // The arguments are requested, retained and missing, in that order, as the display shows.
  EXPECT_EQ(TamsuError::missing_samples(3, 1, 2).display(),
            "missing requested sample(s): requested=3 retained=1 missing=2");
  // These four kinds display their message alone, with no prefix or path.
  EXPECT_EQ(TamsuError::unsupported_representation("nope").display(), "nope");
  EXPECT_EQ(TamsuError::missing_data("gap").display(), "gap");
  EXPECT_EQ(TamsuError::invalid_option("bad").display(), "bad");
  EXPECT_EQ(TamsuError::internal("boom").display(), "boom");
}

TEST(Result, TakingTheValueOfAnErrorStopsWithItsText) {
  // An error converts straight into a failed Result.
  Result<int> failed = TamsuError::invalid_source("x.bed", "bad bytes");
  try {
    (void)failed.value();
    FAIL() << "no panic";
  } catch (const InternalPanic& panic) {
    EXPECT_STREQ(panic.what(),
                 "value taken from a failed result: invalid source x.bed: bad bytes");
  }
}

// Two uses on one line (as a macro expands them) must not collide.
#define TWO_ASSIGNMENTS(a, b) TAMSU_ASSIGN_OR_RETURN(a, Result<int>(1)); TAMSU_ASSIGN_OR_RETURN(b, Result<int>(2));
// Both expansions land on one source line, so this compiles only if each use gets its own
// temporary. The result 1 + 2 = 3 shows both values arrived.
Result<int> sum_of_two() {
  TWO_ASSIGNMENTS(const int first, const int second)
  return first + second;
}
#undef TWO_ASSIGNMENTS

TEST(Result, AssignOrReturnTemporariesAreUniquePerUse) { EXPECT_EQ(sum_of_two().value(), 3); }

TEST(TamsuError, KindNumbersAndLabelsFollowTheFixedOrder) {
  // The kinds are listed in their numeric order, 0 through 6, and the labels below line up with
  // them.
  const TamsuError errors[] = {
      TamsuError::read_errno("p", EIO),       TamsuError::invalid_source("p", "m"),
      TamsuError::unsupported_representation("m"), TamsuError::missing_samples(1, 0, 1),
      TamsuError::missing_data("m"),         TamsuError::invalid_option("m"),
      TamsuError::internal("m"),
  };
  const char* labels[] = {"read error",          "invalid-source error",
                          "unsupported-representation error", "missing-samples error",
                          "missing-data error",  "invalid-option error",
                          "internal error"};
  // Seven kinds, matching the length of both arrays.
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(static_cast<int>(errors[k].kind()), k);
    EXPECT_EQ(error_kind_label(errors[k].kind()), labels[k]);
  }
}

TEST(TamsuError, PathsDisplayLossily) {
  // The invalid byte is replaced with a three-byte sequence, and the rest of the path is kept. The
  // literal is split so that b is not read as part of the hex escape.
  EXPECT_EQ(TamsuError::invalid_source("/d/a\xff" "b.bed", "m").display(),
            "invalid source /d/a\xEF\xBF\xBD" "b.bed: m");
  // A well-formed two-byte sequence passes through unchanged.
  EXPECT_EQ(display_path_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // A lone lead byte becomes one replacement.
  EXPECT_EQ(display_path_lossy("\xC3"), "\xEF\xBF\xBD");
  // A sequence the decoder refuses gives one replacement per byte, three in all here.
  EXPECT_EQ(display_path_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Fails with invalid_option on odd input.
Result<int> half(int x) {
  if (x % 2) return TamsuError::invalid_option("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  TAMSU_ASSIGN_OR_RETURN(int h, half(x));
  // 8 gives 4 then 2. For 6 the first half gives 3, and the second half fails and is returned as
  // is.
  return half(h);
}

TEST(Result, PropagatesTheFirstErrorUnchanged) {
  EXPECT_EQ(quarter(8).value(), 2);
  const auto failed = quarter(6);
  ASSERT_FALSE(failed.ok());
  // The failure from the inner call reaches the caller with its kind intact.
  EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_option);
  // panic reports by throwing InternalPanic.
  EXPECT_THROW(panic("broken"), InternalPanic);
}

}  // namespace
}  // namespace tamsu
