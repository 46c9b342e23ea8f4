/*
 * Serves an export as two commands with a plan kept between them. prepare_export checks the game
 * folder and the destination, builds the plan and stores it under a new id; run_export takes that
 * id, repeats the checks that may have gone stale and writes the archive. Both hand their work to
 * run_long_operation as a lambda, while export_defaults reads storage in a blocking call to
 * suggest a path. The plan lives in ExportState behind a lock and is shared by pointer, so
 * preparing has to come before running.
 */
#include "app/exporting/export_commands.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/lib/operation_frame.h"
#include "app/lib/plan_ids.h"
#include "engine/core/file_io.h"
#include "engine/core/preferences.h"
#include "engine/core/utf8_text.h"
#include "engine/export/export_destination.h"
#include "engine/export/export_history.h"
#include "engine/export/export_writer.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"
#include "engine/scan/installation.h"
#include "engine/scan/process_probe.h"

namespace varnwick::app {

namespace {

PlanIds g_plan_ids("");

// Account and realm must be present, while character may be left out.
json::Decoded<ProfileTarget> decode_profile_target(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct ProfileTarget");
  if (!reader) return std::unexpected(reader.error());
  ProfileTarget target;
  VARNWICK_TRY(json::read_required(*reader, "account", json::as_string, target.account));
  VARNWICK_TRY(json::read_required(*reader, "realm", json::as_string, target.realm));
  VARNWICK_TRY(json::read_optional(*reader, "character", json::as_string, target.character));
  VARNWICK_TRY(reader->finish());
  return target;
}

Json summary_json(const ExportSummary& summary) {
  Json out = Json::object();
  out["mode"] = std::string(export_mode_text(summary.mode));
  out["fileCount"] = summary.file_count;
  out["totalBytes"] = summary.total_bytes;
  out["addonIds"] = summary.addon_ids;
  out["sharedConfigurations"] = summary.shared_configurations;
  return out;
}

Json written_archive_json(const WrittenArchive& archive) {
  Json out = Json::object();
  out["path"] = archive.path;
  out["manifestHash"] = archive.manifest_hash;
  out["originalBytes"] = archive.original_bytes;
  out["archiveBytes"] = archive.archive_bytes;
  out["fileCount"] = archive.file_count;
  out["createdMs"] = archive.created_ms;
  return out;
}

// Names in the destination's folder that a crashed or failed export may have left:
// ".varnwick-" ... ".partial", byte for byte, whatever the entry is.
Result<std::uint64_t> count_partial_files(const platform::DirHandle& folder) {
  auto reader = platform::DirReader::open(folder);
  if (!reader) return fail("EXPORT_IO", "export.io");
  std::uint64_t entries = 0;
  std::uint64_t partial = 0;
  for (;;) {
    // Three outcomes are told apart: an error, an empty optional at the end of the folder, and an
    // entry. Only the end returns the count, so a listing that breaks off is reported as a failure
    // and not as a low number.
    auto next = reader->next();
    if (!next) return fail("EXPORT_IO", "export.io");
    if (!*next) return partial;
    // Every entry read counts towards the limit, not just matching ones, which bounds the work in
    // a huge folder. Exactly kMaxPartialScanEntries entries still pass; one more fails.
    if (++entries > kMaxPartialScanEntries) return fail("EXPORT_LIMIT", "export.limit");
    // Lossy decoding lets a name with invalid UTF-8 in its middle still be matched by its prefix
    // and suffix.
    const std::string name = decode_utf8_lossy((*next)->name);
    if (name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix)) ++partial;
  }
}

// The program's own files must not be in a game folder: the data directory, canonical, is
// compared with each configured installation that still resolves.
Result<void> require_data_directory_outside(const std::string& data_directory,
                                            const std::vector<std::string>& configured) {
  // The answer has three states: no value means the question could not be settled and is refused
  // as a storage error, true is refused as inside the game, and only false lets the export go on.
  const std::optional<bool> inside = lies_in_configured_installation(data_directory, configured);
  if (!inside) return fail("STORAGE_UNAVAILABLE", "errors.storage");
  if (*inside) return fail("EXPORT_INSIDE_GAME", "export.insideGame");
  return {};
}

}  // namespace

