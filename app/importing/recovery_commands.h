// The two commands with which the user deals with an interrupted import or restore: list the
// pending operations, and roll one of them back from its journal and backups.
#pragma once

#include <string>

#include "app/lib/dispatcher.h"
#include "engine/core/strict_json.h"

namespace varnwick::app {

// The one argument of recover_import, as an object of these three keys or an array of their
// values in this order.
struct RecoveryRequest {
  std::string id;            // the pending operation to roll back
  std::string operation_id;  // of this long operation
  bool confirmed = false;
};
json::Decoded<RecoveryRequest> decode_recovery_request(const Json& value);

// No arguments. Answers one object per pending operation of the data directory, in the order of
// the listing, with the keys id, root, createdMs, fileCount, status, files. Holds StorageState
// while it lists. A journal of the area that cannot be read fails the whole list with its error.
CommandResult import_recoveries(CommandRequest& request);

// Argument `request` (RecoveryRequest). A long operation of kind "recover" that reports once
// ("import.rollingBack", all counts 0, not cancellable) and cannot be cancelled; answers null
// once the operation is rolled back. Refusals in order: no such pending operation
// ("RECOVERY_INVALID"); its installation not configured; not confirmed
// ("import.confirmRequired"); then those of the roll-back under the operation lock.
CommandResult recover_import(CommandRequest& request);

}  // namespace varnwick::app
