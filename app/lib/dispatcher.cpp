#include "app/lib/dispatcher.h"

#include <fmt/format.h>

namespace varnwick::app {

namespace {

// Replies with what the handler answered; a handler that throws outside run_blocking still
// ends the call with its task-failure error, so no call is left without an answer.
void answer(const CommandEntry& entry, CommandRequest& request, ReplyChannel& reply) {
  CommandResult result = [&]() -> CommandResult {
    try {
      return entry.handler(request);
    } catch (...) {
      return std::unexpected(Rejection(request.task_failure()));
    }
  }();
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(result.error().value());
  }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<ManagedStates> states, std::shared_ptr<EventSink> events,
                       std::shared_ptr<WorkerPool> pool, std::span<const CommandEntry> table)
    : states_(std::move(states)), events_(std::move(events)), pool_(std::move(pool)), table_(table) {}

bool Dispatcher::dispatch_command(CommandCall& call) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& candidate : table_) {
    if (candidate.name == call.name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return false;

  if (entry->on_calling_thread) {
    CommandRequest request(*entry, call.args, states_, events_, call.window);
    answer(*entry, request, *call.reply);
    return true;
  }

  struct PendingCall {
    Json args;
    std::unique_ptr<ReplyChannel> reply;
    WindowHandle window;
  };
  auto pending = std::make_shared<PendingCall>(std::move(call.args), std::move(call.reply), call.window);
  bool queued = pool_->submit([entry, pending, states = states_, events = events_]() mutable {
    CommandRequest request(*entry, pending->args, std::move(states), std::move(events), pending->window);
    answer(*entry, request, *pending->reply);
  });
  if (!queued) {
    // No worker could be had: the call is answered as a task torn down before it ran.
    pending->reply->reject(error_to_json(AppError(entry->task_failure_code, entry->task_failure_key)));
  }
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace varnwick::app
