/*
 * Reads one configured installation into the reply of the `scan_installation` command. The
 * arguments are checked first; the rest is a work function handed to run_long_operation, which
 * takes the configured list under the storage lock, checks the path against it, walks the folder
 * and asks the probe about running game processes. Progress goes out through a callback built from
 * the operation's event sink and id. An inventory that cannot be written as JSON travels around
 * the operation in a local variable and replaces the reply at the end.
 */
#include "app/inventory/scan_command.h"

#include "app/lib/operation_frame.h"
#include "engine/core/preferences.h"
#include "engine/scan/process_probe.h"
#include "engine/scan/installation.h"
#include "engine/scan/inventory.h"
#include "engine/scan/inventory_json.h"

namespace varnwick::app {

// The callback owns the id but only refers to `events`, so the sink must outlive it.
ScanProgress scan_progress_events(EventSink& events, std::string operation_id) {
  return [&events, id = std::move(operation_id)](std::uint64_t files, std::uint64_t bytes) {
    emit_operation_progress(events, id,
                            ProgressUpdate{.stage = "scan.enumerating",
                                           .completed_bytes = bytes,
                                           .total_bytes = 0,
                                           .completed_files = files,
                                           .total_files = 0,
                                           .cancellable = true});
  };
}

CommandResult scan_installation(CommandRequest& request) {
  auto path = request.args.read_path("path");
  if (!path) return std::unexpected(path.error());
  auto operation_id = request.args.read_text("operationId");
  if (!operation_id) return std::unexpected(operation_id.error());

  StorageState& storage = request.states().storage;
  const SystemProbe& probe = *request.states().system_probe;
  // A reply that cannot be written as JSON is refused with the writer's text after the
  // operation has ended as usual.
  std::optional<std::string> unwritable;

  // Captures locals by reference, so it must have finished when run_long_operation returns.
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    std::vector<std::string> configured;
    {
      // The block ends the lock before the walk; a long scan would otherwise hold up each command
      // that needs the preferences.
      auto data_directory = storage.data_directory->lock();
      if (!data_directory) return std::unexpected(data_directory.error());
      configured = read_preferences_view(**data_directory).preferences.wow_directories;
    }
    auto root = require_known_installation(*path, configured);
    if (!root) return std::unexpected(root.error());

    ScanContext context(operation.cancel, scan_progress_events(operation.events, std::string(operation.operation_id)));
    auto inventory = build_inventory(*root, context, {});
    if (!inventory) return std::unexpected(inventory.error());
    // Checked here and again after the probe, so a cancellation that arrives late still gives
    // "CANCELLED" and not a reply.
    if (operation.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
    ProcessStatus process_status = probe.detect_any_game_process();
    if (operation.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");

    bool complete = inventory->complete;
    auto inventory_json = inventory_to_json(*inventory);
    if (!inventory_json) {
      unwritable = inventory_json.error();
      // The null never reaches the caller, since `unwritable` is set and replaces the result
      // below.
      return OperationSuccess{Json(nullptr), complete};
    }
    Json reply = Json::object();
    reply["inventory"] = std::move(*inventory_json);
    write_process_status(reply, process_status);
    return OperationSuccess{std::move(reply), complete};
  };

  CommandResult result = run_long_operation(
      request, LongOperation{OperationKind::scan, StartInstant::before_slot, *operation_id, {}}, work);
  // An error from the operation itself takes precedence over the writer's text.
  if (result && unwritable) return std::unexpected(Rejection::text(*unwritable));
  return result;
}

}  // namespace varnwick::app
