#include "app/lib/worker_pool.h"

namespace varnwick::app {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool WorkerPool::submit(std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_.size() < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (...) {
      // A refused thread or exhausted memory alike: the task is queued already, so an escaping
      // exception would have the caller answer a call whose task may still run later.
      if (workers_.empty()) {
        queue_.pop_back();
        return false;
      }
      // The workers already running will get to it.
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers for its own failures; one that still throws must not take the worker's
      // process down with it.
    }
    lock.lock();
  }
}

}  // namespace varnwick::app
