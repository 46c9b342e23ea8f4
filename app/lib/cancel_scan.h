// cancel_scan: asks the running long operation to stop when its id matches.
#pragma once

#include "app/lib/dispatcher.h"

namespace varnwick::app {

// Sets the cancel flag of the active operation whose id equals `operationId` byte for byte;
// any other id, or an empty slot, changes nothing. Resolves with null either way.
CommandResult cancel_scan(CommandRequest& request);

}  // namespace varnwick::app
