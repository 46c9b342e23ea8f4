// Calling the program's commands from a benchmark as the window does: through the dispatcher,
// waiting for the answer.
#pragma once

#include <string>
#include <utility>

#include "app/lib/dispatcher.h"

namespace varnwick::bench {

// Calls one command and waits for its answer: resolved or not, and the value.
std::pair<bool, Json> call_command(app::Dispatcher& dispatcher, std::string name, Json args);

}  // namespace varnwick::bench
