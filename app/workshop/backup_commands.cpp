/*
 * A command with arguments reads them first and returns the first failure before any work starts.
 * The two readers then run their task inside run_blocking and turn its result into JSON there,
 * while verify and delete wrap theirs in an OperationWork that run_long_operation calls with a
 * progress emitter and a cancel flag. The tasks take the data directory from StorageState, which
 * is the state they share, and leave the disk work to the engine's transaction functions. The
 * write_ functions only shape values; keys appear in a reply in the order they are set, so moving
 * an assignment changes the dumped text.
 */
#include "app/workshop/backup_commands.h"

#include <utility>

#include "app/lib/operation_frame.h"
#include "app/lib/transaction_reply.h"
#include "engine/importing/transaction/backups/backup_deletion.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/operation_area.h"

namespace varnwick::app {

namespace {

// An empty optional becomes an explicit null, so the key stays in the reply: a backup that was
// never recovered is sent with "recoveredMs":null, not without the key.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json write_history_entry(const HistoryEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["kind"] = entry.kind;
  out["path"] = entry.path;
  out["createdMs"] = entry.created_ms;
  out["files"] = entry.files;
  out["status"] = entry.status;
  out["backupId"] = optional_json(entry.backup_id);
  return out;
}

// The data directory in force, copied out of StorageState at once.
Result<std::string> current_data_directory(StorageState& storage) {
  auto held = storage.data_directory->lock();
  if (!held) return std::unexpected(held.error());
  // The first star opens the Result, the second reads through the lock. The return value is built
  // before `held` is destroyed, so the copy is made while the lock is still held.
  return **held;
}

}  // namespace

Json write_backup_summary(const BackupSummary& summary) {
  Json out = Json::object();
  out["id"] = summary.id;
  out["root"] = summary.root;
  out["createdMs"] = summary.created_ms;
  // The journal kind is an enum and needs its text form here, while the status is passed on as it
  // stands.
  out["kind"] = journal_kind_text(summary.kind);
  out["status"] = summary.status;
  out["fileCount"] = summary.file_count;
  out["originalCount"] = summary.original_count;
  out["deleted"] = summary.deleted;
  out["deletionPending"] = summary.deletion_pending;
  out["recoveredMs"] = optional_json(summary.recovered_ms);
  return out;
}

Json write_operation_history(const OperationHistory& history) {
  Json entries = Json::array();
  for (const HistoryEntry& entry : history.entries) entries.push_back(write_history_entry(entry));
  Json backups = Json::array();
  for (const BackupSummary& summary : history.backups) backups.push_back(write_backup_summary(summary));
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["backups"] = std::move(backups);
  out["unreadable"] = history.unreadable;
  return out;
}

Json write_backup_detail(const BackupDetail& detail) {
  Json files = Json::array();
  for (const BackupFile& file : detail.files) {
    Json item = Json::object();
    item["path"] = file.path;
    // A file that the operation created had no original to copy, so its hash and size are both
    // null; it is still listed.
    item["hash"] = optional_json(file.hash);
    item["size"] = optional_json(file.size);
    files.push_back(std::move(item));
  }
  Json out = Json::object();
  out["summary"] = write_backup_summary(detail.summary);
  out["files"] = std::move(files);
  return out;
}

Result<OperationHistory> operation_history_task(StorageState& storage) {
  // Held to the end, so the data directory cannot be switched while its area is read.
  auto data_directory = storage.data_directory->lock();
  if (!data_directory) return std::unexpected(data_directory.error());
  return read_operation_history(**data_directory);
}

Result<BackupDetail> backup_detail_task(const std::string& id, StorageState& storage) {
  // The lock lives as long as this variable, so it also covers the read in the return statement,
  // as in operation_history_task.
  auto data_directory = storage.data_directory->lock();
  if (!data_directory) return std::unexpected(data_directory.error());
  return read_backup_detail(**data_directory, id);
}

