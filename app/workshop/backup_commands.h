// The backup workshop's commands: operation_history and backup_detail answer what the
// operation area and the export history hold; verify_backup checks a backup's copies and
// delete_backup removes them for good. The two readers run outside the operation slot and hold
// StorageState for their whole run; the two long operations hold it only to copy the data
// directory.
#pragma once

#include <string>

#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "engine/core/progress.h"
#include "engine/importing/transaction/backups/backup_history.h"

namespace varnwick::app {

// {"id", "root", "createdMs", "kind", "status", "fileCount", "originalCount", "deleted",
// "deletionPending", "recoveredMs"}, the two replies' form of a summary.
Json write_backup_summary(const BackupSummary& summary);
// {"entries", "backups", "unreadable"}.
Json write_operation_history(const OperationHistory& history);
// {"summary", "files"}, each file {"path", "hash", "size"}.
Json write_backup_detail(const BackupDetail& detail);

// The blocking parts. The readers keep StorageState locked to their end (a poisoned lock:
// "STORAGE_UNAVAILABLE" / "errors.storage").
Result<OperationHistory> operation_history_task(StorageState& storage);
Result<BackupDetail> backup_detail_task(const std::string& id, StorageState& storage);
// verify_backup_copies of the backup `id`, its reports forwarded as "copies.verifying".
Result<void> verify_backup_task(const std::string& id, ProgressEmitter& progress, StorageState& storage,
                                const CancelFlag& cancel);
// One report "copies.deleting" before anything is checked, then a refusal when not confirmed
// ("IMPORT_FAILED" / "import.confirmRequired"), then delete_backup_copies. Never cancelled.
Result<void> delete_backup_task(const std::string& id, bool confirmed, ProgressEmitter& progress,
                                StorageState& storage);

// No arguments. Answers the history of the data directory; no slot, no events, no log entry.
CommandResult operation_history(CommandRequest& request);
// Argument `id`. Answers the backup's summary and files; no slot, no events, no log entry.
CommandResult backup_detail(CommandRequest& request);
// Arguments `id`, `operationId`. A long operation of kind "verify", cancellable; answers null.
CommandResult verify_backup(CommandRequest& request);
// Arguments `id`, `confirmed`, `operationId`. A long operation of kind "delete_backup";
// answers null.
CommandResult delete_backup(CommandRequest& request);

}  // namespace varnwick::app
