// The frame every long operation runs in: the single operation slot, the progress, finished
// and error events, and the outcome recorded in the technical log.
//
// For one operation id the front end sees any number of "operation-progress" events, then at
// most one "operation-error", then one "operation-finished", and only then the reply. A call
// refused before or at the slot sends no event, writes no log entry and leaves the slot as it
// was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/dispatcher.h"
#include "app/lib/event_sink.h"
#include "app/lib/managed_states.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/core/technical_log.h"

namespace varnwick::app {

inline constexpr std::string_view kOperationProgressEvent = "operation-progress";
inline constexpr std::string_view kOperationFinishedEvent = "operation-finished";
inline constexpr std::string_view kOperationErrorEvent = "operation-error";

// Operation ids are 1 to 80 bytes.
inline constexpr std::size_t kMaxOperationIdBytes = 80;

// The running operation's hold on the slot. Only begin_operation makes one, so only the
// operation that claimed the slot can free it: a refused second operation has no claim to
// free. A claim dropped without end_operation (an exception on the way) frees the slot too.
class OperationClaim {
 public:
  OperationClaim(OperationClaim&& other) noexcept;
  OperationClaim& operator=(OperationClaim&&) = delete;
  OperationClaim(const OperationClaim&) = delete;
  OperationClaim& operator=(const OperationClaim&) = delete;
  ~OperationClaim();

  // The flag cancel_scan sets for this operation; fresh (false) at the claim.
  const CancelFlag& cancel_flag() const { return cancel_; }

 private:
  friend Result<OperationClaim> begin_operation(InventoryState& inventory, std::string_view operation_id);
  friend Result<void> end_operation(OperationClaim claim);
  OperationClaim(InventoryState& inventory, CancelFlag cancel) : inventory_(&inventory), cancel_(std::move(cancel)) {}
  Result<void> release();

  InventoryState* inventory_;
  CancelFlag cancel_;
};

// Claims the slot under `operation_id`. The id is checked first: empty or over 80 bytes is
// "INVALID_OPERATION" even while the slot is taken. A taken slot is "OPERATION_BUSY", whatever
// its id (both with "errors.scanBusy"); a poisoned lock "STORAGE_UNAVAILABLE". A refusal
// leaves the slot untouched.
Result<OperationClaim> begin_operation(InventoryState& inventory, std::string_view operation_id);

// Frees the slot. A poisoned lock gives "STORAGE_UNAVAILABLE" and leaves the slot as it was.
Result<void> end_operation(OperationClaim claim);

// The outcome of a finished operation: "cancelled" for "CANCELLED", "failed" for any other
// error and for a result whose success flag is false, else "succeeded".
OperationOutcome operation_outcome(const Result<Json>& result, bool success);

// The events, sent to every window; each payload carries the operation id first.
void emit_operation_progress(EventSink& events, std::string_view operation_id, const ProgressUpdate& update);
void emit_operation_finished(EventSink& events, std::string_view operation_id, OperationOutcome outcome);
void emit_operation_error(EventSink& events, std::string_view operation_id, const AppError& error);

// A progress emitter whose reports that pass the throttle go out as "operation-progress".
ProgressEmitter make_progress_emitter(std::shared_ptr<EventSink> events, std::string operation_id);

// Appends the outcome to the technical log of the data directory in force once the
// StorageState lock is had, holding the lock for the whole append. Records nothing when the
// lock is poisoned; a failed append is dropped.
void record_operation(StorageState& storage, OperationKind kind, OperationOutcome outcome,
                      std::uint64_t duration_ms, std::optional<std::string_view> code);

// Works out outcome, duration since `start_ns` (monotonic, whole milliseconds) and code (the
// error's code; none for a success, whatever its flag) and records them. Never fails.
void record_operation_outcome(StorageState& storage, OperationKind kind, std::uint64_t start_ns,
                              const Result<Json>& result, bool success);

// "operation-error" for an error other than "CANCELLED", then always "operation-finished".
void report_operation_result(EventSink& events, std::string_view operation_id, const Result<Json>& result,
                             bool success);

// When a long command takes its start instant: the six that prepare or touch archives and
// imports just before the slot, the others just after it.
enum class StartInstant { before_slot, after_slot };

// What a long operation's work runs with.
struct OperationContext {
  std::string_view operation_id;
  CancelFlag cancel;
  ProgressEmitter& progress;
  // For work that sends its reports without the throttle (the scan).
  EventSink& events;
};

// The work's answer: the reply value and whether it counts as a success. A successful reply
// with `success` false (an incomplete inventory, an unwritten history record) is still the
// reply, but the outcome is "failed" without code and no "operation-error" is sent.
struct OperationSuccess {
  Json value;
  bool success = true;
};

using OperationWork = std::function<Result<OperationSuccess>(OperationContext&)>;

struct LongOperation {
  OperationKind kind;
  StartInstant start_instant;
  std::string operation_id;
  // Refusals that come before the slot (an acknowledgement, a confirmation): the call is
  // answered with the error alone.
  std::function<Result<void>()> check_before_slot;
};

// Runs one long command once its arguments and states are read: checks, slot, start instant,
// emitter, the work (a throw becomes the command's task-failure error), the outcome record,
// the slot's release (whose failure replaces the reply and sends no event), the events, and
// the reply.
CommandResult run_long_operation(CommandRequest& request, const LongOperation& operation, const OperationWork& work);

}  // namespace varnwick::app
