/*
 * Tests how a block read is split across threads. plan_shares turns read options and a record
 * count into a SharePlan, or none when splitting is not worth it. share_columns and share_options
 * give each share its output columns and its record range. ShareRun gathers each share's status
 * and stops shares above a failed one. parse_thread_count checks the requested thread count.
 */
#include <gtest/gtest.h>

#include <optional>

#include "io/read/shares.hpp"
#include "core/filter/ir.hpp"

namespace tamsu {
namespace {

// Options that differ from the defaults only in thread count and window.
BlockReadOptions divided(std::uint32_t threads, std::optional<VariantWindow> window = std::nullopt) {
  BlockReadOptions options;
  options.threads = threads;
  options.window = window;
  return options;
}

struct PlanCase {
  std::uint32_t threads;
  std::optional<VariantWindow> window;
  std::uint64_t records;
  std::optional<SharePlan> expected;
};

// The cases fit shares = min(threads, records / 64), with no plan below two shares. So 200 records
// give 3 shares, and 127 give 1 and therefore no plan. A window of 300 records from 100 ends at
// 400, before record 1000, so to_end is false.
TEST(SharePlan, CutsTheRecordsIntoSharesOfAtLeast64) {
  const PlanCase cases[] = {
      {2, std::nullopt, 1000, SharePlan{0, 1000, 2, true, true}},
      {7, std::nullopt, 1000, SharePlan{0, 1000, 7, true, true}},
      {7, std::nullopt, 200, SharePlan{0, 200, 3, true, true}},  // 64 records a share at least
      {4, std::nullopt, 127, std::nullopt},                       // not worth a second thread
      {4, VariantWindow{100, 300}, 1000, SharePlan{100, 300, 4, false, true}},
      {4, VariantWindow{900, 5000}, 1000, std::nullopt},  // 100 records are left
      {3, VariantWindow{2000, 10}, 1000, std::nullopt},   // the window starts past the end
  };
  for (const PlanCase& c : cases) {
    const std::optional<SharePlan> plan = plan_shares(divided(c.threads, c.window), c.records);
    ASSERT_EQ(plan.has_value(), c.expected.has_value()) << c.threads << " threads, " << c.records;
    if (!plan) continue;
    EXPECT_EQ(plan->start, c.expected->start);
    EXPECT_EQ(plan->records, c.expected->records);
    EXPECT_EQ(plan->shares, c.expected->shares);
    EXPECT_EQ(plan->to_end, c.expected->to_end);
    EXPECT_EQ(plan->known_width, c.expected->known_width);
  }
}

// 1003 records over 4 shares give 250 or 251 each, laid end to end from column 0. Record ranges
// are offset by plan.start. Only the last share leaves its count open and reads to the end.
TEST(SharePlan, SharesCoverTheRecordsInOrderAndTheLastReadsToTheEnd) {
  const SharePlan plan{100, 1003, 4, true, true};
  const BlockReadOptions options = divided(4);
  std::uint64_t next = 0;
  for (std::uint32_t share = 0; share < plan.shares; ++share) {
    const VariantWindow columns = share_columns(plan, share);
    EXPECT_EQ(columns.start, next);
    EXPECT_GE(columns.length, 250u);
    EXPECT_LE(columns.length, 251u);
    next += columns.length;
    const BlockReadOptions request = share_options(options, plan, share);
    ASSERT_TRUE(request.share_records.has_value());
    EXPECT_EQ(request.share_records->first, plan.start + columns.start);
    if (share + 1 < plan.shares) {
      EXPECT_EQ(request.share_records->count, columns.length);
    } else {
      EXPECT_FALSE(request.share_records->count.has_value());  // as the read itself would
    }
  }
  EXPECT_EQ(next, plan.records);
}

// Two threads divide a plain read and one does not. A sparse read divides but with unknown width.
// Window offsets, or a filter together with a window, stop division.
TEST(SharePlan, AFilterWithAWindowIsNotDivided) {
  EXPECT_TRUE(divisible_read(divided(2)));
  EXPECT_FALSE(divisible_read(divided(1)));
  BlockReadOptions sparse = divided(2);
  sparse.kind = ReadKind::sparse_hardcall;
  EXPECT_TRUE(divisible_read(sparse));
  EXPECT_FALSE(plan_shares(sparse, 1000)->known_width);
  BlockReadOptions offsets = divided(2);
  offsets.window_offsets = WindowOffsets{10, 20};
  EXPECT_FALSE(divisible_read(offsets));
  BlockReadOptions filtered = divided(2);
  filtered.filter = filter::VariantFilter::from_json_value(
                        filter::Json::parse(R"({"op":"predicate","name":"maf","params":{"min":0.1}})"))
                        .value();
  EXPECT_TRUE(divisible_read(filtered));
  filtered.window = VariantWindow{0, 10};
  EXPECT_FALSE(divisible_read(filtered));
}

// Share 3's error does not stop share 1. Share 2's error stops share 3 above it, but not share 2
// or share 0. finish reports share 2's error over share 3's, and stop_all then stops every share.
TEST(ShareRun, AFailedShareStopsTheSharesAboveItAndItsErrorWins) {
  ShareRun run(SharePlan{0, 400, 4, true, true}, 3, OutputDtype::float32);
  run.finish_share(3, TamsuError::invalid_source("x", "late fault"));
  EXPECT_FALSE(run.share_stopped(1));
  run.finish_share(2, TamsuError::invalid_source("x", "early fault"));
  EXPECT_TRUE(run.share_stopped(3));
  EXPECT_FALSE(run.share_stopped(2));
  EXPECT_FALSE(run.share_stopped(0));
  run.finish_share(0, ok_status());
  run.finish_share(1, ok_status());
  std::optional<SampleMetadataBuffers> samples;
  Result<std::optional<BlockOutput>> out = run.finish(samples, false);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().display().find("early fault"), std::string::npos);
  run.stop_all();
  EXPECT_TRUE(run.share_stopped(0));
}

// Zero and negatives fail, while 2^40 is capped to kMaxReadThreads rather than refused.
TEST(ThreadCount, ZeroOrLessIsRefusedAndMoreIsCapped) {
  EXPECT_FALSE(parse_thread_count(0).ok());
  EXPECT_EQ(parse_thread_count(-1).error().display(), "thread count must be greater than zero");
  EXPECT_EQ(parse_thread_count(3).value(), 3u);
  EXPECT_EQ(parse_thread_count(1LL << 40).value(), kMaxReadThreads);
}

}  // namespace
}  // namespace tamsu
