// The export commands: prepare_export plans an export and keeps it under a plan id,
// run_export writes, verifies and publishes that plan's archive and records it in the export
// history, export_defaults suggests an archive path and names the last export.
//
// ExportState holds at most one prepared export. A preparation that claims the operation slot
// drops the earlier plan before it checks anything and stores its own only as its last step;
// a run keeps the plan after any failure (so the same plan id can be sent again) and spends it
// only after success.
#pragma once

#include <optional>
#include <string>

#include "app/lib/dispatcher.h"
#include "engine/core/strict_json.h"
#include "engine/export/export_plan.h"

namespace varnwick::app {

// Leftover temporary archives counted by the preparation stop at this many folder entries.
inline constexpr std::uint64_t kMaxPartialScanEntries = 250'000;

// A plan ready to run, never changed once made; shared between ExportState and a running
// run_export.
struct PreparedExport {
  std::string plan_id;  // "{pid}-{n}", n counted from 0 in each process
  ExportPlan plan;
  std::string destination;  // as check_export_destination answered it
};

struct PrepareRequest {
  std::string path;
  std::string destination;
  Selection selection;
  std::string operation_id;
};

struct RunRequest {
  std::string plan_id;
  std::string operation_id;
  bool privacy_acknowledged = false;
  bool wow_running_acknowledged = false;
};

// The request objects: every key known, required ones present, values of the right JSON type
// (a list given as null is refused, not taken as empty), modes by their exact texts.
json::Decoded<Selection> decode_selection(const Json& value);
json::Decoded<PrepareRequest> decode_prepare_request(const Json& value);
json::Decoded<RunRequest> decode_run_request(const Json& value);

// Argument `request` (a PrepareRequest). Answers {"planId", "summary", "processStatus",
// "partialFiles"}; a long operation of kind "export_plan" with the progress stage
// "export.preparing".
CommandResult prepare_export(CommandRequest& request);

// Argument `request` (a RunRequest). Answers {"archive", "historyRecorded", "warningKeys"}; a
// long operation of kind "export", refused with "EXPORT_PRIVACY" before the slot when the
// privacy note was not acknowledged. A history record that could not be written leaves the
// reply a success whose outcome is "failed" without code and without an error event.
CommandResult run_export(CommandRequest& request);

// No argument. Answers {"suggestedPath", "lastExport"} (the newest history record or null),
// holding the StorageState lock for the whole call.
CommandResult export_defaults(CommandRequest& request);

}  // namespace varnwick::app
