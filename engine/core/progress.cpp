/*
 * Thins out an operation's progress reports: each is weighed against the time and stage of the
 * last one let through, and only a passing report updates them and goes on to the sink.
 */
#include "engine/core/progress.h"

#include <utility>

#include "engine/platform/os.h"

namespace varnwick {

ProgressEmitter::ProgressEmitter(ProgressSink sink, std::string operation_id)
    : sink_(std::move(sink)),
      operation_id_(std::move(operation_id)),
      last_emit_ns_(platform::now_monotonic_ns()) {}

bool ProgressEmitter::passes_throttle(const ProgressUpdate& update, std::uint64_t now) const {
  if (!update.cancellable) return true;
  if (update.total_bytes != 0 && update.completed_bytes == update.total_bytes) return true;
  if (update.total_files != 0 && update.completed_files == update.total_files) return true;
  if (update.stage != last_stage_) return true;
  // A clock that stands still or was set back counts as no time passed.
  std::uint64_t elapsed = now > last_emit_ns_ ? now - last_emit_ns_ : 0;
  return elapsed >= kMinIntervalNs;
}

void ProgressEmitter::report(const ProgressUpdate& update) {
  std::uint64_t now = platform::now_monotonic_ns();
  if (!passes_throttle(update, now)) return;
  last_emit_ns_ = now;
  last_stage_.assign(update.stage);
  // Calling an empty std::function would throw, so a missing sink is skipped; the time and stage
  // have been updated all the same.
  if (sink_) sink_(operation_id_, update);
}

}  // namespace varnwick