// Only mode is required. The lists and flags are read with read_defaulted, so a request may leave
// them out.
json::Decoded<Selection> decode_selection(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Selection");
  if (!reader) return std::unexpected(reader.error());
  Selection selection;
  const auto texts = json::list_of(json::as_string);
  VARNWICK_TRY(json::read_required(*reader, "mode", json::enum_of(kExportModes), selection.mode));
  VARNWICK_TRY(json::read_defaulted(*reader, "addonIds", texts, selection.addon_ids));
  VARNWICK_TRY(json::read_defaulted(*reader, "groupIds", texts, selection.group_ids));
  VARNWICK_TRY(json::read_defaulted(*reader, "configurationPaths", texts, selection.configuration_paths));
  VARNWICK_TRY(json::read_defaulted(*reader, "accounts", texts, selection.accounts));
  VARNWICK_TRY(json::read_defaulted(*reader, "profiles", json::list_of(decode_profile_target), selection.profiles));
  VARNWICK_TRY(json::read_defaulted(*reader, "includeAssociated", json::as_bool, selection.include_associated));
  VARNWICK_TRY(json::read_defaulted(*reader, "includeShared", json::as_bool, selection.include_shared));
  VARNWICK_TRY(reader->finish());
  return selection;
}

json::Decoded<PrepareRequest> decode_prepare_request(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct PrepareRequest");
  if (!reader) return std::unexpected(reader.error());
  PrepareRequest request;
  VARNWICK_TRY(json::read_required(*reader, "path", json::as_string, request.path));
  VARNWICK_TRY(json::read_required(*reader, "destination", json::as_string, request.destination));
  VARNWICK_TRY(json::read_required(*reader, "selection", decode_selection, request.selection));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(reader->finish());
  return request;
}

// All four fields are required, so a request that omits an acknowledgement fails to decode instead
// of being read as a refusal or a consent.
json::Decoded<RunRequest> decode_run_request(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct RunRequest");
  if (!reader) return std::unexpected(reader.error());
  RunRequest request;
  VARNWICK_TRY(json::read_required(*reader, "planId", json::as_string, request.plan_id));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(json::read_required(*reader, "privacyAcknowledged", json::as_bool, request.privacy_acknowledged));
  VARNWICK_TRY(
      json::read_required(*reader, "wowRunningAcknowledged", json::as_bool, request.wow_running_acknowledged));
  VARNWICK_TRY(reader->finish());
  return request;
}

// Builds and stores a plan without writing an archive. The reply carries the plan id that
// run_export must send back, together with the summary, the process status and the number of
// leftover partial files.
CommandResult prepare_export(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_prepare_request);
  if (!decoded) return std::unexpected(decoded.error());
  const PrepareRequest& prepare = *decoded;
  StorageState& storage = request.states().storage;
  ExportState& exports = request.states().exports;
  const SystemProbe& probe = *request.states().system_probe;

  // Captures by reference the decoded request and the states held in this function, so the work
  // must finish before prepare_export returns.
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // Done first, so that a prepare that fails further down does not leave an earlier plan for
    // run_export to accept.
    if (auto cleared = clear_plan(*exports.prepared); !cleared) return std::unexpected(cleared.error());
    auto configured = configured_installations(storage);
    if (!configured) return std::unexpected(configured.error());
    auto root = require_known_installation(prepare.path, *configured);
    if (!root) return std::unexpected(root.error());
    auto destination = check_export_destination(prepare.destination, *configured);
    if (!destination) return std::unexpected(destination.error());

    // Planning knows only what it has counted so far, so both totals are reported as 0.
    ScanProgress progress = [&operation](std::uint64_t files, std::uint64_t bytes) {
      operation.progress.report(ProgressUpdate{.stage = "export.preparing",
                                               .completed_bytes = bytes,
                                               .total_bytes = 0,
                                               .completed_files = files,
                                               .total_files = 0,
                                               .cancellable = true});
    };
    auto plan = plan_export(*root, prepare.selection, operation.cancel, progress);
    if (!plan) return std::unexpected(plan.error());
    auto partial_files = count_partial_files(destination->dir);
    if (!partial_files) return std::unexpected(partial_files.error());
    // Only reported here: a running game does not stop the preparation. run_export probes again
    // and decides then.
    ProcessStatus status = probe.detect_any_game_process();
    // A cancel that came while the folder was listed or the clients were looked for.
    if (operation.cancel.cancelled()) return fail("CANCELLED", "export.cancelled");

    std::string plan_id = g_plan_ids.next();
    // Has to be taken before the next statement moves the plan into PreparedExport. The id is
    // copied there, not moved, because the reply needs it too.
    ExportSummary summary = summarize_export_plan(*plan);
    auto prepared = std::make_shared<const PreparedExport>(
        PreparedExport{plan_id, std::move(*plan), std::move(destination->path)});
    // Stored only after the last cancel check, so a cancel noticed by then leaves no plan behind.
    if (auto stored = store_plan(*exports.prepared, std::move(prepared)); !stored) {
      return std::unexpected(stored.error());
    }
    Json reply = Json::object();
    reply["planId"] = plan_id;
    reply["summary"] = summary_json(summary);
    write_process_status(reply, status);
    reply["partialFiles"] = *partial_files;
    return OperationSuccess{std::move(reply)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::export_plan, StartInstant::before_slot, prepare.operation_id, {}}, work);
}

