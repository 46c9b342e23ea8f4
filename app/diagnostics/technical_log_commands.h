// The three commands on the technical log: show it with its level, change the level, and
// delete the log once the user has confirmed. Short commands: no slot, no events, no entry.
// Each holds the StorageState lock for its whole work, so they never meet the outcome recorder.
#pragma once

#include "app/lib/dispatcher.h"
#include "engine/core/technical_log.h"

namespace varnwick::app {

// {"level": text, "entries": [event, ...]}, entries oldest first.
Json technical_log_view_to_json(const TechnicalLogView& view);

// No argument. Answers the log as shown; reads only, takes no file lock.
CommandResult read_technical_log(CommandRequest& request);

// `level`: "off", "errors", "standard" or "detailed", exactly. Answers null. Replaces the level
// file whole without reading it first, so a damaged one is repaired.
CommandResult set_technical_log_level(CommandRequest& request);

// `confirmed`: boolean. Answers null. Unconfirmed is "CONFIRM_LOG_CLEAR" / "logs.confirmClear"
// (checked once the StorageState lock is had) and touches nothing; the level and lock files stay.
CommandResult clear_technical_log(CommandRequest& request);

}  // namespace varnwick::app
