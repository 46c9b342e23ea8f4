// scan_installation: reads one of the user's configured installations into its inventory, as
// a long operation (slot, live progress, cancellation, outcome events and log entry), and
// tells whether a game client is running.
#pragma once

#include "app/lib/dispatcher.h"
#include "app/lib/event_sink.h"
#include "engine/scan/walk.h"

namespace varnwick::app {

// The scan's progress: one "operation-progress" event at once, without the throttle, with the
// stage "scan.enumerating", the running counts and totals of 0.
ScanProgress scan_progress_events(EventSink& events, std::string operation_id);

// Arguments `path` (a path) and `operationId` (text). Answers {"inventory", "processStatus"},
// also for an incomplete inventory (then the outcome is "failed" without an error event).
// Refuses a path that is not among the configured installations with
// "UNAUTHORIZED_INSTALLATION"; a failed worker task gives "SCAN_FAILED" / "errors.scanRead".
CommandResult scan_installation(CommandRequest& request);

}  // namespace varnwick::app
