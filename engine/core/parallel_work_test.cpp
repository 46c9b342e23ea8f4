#include "engine/core/parallel_work.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(ShareInOrderTest, EveryIndexOnceWhateverTheThreads) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
    for (unsigned threads : {0u, 1u, 3u, 8u}) {
      std::vector<std::atomic<int>> calls(count);
      share_in_order(count, threads, [&](std::size_t i) {
        ++calls[i];
        return true;
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << threads << " " << i;
    }
  }
}

// A stop leaves every index below it done: the caller reads results up to the first failure.
TEST(ShareInOrderTest, AStopLeavesEveryEarlierIndexDone) {
  constexpr std::size_t kCount = 5000;
  constexpr std::size_t kStopAt = 1200;
  for (unsigned threads : {1u, 4u}) {
    std::vector<std::atomic<bool>> done(kCount);
    share_in_order(kCount, threads, [&](std::size_t i) {
      done[i] = true;
      return i != kStopAt;
    });
    for (std::size_t i = 0; i <= kStopAt; ++i) ASSERT_TRUE(done[i].load()) << threads << " " << i;
    if (threads == 1) {
      for (std::size_t i = kStopAt + 1; i < kCount; ++i) ASSERT_FALSE(done[i].load()) << i;
    }
  }
}

TEST(ShareInOrderTest, WhatTheWorkThrowsComesBackOnceAllStopped) {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  EXPECT_THROW(share_in_order(400, 4,
                              [&](std::size_t i) {
                                const int now = ++running;
                                int seen = most.load();
                                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                }
                                if (i == 150) throw std::runtime_error("no");
                                --running;
                                return true;
                              }),
               std::runtime_error);
  // Only the throwing call is still counted: every other one had finished.
  EXPECT_EQ(running.load(), 1);
  EXPECT_LE(most.load(), 4);
}

}  // namespace
}  // namespace varnwick
