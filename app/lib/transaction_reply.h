// What the import and the restore share of the transaction they both run: its progress as
// the front end receives it, and its result as the command answers it.
#pragma once

#include "engine/core/app_error.h"  // Json
#include "engine/core/progress.h"
#include "engine/importing/transaction/transaction.h"

namespace varnwick::app {

// The transaction's progress: file counts only, bytes 0.
TransactionProgress transaction_progress(ProgressEmitter& emitter);

// {"written", "backup", "operationId", "stagingRetained"}. A folder path that is not UTF-8 is
// written with its ill-formed bytes replaced, so a completed import is never reported as
// failed for want of a text.
Json write_apply_result(const ApplyResult& result);

}  // namespace varnwick::app