// Writes the archive for a plan made earlier by prepare_export, then tries to record it in the
// history. Errors up to and including the write end the command; what goes wrong later only shows
// in the reply.
CommandResult run_export(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_run_request);
  if (!decoded) return std::unexpected(decoded.error());
  const RunRequest& run = *decoded;
  StorageState& storage = request.states().storage;
  ExportState& exports = request.states().exports;
  const SystemProbe& probe = *request.states().system_probe;

  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // The pointer is copied under the lock, which is released at the end of the block. The long
    // write then does not hold up other users of ExportState, and the plan stays alive even if the
    // stored one is replaced meanwhile.
    std::shared_ptr<const PreparedExport> prepared;
    {
      auto held = exports.prepared->lock();
      if (!held) return std::unexpected(held.error());
      const std::shared_ptr<const PreparedExport>& stored = **held;
      // No stored plan and a plan with another id give the same error, so an id from before a
      // newer prepare is refused.
      if (!stored || stored->plan_id != run.plan_id) return fail("INVALID_PLAN", "export.invalidPlan");
      prepared = stored;
    }
    std::string data_directory;
    // Read again because the settings may have changed since the plan was made; its root must
    // still be a known installation. The same call also fills in data_directory.
    auto configured = configured_installations(storage, &data_directory);
    if (!configured) return std::unexpected(configured.error());
    if (auto known = require_known_installation(prepared->plan.root, *configured); !known) {
      return std::unexpected(known.error());
    }
    if (auto outside = require_data_directory_outside(data_directory, *configured); !outside) {
      return std::unexpected(outside.error());
    }
    ProcessStatus status = probe.detect_any_game_process();
    // Only a game known to be running needs the acknowledgement. With status unknown the export
    // goes on and adds a warning; with running and the flag set it goes on with a different one.
    if (status == ProcessStatus::running && !run.wow_running_acknowledged) {
      return fail("WOW_RUNNING", "export.runningConfirm");
    }

    auto written = run_export_write(prepared->plan, prepared->destination, *configured, operation.cancel,
                                    operation.progress);
    if (!written) return std::unexpected(written.error());
    // The archive stands whatever happens to its record: a failed record is a warning only.
    const bool recorded =
        write_export_record(data_directory, *written, summarize_export_plan(prepared->plan).mode).has_value();

    Json warnings = Json::array();
    // At most two keys result, since status has one value: a failed record with an unknown status
    // gives "export.historyFailed" and then "process.unknown".
    if (!recorded) warnings.push_back("export.historyFailed");
    if (status == ProcessStatus::unknown) warnings.push_back("process.unknown");
    if (status == ProcessStatus::running) warnings.push_back("export.runningWarning");

    // The plan is spent. A poisoned lock cannot take back an archive that is published and
    // recorded: the export is reported as done, and the next command that needs ExportState
    // meets the poisoned lock itself.
    if (auto held = exports.prepared->lock()) (*held)->reset();

    Json reply = Json::object();
    reply["archive"] = written_archive_json(*written);
    reply["historyRecorded"] = recorded;
    reply["warningKeys"] = std::move(warnings);
    return OperationSuccess{std::move(reply), recorded};
  };
  // Passed to run_long_operation beside the work, which does not test this flag itself; dropping
  // it from the LongOperation would remove the check.
  auto privacy = [&]() -> Result<void> {
    if (!run.privacy_acknowledged) return fail("EXPORT_PRIVACY", "export.privacy");
    return {};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::export_archive, StartInstant::before_slot, run.operation_id, privacy},
      work);
}

CommandResult export_defaults(CommandRequest& request) {
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    // Held to the end: the suggested path and the last export belong to one data directory.
    auto held = storage.data_directory->lock();
    if (!held) return std::unexpected(held.error());
    const std::string& data_directory = **held;
    auto now_ns = platform::now_realtime_ns();
    if (!now_ns) return fail("STORAGE_UNAVAILABLE", "errors.storage");
    // Whole-number division turns nanoseconds into milliseconds: 1700000000123456789 gives
    // "Varnwick-1700000000123.varnwick".
    const std::string name = "Varnwick-" + std::to_string(*now_ns / 1'000'000) + ".varnwick";
    auto history = read_export_history(data_directory);
    if (!history) return std::unexpected(history.error());
    Json reply = Json::object();
    reply["suggestedPath"] = join_path(data_directory, name);
    // Takes the first entry as the last export, so it depends on the history listing the newest
    // first. An empty history gives JSON null.
    reply["lastExport"] = history->entries.empty() ? Json(nullptr) : export_record_to_json(history->entries[0].record);
    return reply;
  });
}

}  // namespace varnwick::app
