// The command table. Each command is added here, with its task-failure error, by the change
// that builds it; a name not listed answers "Command NAME not found".
#include "app/lib/cancel_scan.h"
#include "app/lib/dispatcher.h"

namespace varnwick::app {

namespace {
const CommandEntry kCommands[] = {
    {"cancel_scan", cancel_scan, "STORAGE_UNAVAILABLE", "errors.storage", /*on_calling_thread=*/true},
};
}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace varnwick::app
