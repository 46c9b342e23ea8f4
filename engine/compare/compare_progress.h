// The comparison's progress reports: the four adapters through which the archive check, the
// scans and the hashing of a comparison reach the operation's emitter. Every report they make
// is cancellable, since a comparison can be stopped at any point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "engine/core/progress.h"

namespace varnwick {

inline constexpr std::string_view kCompareVerifyingStage = "compare.verifying";
inline constexpr std::string_view kCompareScanningStage = "compare.scanning";
inline constexpr std::string_view kCompareHashingStage = "compare.hashing";

// Hands one report with these counters to the emitter, marked cancellable.
void forward_compare_progress(ProgressEmitter& emitter, std::string_view stage, std::uint64_t completed_bytes,
                              std::uint64_t total_bytes, std::uint64_t completed_files, std::uint64_t total_files);

// Told (bytes verified so far, total bytes) by the archive check: "compare.verifying" with
// those two and no file counts.
std::function<void(std::uint64_t verified, std::uint64_t total)> report_compare_verifying(ProgressEmitter& emitter);

// Told (files walked, bytes walked) by a scan: "compare.scanning" with those counts and
// totals of 0 (not known while walking).
std::function<void(std::uint64_t files, std::uint64_t bytes)> report_compare_scanning(ProgressEmitter& emitter);

// The hashing of one side: told the length of each chunk just hashed, it reports
// "compare.hashing" with the side's running byte count against the scan's byte total and the
// number of files finished (the index of the file being hashed, when one thread hashes)
// against the side's file count. Starts at 0 for each side. Safe to call from several
// hashing threads: one report at a time reaches the emitter.
class CompareHashingProgress {
 public:
  CompareHashingProgress(ProgressEmitter& emitter, std::uint64_t total_bytes, std::uint64_t total_files)
      : emitter_(&emitter), total_bytes_(total_bytes), total_files_(total_files) {}

  // Adds the chunk's length, then reports.
  void report_compare_hashing(std::uint64_t chunk_length);
  // One more file is hashed (or failed); no report of its own.
  void file_finished();
  // The side's last report: every byte and every file done.
  void finish();

  std::uint64_t bytes() const;

 private:
  mutable std::mutex mutex_;
  ProgressEmitter* emitter_;
  std::uint64_t total_bytes_;
  std::uint64_t total_files_;
  std::uint64_t bytes_ = 0;
  // Counted without the lock, read under it by the reports.
  std::atomic<std::uint64_t> files_done_ = 0;
};

}  // namespace varnwick