Result<void> verify_backup_task(const std::string& id, ProgressEmitter& progress, StorageState& storage,
                                const CancelFlag& cancel) {
  auto data_directory = current_data_directory(storage);
  if (!data_directory) return std::unexpected(data_directory.error());
  // The id comes from the caller. A failure to make a folder of it, or to load the journal in that
  // folder, ends the task before a copy is looked at.
  auto folder = operation_dir(*data_directory, id);
  if (!folder) return std::unexpected(folder.error());
  auto journal = load_journal(*folder);
  if (!journal) return std::unexpected(journal.error());
  return verify_backup_copies(*folder, *journal, cancel, transaction_progress(progress));
}

Result<void> delete_backup_task(const std::string& id, bool confirmed, ProgressEmitter& progress,
                                StorageState& storage) {
  progress.report(ProgressUpdate{.stage = "copies.deleting",
                                 .completed_bytes = 0,
                                 .total_bytes = 0,
                                 .completed_files = 0,
                                 .total_files = 0,
                                 .cancellable = false});
  auto data_directory = current_data_directory(storage);
  if (!data_directory) return std::unexpected(data_directory.error());
  // Checked after the storage lock, so a poisoned lock is reported even when consent is missing.
  // Nothing on disk has been changed up to this point.
  if (!confirmed) return fail("IMPORT_FAILED", "import.confirmRequired");
  return delete_backup_copies(*data_directory, id);
}

CommandResult operation_history(CommandRequest& request) {
  StorageState& storage = request.states().storage;
  // The lambda refers to locals of this function, so it must not run on after the call has
  // returned.
  return request.run_blocking([&]() -> Result<Json> {
    auto history = operation_history_task(storage);
    if (!history) return std::unexpected(history.error());
    return write_operation_history(*history);
  });
}

CommandResult backup_detail(CommandRequest& request) {
  auto id = request.args.read_text("id");
  if (!id) return std::unexpected(id.error());
  StorageState& storage = request.states().storage;
  return request.run_blocking([&]() -> Result<Json> {
    auto detail = backup_detail_task(*id, storage);
    if (!detail) return std::unexpected(detail.error());
    return write_backup_detail(*detail);
  });
}

CommandResult verify_backup(CommandRequest& request) {
  auto id = request.args.read_text("id");
  if (!id) return std::unexpected(id.error());
  auto operation_id = request.args.read_text("operationId");
  if (!operation_id) return std::unexpected(operation_id.error());
  StorageState& storage = request.states().storage;
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // The task's error goes on unchanged, so the reply and the operation-error event carry the
    // same code, key and context.
    if (auto verified = verify_backup_task(*id, operation.progress, storage, operation.cancel); !verified) {
      return std::unexpected(verified.error());
    }
    return OperationSuccess{Json(nullptr), true};
  };
  return run_long_operation(request, LongOperation{OperationKind::verify, StartInstant::after_slot, *operation_id, {}},
                            work);
}

CommandResult delete_backup(CommandRequest& request) {
  auto id = request.args.read_text("id");
  if (!id) return std::unexpected(id.error());
  // A missing flag is an argument error and ends the command here, without any event. A flag that
  // is false goes on, and delete_backup_task refuses it after its one report.
  auto confirmed = request.args.read_bool("confirmed");
  if (!confirmed) return std::unexpected(confirmed.error());
  auto operation_id = request.args.read_text("operationId");
  if (!operation_id) return std::unexpected(operation_id.error());
  StorageState& storage = request.states().storage;
  OperationWork work = [&](OperationContext& operation) -> Result<OperationSuccess> {
    // operation.cancel is not handed on, which agrees with the report's cancellable = false: a
    // deletion that has begun is not stopped by a cancel request.
    if (auto deleted = delete_backup_task(*id, *confirmed, operation.progress, storage); !deleted) {
      return std::unexpected(deleted.error());
    }
    return OperationSuccess{Json(nullptr), true};
  };
  return run_long_operation(
      request, LongOperation{OperationKind::delete_backup, StartInstant::after_slot, *operation_id, {}}, work);
}

}  // namespace varnwick::app
