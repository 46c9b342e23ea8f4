/*
 * Restores a backup in two commands: the first plans the restore, keeps the plan under a new id
 * and answers a preview, the second fetches the plan by that id and carries it out. The plan
 * passes between them through the prepared slot of RestoreState, so a restore needs a preparation
 * before it, and a new preparation clears the earlier plan. Both run as long operations and copy
 * the data directory's path under the storage lock before the slow part starts.
 */
#include "app/workshop/restore_commands.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "app/lib/operation_frame.h"
#include "app/lib/plan_ids.h"
#include "app/lib/transaction_reply.h"
#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

// Shared by all calls, so the numbering is not begun anew with each preparation.
PlanIds g_restore_plan_ids("restore-");

constexpr std::array<std::string_view, 3> kRestoreRequestKeys{"planId", "confirmed", "operationId"};

// Returns a copy and drops the guard on the way out, so planning and restoring run without the
// storage lock.
Result<std::string> data_directory_of(StorageState& storage) {
  auto held = storage.data_directory->lock();
  if (!held) return std::unexpected(held.error());
  return **held;
}

}  // namespace

// object_or_sequence settles the two request forms first, so the reads below deal with an object
// alone. The names in kRestoreRequestKeys and the names read here must stay the same.
json::Decoded<RestoreRequest> decode_restore_request(const Json& value) {
  auto object = json::object_or_sequence(value, kRestoreRequestKeys, kRestoreRequestKeys.size(),
                                         "struct RestoreRequest");
  if (!object) return std::unexpected(object.error());
  auto reader = json::ObjectReader::open(*object, "struct RestoreRequest");
  if (!reader) return std::unexpected(reader.error());
  RestoreRequest request;
  VARNWICK_TRY(json::read_required(*reader, "planId", json::as_string, request.plan_id));
  VARNWICK_TRY(json::read_required(*reader, "confirmed", json::as_bool, request.confirmed));
  VARNWICK_TRY(json::read_required(*reader, "operationId", json::as_string, request.operation_id));
  VARNWICK_TRY(reader->finish());
  return request;
}

Json restore_preview_json(const std::string& plan_id, const RestoreSummary& summary) {
  Json files = Json::array();
  for (const RestoreFile& file : summary.files) {
    Json out = Json::object();
    out["path"] = file.path;
    out["action"] = std::string(restore_action_text(file.action));
    files.push_back(std::move(out));
  }
  Json out_summary = Json::object();
  out_summary["root"] = summary.root;
  out_summary["files"] = std::move(files);
  write_process_status(out_summary, summary.process_status);
  Json out = Json::object();
  out["planId"] = plan_id;
  out["summary"] = std::move(out_summary);
  return out;
}

Result<Json> prepare_restore_task(const std::string& backup_id, StorageState& storage, RestoreState& restores,
                                  const CancelFlag& cancel, ProgressEmitter& progress, const SystemProbe& probe) {
  // Clearing comes first, so the plan of an earlier preview is gone even if the planning below
  // fails or is cancelled.
  if (auto cleared = clear_plan(*restores.prepared); !cleared) return std::unexpected(cleared.error());
  auto data_directory = data_directory_of(storage);
  if (!data_directory) return std::unexpected(data_directory.error());
  auto planning = plan_restore(*data_directory, backup_id, cancel, transaction_progress(progress), probe);
  if (!planning) return std::unexpected(planning.error());

  auto plan = std::make_shared<const RestorePlan>(RestorePlan{g_restore_plan_ids.next(), std::move(*planning)});
  // Built before the plan is moved into the store, since `plan` must not be used after the move.
  Json reply = restore_preview_json(plan->plan_id, plan->planning.summary);
  // The preview is answered only once the plan is stored, so the caller does not receive the id of
  // a plan that was not kept.
  if (auto stored = store_plan(*restores.prepared, std::move(plan)); !stored) return std::unexpected(stored.error());
  return reply;
}

Result<ApplyResult> restore_backup_task(const std::string& plan_id, StorageState& storage, RestoreState& restores,
                                        const CancelFlag& cancel, ProgressEmitter& progress,
                                        const SystemProbe& probe) {
  // Comes before the storage lock and the restore itself, so a call without a matching plan ends
  // before any file is changed.
  auto plan = take_plan(*restores.prepared, plan_id);
  if (!plan) return std::unexpected(plan.error());
  auto data_directory = data_directory_of(storage);
  if (!data_directory) return std::unexpected(data_directory.error());
  TransactionServices services;
  services.probe = &probe;
  // The local `plan` stays in scope for the whole run, which keeps the planning alive while it is
  // used. `services` holds a plain pointer to the probe, so the probe must outlive the run as
  // well.
  return run_restore(*data_directory, (*plan)->planning, cancel, transaction_progress(progress), services);
}

CommandResult prepare_restore(CommandRequest& request) {
  auto backup_id = request.args.read_text("id");
  if (!backup_id) return std::unexpected(backup_id.error());
  auto operation_id = request.args.read_text("operationId");
  if (!operation_id) return std::unexpected(operation_id.error());
  StorageState& storage = request.states().storage;
  RestoreState& restores = request.states().restores;
  const SystemProbe& probe = *request.states().system_probe;

  // Refers to the texts and states of this call, so the work must be over when run_long_operation
  // returns.
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    auto preview = prepare_restore_task(*backup_id, storage, restores, operation.cancel, operation.progress, probe);
    if (!preview) return std::unexpected(preview.error());
    return OperationSuccess{std::move(*preview)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::restore_plan, StartInstant::after_slot, *operation_id, {}}, work);
}

CommandResult restore_backup(CommandRequest& request) {
  auto decoded = request.args.read_object("request", decode_restore_request);
  if (!decoded) return std::unexpected(decoded.error());
  const RestoreRequest& restore = *decoded;
  StorageState& storage = request.states().storage;
  RestoreState& restores = request.states().restores;
  const SystemProbe& probe = *request.states().system_probe;

  // Passed along with the operation instead of being run here, so run_long_operation decides when
  // it is evaluated. With `confirmed` false it gives RESTORE_CONFIRMATION. It refers to `decoded`
  // through `restore`, which therefore has to stay alive until the operation ends.
  auto confirmation = [&restore]() -> Result<void> {
    if (!restore.confirmed) return fail("RESTORE_CONFIRMATION", "import.confirmRequired");
    return {};
  };
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    auto applied = restore_backup_task(restore.plan_id, storage, restores, operation.cancel, operation.progress, probe);
    if (!applied) return std::unexpected(applied.error());
    return OperationSuccess{write_apply_result(*applied)};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::restore, StartInstant::after_slot, restore.operation_id, confirmation},
      work);
}

}  // namespace varnwick::app
