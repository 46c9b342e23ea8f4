// The independent per-item work of a large operation (one item per record of a transaction,
// say), shared among a few threads, with the outcome the same as one thread going through the
// items in order would have: the error of the lowest item that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

// Fewer items than this are worked on by the calling thread alone: starting threads would cost
// more than they save.
inline constexpr std::size_t kIndexWorkersFrom = 64;
// Items that read or write this many bytes in all are shared among threads however few they
// are: a handful of large files is seconds of hashing and decoding, which one thread would do
// alone with the disk waiting behind it.
inline constexpr std::uint64_t kIndexWorkersFromBytes = 8ULL << 20;
// The most threads one operation uses: beyond this the disk, not the processor, sets the pace.
inline constexpr std::size_t kMaxIndexWorkers = 4;

struct IndexWorkers {
  std::size_t from = kIndexWorkersFrom;  // fewer items: the calling thread alone
  std::size_t max_threads = kMaxIndexWorkers;
  // Called on the calling thread now and then while the threads work, and once at the end of
  // their work, with how many items have finished (monotone). Never called by the one-thread path.
  std::function<void(std::size_t finished)> on_progress;
  // The bytes all the items read or write, where the caller knows them (0: not known); at least
  // `from_bytes` of them share any two items or more among threads.
  std::uint64_t bytes = 0;
  std::uint64_t from_bytes = kIndexWorkersFromBytes;
  // The order in which the threads take the items, where it is not 0, 1, 2...: a permutation
  // of the indices (largest_first makes one), so that the largest items start first and no
  // thread is left with a large one alone at the end. Only the work order changes: the answer
  // is still the error of the lowest index that failed. The calling thread alone goes in index
  // order. Must outlive the call.
  const std::vector<std::size_t>* order = nullptr;
};

// Items of at least this many bytes are the ones worth taking first: a few large files left to
// the end would leave one thread with them alone. Smaller ones are best taken in index order,
// which keeps the reads of an archive and the names made in a folder in sequence.
inline constexpr std::uint64_t kLargeItemBytes = 1ULL << 20;

// The indices 0 to `weights.size()` - 1: those weighing at least `from`, the heaviest first
// (equal weights in index order), then the others in index order.
std::vector<std::size_t> largest_first(const std::vector<std::uint64_t>& weights,
                                       std::uint64_t from = kLargeItemBytes);

// How many threads `count` items are worked on with: 1 below `how.from` items and below
// `how.from_bytes` bytes, for a single item, or when this process may run on one processor only,
// else min(`how.max_threads`, the processors it may run on, `count`).
std::size_t index_worker_count(std::size_t count, const IndexWorkers& how = {});

// Runs `work(i)` for i from 0 to `count` - 1. With one thread (index_worker_count), on the
// calling thread in order, ending at the first failure. Otherwise on that many threads, each
// taking the next index not yet taken (in `how.order`, when given), so that every index below a
// failing one is still worked on, and none above the lowest failure seen is started; the calling thread waits for all of
// them. Answers the error of the lowest index that failed: the answer of the in-order run when
// each item's outcome depends on that item alone (an exception that `work` throws counts as its
// item's failure and is thrown again on the calling thread). `work` must be safe to call from several
// threads at once.
Result<void> for_each_index(std::size_t count, const std::function<Result<void>(std::size_t)>& work,
                            const IndexWorkers& how = {});

// A barrier's group flushed entry by entry waits on the device, not the processor, and flushes
// that wait together are written together: from this many entries they are shared among threads.
inline constexpr std::size_t kFlushWorkersFrom = 16;

// The runner with which a barrier (platform::make_durable) shares the flushes of a large group
// among threads as for_each_index shares items; its answer is the error of the lowest entry that
// failed, as the barrier's own in-order flushes would give.
platform::FlushRunner shared_flushes();

}  // namespace varnwick
