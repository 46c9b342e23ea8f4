/*
 * Runs a long command inside one claim on the shared operation slot and turns its result into a
 * log entry, events and a reply. run_long_operation drives the rest: begin_operation fills the
 * slot and returns the claim, the work runs with the claim's cancel flag, then
 * record_operation_outcome, end_operation and report_operation_result follow in that order. The
 * slot is therefore free before the finished event goes out, so a listener can start the next
 * operation as soon as it hears it.
 */
#include "app/lib/operation_frame.h"

#include <utility>

#include "engine/platform/os.h"

namespace varnwick::app {

// Nulling the source pointer leaves the release to one claim: the moved-from object's destructor
// finds nothing to free.
OperationClaim::OperationClaim(OperationClaim&& other) noexcept
    : inventory_(std::exchange(other.inventory_, nullptr)), cancel_(other.cancel_) {}

OperationClaim::~OperationClaim() {
  // Reached only when the frame was left without end_operation; a poisoned lock keeps the slot.
  if (inventory_ != nullptr) (void)release();
}

Result<void> OperationClaim::release() {
  // Cleared before the lock is tried, so a release is attempted once even if it fails; a second
  // call returns success without touching the slot.
  InventoryState* inventory = std::exchange(inventory_, nullptr);
  if (inventory == nullptr) return {};
  auto slot = inventory->slot.lock();
  if (!slot) return std::unexpected(slot.error());
  (*slot)->reset();
  return {};
}

Result<OperationClaim> begin_operation(InventoryState& inventory, std::string_view operation_id) {
  if (operation_id.empty() || operation_id.size() > kMaxOperationIdBytes) {
    return fail("INVALID_OPERATION", "errors.scanBusy");
  }
  // Held from the check to the store, so two callers cannot both find the slot empty.
  auto slot = inventory.slot.lock();
  if (!slot) return std::unexpected(slot.error());
  if ((*slot)->has_value()) return fail("OPERATION_BUSY", "errors.scanBusy");
  // Slot and claim refer to this one flag. A new one per claim keeps a cancel meant for an earlier
  // operation from stopping this one.
  CancelFlag cancel;
  **slot = ActiveOperation{std::string(operation_id), cancel};
  return OperationClaim(inventory, std::move(cancel));
}

Result<void> end_operation(OperationClaim claim) { return claim.release(); }

OperationOutcome operation_outcome(const Result<Json>& result, bool success) {
  // The flag counts only when there is a value; an error decides the outcome by its code alone.
  if (result) return success ? OperationOutcome::succeeded : OperationOutcome::failed;
  return result.error().code() == "CANCELLED" ? OperationOutcome::cancelled : OperationOutcome::failed;
}

void emit_operation_progress(EventSink& events, std::string_view operation_id, const ProgressUpdate& update) {
  Json payload = Json::object();
  payload["operationId"] = operation_id;
  payload["stage"] = update.stage;
  payload["completedBytes"] = update.completed_bytes;
  payload["totalBytes"] = update.total_bytes;
  payload["completedFiles"] = update.completed_files;
  payload["totalFiles"] = update.total_files;
  payload["cancellable"] = update.cancellable;
  events.emit(kOperationProgressEvent, payload);
}

void emit_operation_finished(EventSink& events, std::string_view operation_id, OperationOutcome outcome) {
  Json payload = Json::object();
  payload["operationId"] = operation_id;
  payload["status"] = to_text(outcome);
  events.emit(kOperationFinishedEvent, payload);
}

void emit_operation_error(EventSink& events, std::string_view operation_id, const AppError& error) {
  Json payload = Json::object();
  payload["operationId"] = operation_id;
  payload["error"] = error_to_json(error);
  events.emit(kOperationErrorEvent, payload);
}

ProgressEmitter make_progress_emitter(std::shared_ptr<EventSink> events, std::string operation_id) {
  // The lambda owns a share of the sink, so the sink lives at least as long as the emitter's
  // callback.
  return ProgressEmitter(
      [events = std::move(events)](std::string_view id, const ProgressUpdate& update) {
        emit_operation_progress(*events, id, update);
      },
      std::move(operation_id));
}

void record_operation(StorageState& storage, OperationKind kind, OperationOutcome outcome,
                      std::uint64_t duration_ms, std::optional<std::string_view> code) {
  auto data_directory = storage.data_directory->lock();
  if (!data_directory) return;
  // A failed append loses this one entry; the operation's reply does not depend on it.
  (void)append_technical_log(**data_directory, kind, outcome, duration_ms, code);
}

void record_operation_outcome(StorageState& storage, OperationKind kind, std::uint64_t start_ns,
                              const Result<Json>& result, bool success) {
  std::uint64_t now = platform::now_monotonic_ns();
  // A clock reading at or before the start gives 0 instead of wrapping the unsigned difference.
  // The division truncates: 1,234,999,999 ns is 1234 ms.
  std::uint64_t duration_ms = now > start_ns ? (now - start_ns) / 1'000'000 : 0;
  std::optional<std::string_view> code;
  if (!result) code = result.error().code();
  try {
    record_operation(storage, kind, operation_outcome(result, success), duration_ms, code);
  } catch (...) {
    // Recording is best effort: a failure here must not change the operation's answer.
  }
}

void report_operation_result(EventSink& events, std::string_view operation_id, const Result<Json>& result,
                             bool success) {
  if (!result && result.error().code() != "CANCELLED") emit_operation_error(events, operation_id, result.error());
  emit_operation_finished(events, operation_id, operation_outcome(result, success));
}

CommandResult run_long_operation(CommandRequest& request, const LongOperation& operation, const OperationWork& work) {
  // An empty function means the command has no refusals of its own.
  if (operation.check_before_slot) {
    if (auto checked = operation.check_before_slot(); !checked) return std::unexpected(Rejection(checked.error()));
  }

  std::uint64_t start_ns = 0;
  // Taken here, the duration includes any wait for the slot's lock.
  if (operation.start_instant == StartInstant::before_slot) start_ns = platform::now_monotonic_ns();
  auto claim = begin_operation(request.states().inventory, operation.operation_id);
  if (!claim) return std::unexpected(Rejection(claim.error()));
  if (operation.start_instant == StartInstant::after_slot) start_ns = platform::now_monotonic_ns();

  EventSink& events = *request.events();
  Result<Json> result = std::unexpected(request.task_failure());
  bool success = true;
  try {
    // Built inside the try, so a throw while setting up the emitter is answered like a throw from
    // the work.
    ProgressEmitter progress = make_progress_emitter(request.events(), operation.operation_id);
    OperationContext context{operation.operation_id, claim->cancel_flag(), progress, events};
    auto answer = work(context);
    if (answer) {
      success = answer->success;
      result = std::move(answer->value);
    } else {
      result = std::unexpected(std::move(answer.error()));
    }
  } catch (...) {
    // Both are set again because the throw may come after `success` was already taken from the
    // answer.
    result = std::unexpected(request.task_failure());
    success = true;
  }
  // What the work built and let go of is not kept for the next operation.
  platform::release_free_memory();

  // Recorded while the slot is still held, so this entry is written before the next operation can
  // claim the slot.
  record_operation_outcome(request.states().storage, operation.kind, start_ns, result, success);

  if (auto ended = end_operation(std::move(*claim)); !ended) return std::unexpected(Rejection(ended.error()));

  try {
    report_operation_result(events, operation.operation_id, result, success);
  } catch (...) {
    // A failure to send an event is dropped; the reply still goes out.
  }

  // The error is copied into the reply only now, since the log entry and the events above read it
  // too.
  if (!result) return std::unexpected(Rejection(result.error()));
  return std::move(*result);
}

}  // namespace varnwick::app
