#include "engine/core/index_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/os.h"

namespace varnwick {
namespace {

IndexWorkers workers(std::size_t from, std::size_t max_threads) {
  IndexWorkers how;
  how.from = from;
  how.max_threads = max_threads;
  return how;
}

AppError failure_of(std::size_t i) { return AppError("IMPORT_FAILED", "import.io").with_context(std::to_string(i)); }

// Runs for_each_index over `count` items of which `failing` fail, and keeps what it saw.
struct WorkedRun {
  WorkedRun(std::size_t count_, std::set<std::size_t> failing_, IndexWorkers how = {})
      : count(count_), failing(std::move(failing_)), calls(count_) {
    how.on_progress = [this](std::size_t finished) { progress.push_back(finished); };
    result = for_each_index(
        count,
        [this](std::size_t i) -> Result<void> {
          ++calls[i];
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
          }
          if (failing.contains(i)) return std::unexpected(failure_of(i));
          return {};
        },
        how);
  }

  std::size_t count;
  std::set<std::size_t> failing;
  std::vector<std::atomic<int>> calls;
  std::mutex mutex;
  std::vector<std::size_t> order;
  std::set<std::thread::id> threads;
  std::vector<std::size_t> progress;
  Result<void> result;
};

TEST(IndexWorkers, ThreadsAreFewAndOnlyForEnoughItems) {
  const std::size_t processors = platform::usable_processor_count();
  EXPECT_GE(processors, 1u);
  EXPECT_EQ(index_worker_count(0), 1u);
  EXPECT_EQ(index_worker_count(kIndexWorkersFrom - 1), 1u);
  EXPECT_EQ(index_worker_count(kIndexWorkersFrom), std::min(kMaxIndexWorkers, processors));
  EXPECT_EQ(index_worker_count(100'000), std::min(kMaxIndexWorkers, processors));
  EXPECT_EQ(index_worker_count(100, workers(101, kMaxIndexWorkers)), 1u);
  EXPECT_EQ(index_worker_count(100, workers(kIndexWorkersFrom, 1)), 1u);
  EXPECT_EQ(index_worker_count(3, workers(2, 8)), std::min<std::size_t>(3, processors));
}

// A few items with many bytes between them are shared as many items are; one item, or a few
// with fewer bytes, stay on the calling thread.
TEST(IndexWorkers, AFewItemsOfManyBytesAreSharedToo) {
  const std::size_t processors = platform::usable_processor_count();
  IndexWorkers heavy;
  heavy.bytes = kIndexWorkersFromBytes;
  EXPECT_EQ(index_worker_count(2, heavy), std::min<std::size_t>(2, processors));
  EXPECT_EQ(index_worker_count(48, heavy), std::min(kMaxIndexWorkers, processors));
  EXPECT_EQ(index_worker_count(1, heavy), 1u);
  IndexWorkers light;
  light.bytes = kIndexWorkersFromBytes - 1;
  EXPECT_EQ(index_worker_count(48, light), 1u);
  heavy.max_threads = 1;
  EXPECT_EQ(index_worker_count(48, heavy), 1u);
}

TEST(IndexWorkers, AFewItemsRunInOrderOnTheCallingThreadUpToTheFirstFailure) {
  WorkedRun run(kIndexWorkersFrom - 1, {7, 3, 20});
  EXPECT_EQ(run.result, std::unexpected(failure_of(3)));
  EXPECT_EQ(run.order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(run.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_TRUE(run.progress.empty());

  WorkedRun whole(5, {});
  EXPECT_TRUE(whole.result);
  EXPECT_EQ(whole.order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(IndexWorkers, ManyItemsAnswerTheLowestFailureAfterWorkingOnEveryIndexBelowIt) {
  struct Case {
    std::size_t count;
    std::set<std::size_t> failing;
    bool highest_first = false;  // taken in the order of weights that grow with the index
  };
  const Case cases[] = {
      {1000, {}},
      {1000, {500}},
      {1000, {999}},
      {1000, {0}},
      {1000, {900, 300, 301, 700}},
      {64, {63, 1}},
      {1000, {}, true},
      {1000, {500}, true},
      {1000, {0}, true},
      {1000, {900, 300, 301, 700}, true},
      {64, {63, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.failing.size() << " failing"
                                      << (c.highest_first ? ", highest first" : ""));
    std::vector<std::uint64_t> weights(c.count);
    for (std::size_t i = 0; i < c.count; ++i) weights[i] = i;
    const std::vector<std::size_t> order = largest_first(weights, 0);
    IndexWorkers how;
    if (c.highest_first) how.order = &order;
    WorkedRun run(c.count, c.failing, how);
    if (c.highest_first && platform::usable_processor_count() > 1) {
      // The first item worked on is one of the first the order names, one per thread at most.
      ASSERT_FALSE(run.order.empty());
      EXPECT_GE(run.order.front(), c.count - kMaxIndexWorkers);
    }
    const std::size_t lowest = c.failing.empty() ? c.count : *c.failing.begin();
    if (c.failing.empty()) {
      EXPECT_TRUE(run.result);
    } else {
      EXPECT_EQ(run.result, std::unexpected(failure_of(lowest)));
    }
    for (std::size_t i = 0; i < c.count; ++i) {
      // Below the lowest failure every index once; above it at most once.
      if (i <= lowest && i < c.count) {
        EXPECT_EQ(run.calls[i].load(), 1) << i;
      } else {
        EXPECT_LE(run.calls[i].load(), 1) << i;
      }
    }
    if (platform::usable_processor_count() > 1) {
      EXPECT_FALSE(run.threads.contains(std::this_thread::get_id()));
      ASSERT_FALSE(run.progress.empty());
      EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
      EXPECT_EQ(run.progress.back(), run.order.size());
    }
  }
}

TEST(IndexWorkers, LargestFirstOrdersTheLargeByWeightAndLeavesTheRestInIndexOrder) {
  EXPECT_EQ(largest_first({}), std::vector<std::size_t>{});
  EXPECT_EQ(largest_first({5, 9, 5, 0, 9}, 0), (std::vector<std::size_t>{1, 4, 0, 2, 3}));
  EXPECT_EQ(largest_first({1, 9, 0, 8, 5}, 0), (std::vector<std::size_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(largest_first({1, 9, 0, 8, 5}, 6), (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  // Many small files keep their order; a large one among them goes first.
  constexpr std::uint64_t kSmall = kLargeItemBytes - 1;
  EXPECT_EQ(largest_first({kSmall, 10, kSmall, 7}), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(largest_first({kSmall, 10, kLargeItemBytes, 7}), (std::vector<std::size_t>{2, 0, 1, 3}));
}

TEST(IndexWorkers, AnExceptionOfOneItemIsThrownOnTheCallingThreadOnceAllAreJoined) {
  std::atomic<std::size_t> ran = 0;
  auto work = [&](std::size_t i) -> Result<void> {
    ++ran;
    if (i == 100) throw std::runtime_error("item 100");
    return {};
  };
  EXPECT_THROW((void)for_each_index(200, work), std::runtime_error);
  EXPECT_GE(ran.load(), 101u);
}

// The barrier's runner flushes every entry once (on several threads for a large group) and
// answers the error of the lowest entry that failed, as the barrier's in-order flushes would.
TEST(IndexWorkers, SharedFlushesAnswerTheLowestFailedEntry) {
  struct Case {
    const char* name;
    std::size_t count;
    std::set<std::size_t> failing;
    int want;  // errno answered, 0 for success
  };
  const std::vector<Case> cases = {
      {"a few, all flushed", 3, {}, 0},
      {"a few, the second fails", 3, {1}, 5},
      {"many, all flushed", 500, {}, 0},
      {"many, several fail", 500, {480, 123, 300}, 127},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    const platform::FlushEach flush = [&](std::size_t i) -> platform::OsResult<void> {
      ++calls[i];
      // Each failure its own errno, to tell which one is answered.
      if (c.failing.contains(i)) return std::unexpected(platform::OsError{static_cast<int>(i % 250 + 4)});
      return {};
    };
    auto flushed = shared_flushes()(c.count, flush);
    EXPECT_EQ(flushed ? 0 : flushed.error().number, c.want) << c.name;
    // Every entry below the lowest failure is flushed, each once.
    const std::size_t below = c.failing.empty() ? c.count : *c.failing.begin();
    for (std::size_t i = 0; i < below; ++i) EXPECT_EQ(calls[i].load(), 1) << c.name << " entry " << i;
  }
}

}  // namespace
}  // namespace varnwick
