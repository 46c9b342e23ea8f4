// The two commands that restore a backup: prepare_restore plans the restore of one operation
// folder and keeps the plan; restore_backup runs that plan once the user confirmed it.
//
// RestoreState holds at most one plan. A planning drops the earlier plan before it checks
// anything and stores its own only as its last step; a run takes the plan out first, so a plan
// is used once, also by a run that fails or names another plan.
#pragma once

#include <string>

#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "engine/core/strict_json.h"
#include "engine/importing/transaction/backups/restore_plan.h"

namespace varnwick::app {

struct RestorePlan {
  std::string plan_id;  // "restore-{pid}-{n}", n counted from 0 in each process
  RestorePlanning planning;
};

struct RestoreRequest {
  std::string plan_id;
  bool confirmed = false;
  std::string operation_id;
};

// The request object {planId, confirmed, operationId}, or the sequence of its three values in
// that order; every key required, known and given once.
json::Decoded<RestoreRequest> decode_restore_request(const Json& value);

// {"planId", "summary": {"root", "files": [{"path", "action"}], "processStatus"}}.
Json restore_preview_json(const std::string& plan_id, const RestoreSummary& summary);

// The blocking work of prepare_restore: empties RestoreState, plans the restore of the backup
// `backup_id` and stores the plan under a new plan id.
Result<Json> prepare_restore_task(const std::string& backup_id, StorageState& storage, RestoreState& restores,
                                  const CancelFlag& cancel, ProgressEmitter& progress, const SystemProbe& probe);

// The blocking work of restore_backup: takes the plan out of RestoreState (whatever follows),
// checks that it is the one named, and runs it on the data directory in use.
Result<ApplyResult> restore_backup_task(const std::string& plan_id, StorageState& storage, RestoreState& restores,
                                        const CancelFlag& cancel, ProgressEmitter& progress,
                                        const SystemProbe& probe);

// Arguments `id` (the backup's operation id) and `operationId`. Answers the preview; a long
// operation of kind "restore_plan" reporting "copies.verifying" per record.
CommandResult prepare_restore(CommandRequest& request);

// Argument `request` (RestoreRequest). Not confirmed: "RESTORE_CONFIRMATION" /
// "import.confirmRequired" before the slot, with no event or log entry, and the plan kept.
// Answers the ApplyResult of the restore's transaction; a long operation of kind "restore".
CommandResult restore_backup(CommandRequest& request);

}  // namespace varnwick::app
