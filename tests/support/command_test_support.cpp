/*
 * Drives commands through a real dispatcher and turns their asynchronous replies into values a
 * test can compare. Each call carries a reply channel that fulfils a promise, and the test holds
 * the matching future, either waiting on it at once or keeping it while the operation runs. Events
 * take a separate path into a locked list, since they may come from worker threads.
 */
#include "tests/support/command_test_support.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"

namespace varnwick::testing {

namespace {

class PromisedReply final : public app::ReplyChannel {
 public:
  // The promise is shared because the reply may come after the waiting side has given up; the
  // channel then still writes to a live object.
  explicit PromisedReply(std::shared_ptr<std::promise<CommandReply>> sink) : sink_(std::move(sink)) {}
  void resolve(Json value) override { sink_->set_value(CommandReply{true, std::move(value)}); }
  void reject(Json value) override { sink_->set_value(CommandReply{false, std::move(value)}); }

 private:
  std::shared_ptr<std::promise<CommandReply>> sink_;
};

}  // namespace

void RecordingEvents::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::string(event) + " " + payload.dump());
  }
  // Runs after the lock is released, so the callback may call sent() without blocking on the
  // mutex.
  if (event == "operation-progress" && on_progress) on_progress();
}

std::vector<std::string> RecordingEvents::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

CommandTest::CommandTest()
    : states_(std::make_shared<app::ManagedStates>(data_dir_.path(), probe_)),
      dispatcher_(states_, events_, std::make_shared<app::WorkerPool>()) {}

CommandReply CommandTest::call(std::string name, Json args) {
  return call_command(dispatcher_, std::move(name), std::move(args));
}

CommandReply call_with_fresh_dispatcher(const std::string& data_dir, std::string name, Json args) {
  auto states = std::make_shared<app::ManagedStates>(data_dir, std::make_shared<FakeSystemProbe>());
  app::Dispatcher dispatcher(states, std::make_shared<RecordingEvents>(), std::make_shared<app::WorkerPool>());
  return call_command(dispatcher, std::move(name), std::move(args));
}

CommandReply call_command(app::Dispatcher& dispatcher, std::string name, Json args) {
  auto sink = std::make_shared<std::promise<CommandReply>>();
  auto future = sink->get_future();
  app::CommandCall call{std::move(name), std::move(args), std::make_unique<PromisedReply>(sink), nullptr};
  if (!dispatcher.dispatch_command(call)) {
    ADD_FAILURE() << "not handled: " << call.name;
    return {};
  }
  // A bound only so that a lost reply fails the test instead of hanging it.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return future.get();
}

// An unhandled call is not reported here: once its reply channel is destroyed unanswered, the
// future's get() throws a broken promise error.
std::future<CommandReply> CommandTest::send(std::string name, Json args) {
  auto sink = std::make_shared<std::promise<CommandReply>>();
  auto future = sink->get_future();
  app::CommandCall call{std::move(name), std::move(args), std::make_unique<PromisedReply>(sink), nullptr};
  dispatcher_.dispatch_command(call);
  return future;
}

void CommandTest::configure_installations(std::vector<std::string> directories) {
  Preferences preferences;
  preferences.wow_directories = std::move(directories);
  ASSERT_TRUE(write_preferences_file(data_dir_.path(), preferences));
}

bool CommandTest::slot_free() {
  auto slot = states_->inventory.slot.lock();
  // A lock that cannot be taken counts as not free.
  return slot && !(*slot)->has_value();
}

void CommandTest::poison_storage() {
  try {
    auto held = states_->storage.data_directory->lock();
    // Has to leave the scope of held, so that the guard is destroyed by unwinding and not by an
    // ordinary exit.
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

std::vector<std::string> CommandTest::logged_outcomes() const {
  auto loaded = load_technical_log(data_dir_.path());
  std::vector<std::string> out;
  // A log that fails to load and one that holds nothing both give an empty list.
  if (!loaded || !*loaded) return out;
  for (const Event& e : **loaded) {
    out.push_back(std::string(to_text(e.operation)) + " " + std::string(to_text(e.outcome)) + " " +
                  e.code.value_or("-"));
  }
  return out;
}

std::string operation_finished(const std::string& id, const std::string& status) {
  // Goes through the same dump() as emit, so both texts agree on key order and spacing.
  return "operation-finished " + Json{{"operationId", id}, {"status", status}}.dump();
}

Json error_reply(std::string_view code, std::string_view key) {
  return Json{{"code", code}, {"messageKey", key}};
}

}  // namespace varnwick::testing
