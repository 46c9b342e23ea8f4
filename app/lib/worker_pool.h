// The threads command tasks run on. A new worker starts whenever a task arrives and no worker
// is idle, up to a bound; beyond the bound tasks wait in arrival order. So a long operation
// never holds up the other commands while threads remain, and submitting never waits for a task
// to run. (Dialogs, which wait on the user, hold none of these threads: see browse_path.)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnwick::app {

class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxWorkers = 64;

  explicit WorkerPool(std::size_t max_workers = kDefaultMaxWorkers);
  // Runs the tasks still queued, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; an exception escaping it is dropped. False when no worker exists and none could be started: the task is then
  // dropped without running and the caller must answer for it.
  bool submit(std::move_only_function<void()> task);

  std::size_t worker_count() const;

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace varnwick::app
