// The decode tables are built on first use: threads that all make their first call at
// once must each get the one finished table (also run under ThreadSanitizer).
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/formats/bgen/decode/fast.hpp"

namespace tamsu::bgen::testing {
namespace {

TEST(BgenTables, FirstUseFromManyThreadsSeesOneFinishedTable) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const float*> dosage(kThreads);
  std::vector<const float*> haplotype(kThreads);
  std::vector<float> probes(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      dosage[t] = unphased_8bit_a1_dosage_lut();
      haplotype[t] = phased_16bit_haplotype_lut();
      // Reading the last entries checks the whole table was written before it was seen.
      probes[2 * t] = dosage[t][65535];
      probes[2 * t + 1] = haplotype[t][65535];
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(dosage[t], dosage[0]);
    EXPECT_EQ(haplotype[t], haplotype[0]);
    EXPECT_EQ(probes[2 * t], probes[0]);
    EXPECT_EQ(probes[2 * t + 1], probes[1]);
  }
  EXPECT_EQ(probes[1], 0.0f);  // 1 - 65535 / 65535
}

}  // namespace
}  // namespace tamsu::bgen::testing
