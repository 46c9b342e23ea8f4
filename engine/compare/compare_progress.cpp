/*
 * Turns the counters of a comparison's verifying, scanning and hashing stages into updates for one
 * emitter. The first two stages are closures that keep no counts, while hashing sums chunk lengths
 * itself; all of them go through forward_compare_progress.
 */
#include "engine/compare/compare_progress.h"

namespace varnwick {

void forward_compare_progress(ProgressEmitter& emitter, std::string_view stage, std::uint64_t completed_bytes,
                              std::uint64_t total_bytes, std::uint64_t completed_files, std::uint64_t total_files) {
  emitter.report(ProgressUpdate{.stage = stage,
                                .completed_bytes = completed_bytes,
                                .total_bytes = total_bytes,
                                .completed_files = completed_files,
                                .total_files = total_files,
                                .cancellable = true});
}

std::function<void(std::uint64_t verified, std::uint64_t total)> report_compare_verifying(ProgressEmitter& emitter) {
  // Holds the emitter by reference, so the returned function must not outlive it.
  return [&emitter](std::uint64_t verified, std::uint64_t total) {
    forward_compare_progress(emitter, kCompareVerifyingStage, verified, total, 0, 0);
  };
}

std::function<void(std::uint64_t files, std::uint64_t bytes)> report_compare_scanning(ProgressEmitter& emitter) {
  return [&emitter](std::uint64_t files, std::uint64_t bytes) {
    // The callback gets files first, but the forwarder takes bytes first: (64, 5000) becomes
    // 5000/0 bytes and 64/0 files.
    forward_compare_progress(emitter, kCompareScanningStage, bytes, 0, files, 0);
  };
}

void CompareHashingProgress::report_compare_hashing(std::uint64_t chunk_length) {
  // Held through the report as well as the addition, so byte counts reach the emitter in rising
  // order.
  std::lock_guard lock(mutex_);
  bytes_ += chunk_length;
  forward_compare_progress(*emitter_, kCompareHashingStage, bytes_, total_bytes_,
                           files_done_.load(std::memory_order_relaxed), total_files_);
}

void CompareHashingProgress::file_finished() { files_done_.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t CompareHashingProgress::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void CompareHashingProgress::finish() {
  std::lock_guard lock(mutex_);
  // Overwrites the count instead of adding to it, so a later file_finished would push it past the
  // total. bytes_ is reported as it stands, not raised to the total.
  files_done_.store(total_files_, std::memory_order_relaxed);
  forward_compare_progress(*emitter_, kCompareHashingStage, bytes_, total_bytes_, total_files_, total_files_);
}

}  // namespace varnwick
