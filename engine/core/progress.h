// Cancellation and progress of one long operation, as the engine's long work sees them: a
// cancel flag shared with whoever may cancel, and a throttled sender of progress reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnwick {

// The cancel request of one operation. Copies share the same flag; a fresh flag is false and
// is never reset once set, so every operation gets its own.
class CancelFlag {
 public:
  CancelFlag() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { state_->store(true, std::memory_order_release); }
  bool cancelled() const { return state_->load(std::memory_order_acquire); }

  // Whether both name the same flag (not merely equal values).
  bool same_flag(const CancelFlag& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

// One progress report of a long step. `stage` names the step by a message key of the front
// end's catalogue and must outlive the report (a literal in practice).
struct ProgressUpdate {
  std::string_view stage;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  bool cancellable = true;
};

// Where the reports that pass the throttle go, with the id of the operation they belong to.
using ProgressSink = std::function<void(std::string_view operation_id, const ProgressUpdate&)>;

// Reports that pass the throttle: at once for an uncancellable step, a completed count (of a
// non-zero total) or a new stage; otherwise at most one per 50 ms of the monotonic clock.
// A report that comes too early is dropped, not queued, and costs no allocation. Belongs to
// one operation and is used by one thread at a time.
class ProgressEmitter {
 public:
  static constexpr std::uint64_t kMinIntervalNs = 50'000'000;

  ProgressEmitter(ProgressSink sink, std::string operation_id);

  void report(const ProgressUpdate& update);

  const std::string& operation_id() const { return operation_id_; }

 private:
  bool passes_throttle(const ProgressUpdate& update, std::uint64_t now) const;

  ProgressSink sink_;
  std::string operation_id_;
  std::uint64_t last_emit_ns_;
  std::string last_stage_;
};

}  // namespace varnwick
