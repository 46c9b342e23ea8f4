#include "app/lib/cancel_scan.h"

namespace varnwick::app {

CommandResult cancel_scan(CommandRequest& request) {
  auto operation_id = request.args.read_text("operationId");
  if (!operation_id) return std::unexpected(operation_id.error());
  // Held only to compare and set the flag: the running work polls the flag, not the lock.
  auto slot = request.states().inventory.slot.lock();
  if (!slot) return std::unexpected(Rejection(slot.error()));
  const std::optional<ActiveOperation>& active = **slot;
  if (active && active->operation_id == *operation_id) active->cancel.cancel();
  return Json(nullptr);
}

}  // namespace varnwick::app
