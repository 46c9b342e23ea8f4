// Work over many independent items shared among a few threads, with the answer a single thread
// going through them in order would give.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varnwick {

// Calls `work(index)` for the indices 0 to count - 1 on up to `threads` threads, this one among
// them. The indices are taken in increasing order, each by the next thread that is free, so
// every index below one being worked on has been taken already. When `work` answers false, no
// index after it is taken any more; the ones already taken are finished. A thread that cannot
// be started leaves its share to the others. What `work` throws ends the sharing and is thrown
// again here, once every thread has stopped.
template <typename Work>
void share_in_order(std::size_t count, unsigned threads, Work work) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  auto take = [&] {
    try {
      while (!stop.load(std::memory_order_acquire)) {
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return;
        if (!work(index)) stop.store(true, std::memory_order_release);
      }
    } catch (...) {
      stop.store(true, std::memory_order_release);
      std::lock_guard lock(thrown_mutex);
      if (!thrown) thrown = std::current_exception();
    }
  };
  const std::size_t wanted = std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(1, count));
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < wanted; ++i) {
      try {
        others.emplace_back(take);
      } catch (const std::system_error&) {
        break;
      }
    }
    take();
  }  // joins
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace varnwick
