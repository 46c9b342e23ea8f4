#include "engine/core/index_workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/os.h"

namespace varnwick {

namespace {

// How often the calling thread passes on the progress of its threads.
constexpr std::chrono::milliseconds kProgressInterval{25};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

std::size_t index_worker_count(std::size_t count, const IndexWorkers& how) {
  const bool enough = count >= how.from || (count >= 2 && how.bytes >= how.from_bytes);
  if (!enough || how.max_threads <= 1) return 1;
  return std::min({how.max_threads, platform::usable_processor_count(), count});
}

Result<void> for_each_index(std::size_t count, const std::function<Result<void>(std::size_t)>& work,
                            const IndexWorkers& how) {
  const std::size_t threads = index_worker_count(count, how);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto done = work(i); !done) return done;
    }
    return {};
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  // The lowest index that failed so far, and its error.
  std::atomic<std::size_t> lowest_failed{kNone};
  std::mutex failure_mutex;
  std::optional<AppError> failure;
  std::exception_ptr thrown;  // passed on to the caller once every thread is joined
  // The threads still at work, for the calling thread's wait.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  std::size_t running = threads;

  const std::vector<std::size_t>* order = how.order != nullptr && how.order->size() == count ? how.order : nullptr;
  auto worker = [&]() {
    for (;;) {
      const std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
      if (taken >= count) break;
      const std::size_t i = order != nullptr ? (*order)[taken] : taken;
      if (i > lowest_failed.load(std::memory_order_acquire)) {
        // In index order every index below a failure was taken before it, so none is left to
        // take; in another order a lower one may still come.
        if (order == nullptr) break;
        continue;
      }
      std::optional<AppError> error;
      std::exception_ptr exception;
      try {
        if (auto done = work(i); !done) error = std::move(done.error());
      } catch (...) {
        exception = std::current_exception();
      }
      if (error || exception) {
        std::lock_guard lock(failure_mutex);
        if (i < lowest_failed.load(std::memory_order_relaxed)) {
          failure = std::move(error);
          thrown = exception;
          lowest_failed.store(i, std::memory_order_release);
        }
      }
      finished.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(done_mutex);
    --running;
    done_changed.notify_all();
  };

  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones started take the indices left
      }
    }
    {
      std::lock_guard lock(done_mutex);
      running -= threads - pool.size();
      if (pool.empty()) running = 1;  // no thread could be started: this one does all the work
    }
    if (pool.empty()) worker();
    std::unique_lock lock(done_mutex);
    while (running > 0) {
      done_changed.wait_for(lock, kProgressInterval, [&] { return running == 0; });
      if (how.on_progress && running > 0) {
        lock.unlock();
        how.on_progress(finished.load(std::memory_order_relaxed));
        lock.lock();
      }
    }
  }  // the threads are joined here
  if (how.on_progress) how.on_progress(finished.load(std::memory_order_relaxed));
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::vector<std::size_t> largest_first(const std::vector<std::uint64_t>& weights, std::uint64_t from) {
  std::vector<std::size_t> order(weights.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto large_end =
      std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return weights[i] >= from; });
  std::stable_sort(order.begin(), large_end, [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  return order;
}

platform::FlushRunner shared_flushes() {
  return [](std::size_t count, const platform::FlushEach& flush) -> platform::OsResult<void> {
    // Each entry's own error, for the one of the lowest that failed.
    std::vector<platform::OsError> errors(count);
    IndexWorkers how;
    how.from = kFlushWorkersFrom;
    auto flushed = for_each_index(
        count,
        [&](std::size_t i) -> Result<void> {
          if (auto done = flush(i); !done) {
            errors[i] = done.error();
            return fail("IMPORT_FAILED", "import.io");
          }
          return {};
        },
        how);
    if (flushed) return {};
    for (const platform::OsError& error : errors) {
      if (error.number != 0) return std::unexpected(error);
    }
    return std::unexpected(platform::OsError{EIO});
  };
}

}  // namespace varnwick
