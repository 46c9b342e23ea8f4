#include "app/lib/dispatcher.h"

namespace varnwick::app {

namespace {

void send(ReplyChannel& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(result.error().value());
  }
}

// Replies with what the handler answered, unless the handler handed the reply on (run_on); a
// handler that throws outside run_blocking still ends the call with its task-failure error, so
// no call is left without an answer.
void answer(const CommandEntry& entry, CommandRequest& request, std::unique_ptr<ReplyChannel>& reply) {
  CommandResult result = [&]() -> CommandResult {
    try {
      return entry.handler(request);
    } catch (...) {
      return std::unexpected(Rejection(request.task_failure()));
    }
  }();
  if (reply) send(*reply, std::move(result));
}

}  // namespace

DeferredReply::~DeferredReply() {
  if (!reply_) return;
  try {
    send(*reply_, std::unexpected(Rejection(failure_)));
  } catch (...) {
    // A destructor must not throw; the channel had its chance.
  }
}

void DeferredReply::answer(CommandResult result) {
  if (!reply_) return;
  std::unique_ptr<ReplyChannel> reply = std::move(reply_);
  send(*reply, std::move(result));
}

Dispatcher::Dispatcher(std::shared_ptr<ManagedStates> states, std::shared_ptr<EventSink> events,
                       std::shared_ptr<WorkerPool> pool, std::span<const CommandEntry> table)
    : states_(std::move(states)), events_(std::move(events)), pool_(std::move(pool)), table_(table) {}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  for (const CommandEntry& entry : table_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool Dispatcher::dispatch_command(CommandCall& call) {
  const CommandEntry* entry = find(call.name);
  if (entry == nullptr) return false;

  if (entry->on_calling_thread) {
    CommandRequest request(*entry, call.args, states_, events_, call.window, &call.reply);
    answer(*entry, request, call.reply);
    return true;
  }

  struct PendingCall {
    Json args;
    std::unique_ptr<ReplyChannel> reply;
    WindowHandle window;
  };
  auto pending = std::make_shared<PendingCall>(std::move(call.args), std::move(call.reply), call.window);
  bool queued = pool_->submit([entry, pending, states = states_, events = events_]() mutable {
    CommandRequest request(*entry, pending->args, std::move(states), std::move(events), pending->window,
                           &pending->reply);
    answer(*entry, request, pending->reply);
  });
  if (!queued) {
    // No worker could be had: the call is answered as a task torn down before it ran.
    pending->reply->reject(error_to_json(AppError(entry->task_failure)));
  }
  return true;
}

}  // namespace varnwick::app
