// The command dispatcher: the one handler the shell calls for every command call from the
// front end. It matches the name against the command table, answers cancel_scan on the
// calling thread and runs every other command as a task on the worker pool.
#pragma once

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/lib/command_args.h"
#include "app/lib/event_sink.h"
#include "app/lib/managed_states.h"
#include "app/lib/worker_pool.h"
#include "engine/core/app_error.h"

namespace varnwick::app {

// The reply side of one call. The dispatcher calls exactly one of the two, once, from any
// thread, for every call it reports as handled.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// The window a call came from, as the shell identifies it; opaque here.
using WindowHandle = void*;

// One command call as the shell delivers it.
struct CommandCall {
  std::string name;
  Json args;
  std::unique_ptr<ReplyChannel> reply;
  WindowHandle window = nullptr;
};

// A command's answer: the result as JSON (null for a command without result) or a rejection.
using CommandResult = std::expected<Json, Rejection>;

// Runs a command's blocking work and makes its answer the command's result: `work` answers
// Result<Json>, or Result<T> for a T convertible to Json (null for void); a throw becomes
// `failure`.
template <typename Work>
CommandResult command_result_of(Work&& work, const AppError& failure) {
  try {
    auto result = std::forward<Work>(work)();
    if (!result) return std::unexpected(Rejection(result.error()));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*result));
    }
  } catch (...) {
    return std::unexpected(Rejection(failure));
  }
}

// The reply of a call whose work goes on after its handler returned (CommandRequest::run_on).
// It is answered once, from any thread; dropped unanswered (the work could not be queued, or
// went without answering) it answers the command's task-failure error, so no call is left
// waiting.
class DeferredReply {
 public:
  DeferredReply(std::unique_ptr<ReplyChannel> reply, AppError failure)
      : reply_(std::move(reply)), failure_(std::move(failure)) {}
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;
  ~DeferredReply();

  void answer(CommandResult result);

 private:
  std::unique_ptr<ReplyChannel> reply_;  // empty once answered
  AppError failure_;
};

class CommandRequest;
using CommandHandler = CommandResult (*)(CommandRequest& request);

// One row of the command table: {name, handler, task-failure code, its key[, on calling thread]}.
struct CommandEntry {
  template <std::size_t N, std::size_t M>
  consteval CommandEntry(std::string_view command_name, CommandHandler command_handler, const char (&code)[N],
                         const char (&key)[M], bool answered_on_calling_thread = false)
      : name(command_name),
        handler(command_handler),
        task_failure(code, key),
        on_calling_thread(answered_on_calling_thread) {}

  std::string_view name;
  CommandHandler handler;
  // The error a call gets when its blocking work fails as a task (throws).
  ErrorKind task_failure;
  // Answered on the calling thread instead of as a task; such a handler must not block.
  bool on_calling_thread = false;
};

// What a handler works with: its arguments, the managed states, the application handle and
// the calling window.
class CommandRequest {
 public:
  // `reply`, when given, is the call's reply, which run_on may take over; the dispatcher answers
  // through it only while it is still there.
  CommandRequest(const CommandEntry& entry, const Json& args, std::shared_ptr<ManagedStates> states,
                 std::shared_ptr<EventSink> events, WindowHandle window,
                 std::unique_ptr<ReplyChannel>* reply = nullptr)
      : args(entry.name, args),
        entry_(&entry),
        states_(std::move(states)),
        events_(std::move(events)),
        window_(window),
        reply_(reply) {}

  const ArgumentReader args;

  ManagedStates& states() const { return *states_; }
  const std::shared_ptr<EventSink>& events() const { return events_; }
  WindowHandle window() const { return window_; }

  // The command's blocking file work. It runs on this pool worker (the pool grows, so other
  // commands are not held up); if it throws, the call gets the command's task-failure error
  // instead of a result. `work` answers Result<Json>, or Result<T> for a T convertible to Json.
  template <typename Work>
  CommandResult run_blocking(Work&& work) const {
    return command_result_of(std::forward<Work>(work), task_failure());
  }

  // The command's blocking work on `pool` instead of this worker: for work that mostly waits (a
  // dialog waiting for the user), so that it holds none of the workers the other commands need.
  // The handler returns at once and its own result is dropped; the reply goes out when the work
  // ends (a throw answers the task-failure error, as in run_blocking). `work` must own what it
  // uses. A request without a reply to take over runs the work here, as run_blocking does.
  template <typename Work>
  CommandResult run_on(WorkerPool& pool, Work work) {
    if (reply_ == nullptr || *reply_ == nullptr) return run_blocking(std::move(work));
    auto reply = std::make_unique<DeferredReply>(std::move(*reply_), task_failure());
    // A task the pool drops unrun takes the reply with it, which then answers the failure.
    pool.submit([reply = std::move(reply), work = std::move(work), failure = task_failure()]() mutable {
      reply->answer(command_result_of(work, failure));
    });
    return Json(nullptr);
  }

  AppError task_failure() const { return AppError(entry_->task_failure); }

 private:
  const CommandEntry* entry_;
  std::shared_ptr<ManagedStates> states_;
  std::shared_ptr<EventSink> events_;
  WindowHandle window_;
  std::unique_ptr<ReplyChannel>* reply_;
};

// The commands the program offers; a command joins this table when it is built.
std::span<const CommandEntry> command_table();

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<ManagedStates> states, std::shared_ptr<EventSink> events,
             std::shared_ptr<WorkerPool> pool, std::span<const CommandEntry> table = command_table());

  // Handles one call, or reports it as not handled (unknown name, compared byte for byte) and
  // drops it untouched. Never waits for a command's work.
  bool dispatch_command(CommandCall& call);
  // Whether `name` is in the table, compared byte for byte.
  bool has_command(std::string_view name) const { return find(name) != nullptr; }

 private:
  const CommandEntry* find(std::string_view name) const;

  std::shared_ptr<ManagedStates> states_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<WorkerPool> pool_;
  std::span<const CommandEntry> table_;
};

}  // namespace varnwick::app
