/*
 * Checks the pool's growth, its bound and its draining on destruction. The first two tests hold
 * their tasks at a barrier or a gate, so the worker counts do not depend on how fast tasks run.
 * Their futures then tell when the tasks have finished.
 */
#include "app/lib/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick::app {
namespace {

// Releases the waiters once `count` of them have arrived.
class Gathering {
 public:
  explicit Gathering(int count) : remaining_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    // The last arrival wakes the others and passes its own wait at once, since the predicate
    // already holds.
    if (--remaining_ == 0) all_here_.notify_all();
    all_here_.wait(lock, [this] { return remaining_ <= 0 || released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    all_here_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int remaining_;
  bool released_ = false;
};

TEST(WorkerPool, GrowsSoThatBlockedTasksDoNotHoldUpOthers) {
  constexpr int kTasks = 12;
  WorkerPool pool;
  Gathering all_running(kTasks);  // no task returns until every one of them runs at once
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    ASSERT_TRUE(pool.submit([&all_running, finished] {
      all_running.arrive_and_wait();
      finished->set_value();
    }));
  }
  // Gets through only if 12 workers ran at once: with 11, `remaining_` would stop at 1 and this
  // would block.
  for (auto& f : done) f.get();
  EXPECT_GE(pool.worker_count(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPool, BeyondTheBoundTasksWaitTheirTurn) {
  WorkerPool pool(2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    ASSERT_TRUE(pool.submit([open, &ran, finished] {
      open.wait();
      ++ran;
      finished->set_value();
    }));
  }
  // The gate is still shut, so no task has finished: five were accepted, yet only two threads
  // exist.
  EXPECT_EQ(pool.worker_count(), 2u);
  gate.set_value();
  for (auto& f : done) f.get();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.worker_count(), 2u);
}

TEST(WorkerPool, DestructionRunsTheQueuedTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&ran] { ++ran; });
  }
  // Leaving the block ran the pool's destructor, which drains the queue and joins, so the count is
  // final.
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace varnwick::app
