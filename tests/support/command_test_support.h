// What the command tests share: a real Dispatcher over fresh managed states in a data folder of
// the test's own, whose events are recorded and whose system probe the test scripts, and a way
// to call a command and wait for its reply.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/lib/dispatcher.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::testing {

// How a call ended: resolved with a value or rejected with one.
struct CommandReply {
  bool resolved = false;
  Json value;
};

// Records every event as "name payload"; `on_progress`, when set, runs on each progress event
// (on the thread that sent it).
class RecordingEvents final : public app::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<std::string> sent() const;
  std::function<void()> on_progress;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The event that ends operation `id` with `status`, as RecordingEvents records it.
std::string operation_finished(const std::string& id, const std::string& status);
// An error as a rejected reply's value carries it.
Json error_reply(std::string_view code, std::string_view key);

// Dispatches the call on `dispatcher` and waits for its reply (see CommandTest::call).
CommandReply call_command(app::Dispatcher& dispatcher, std::string name, Json args = Json::object());

// Runs one command through a dispatcher of its own over fresh managed states of `data_dir`, and
// answers its reply. For the child of the crash harness, where a fixture's worker threads do not
// exist.
CommandReply call_with_fresh_dispatcher(const std::string& data_dir, std::string name, Json args = Json::object());

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();

  // Dispatches the call and waits for its reply; a call that is not handled, or whose reply
  // does not come within a generous bound, fails the test instead of hanging it.
  CommandReply call(std::string name, Json args = Json::object());
  // Dispatches the call without waiting for its reply, which the answer brings when it comes.
  std::future<CommandReply> send(std::string name, Json args);

  // Makes the StorageState lock poisoned, as a work item that failed while holding it would.
  void poison_storage();

  // Stores `directories` as the user's installation list in the data folder.
  void configure_installations(std::vector<std::string> directories);
  // The technical log's entries, each as "operation outcome code" ("-" for no code).
  std::vector<std::string> logged_outcomes() const;
  // Whether no long operation holds the slot.
  bool slot_free();

  TempDir data_dir_;
  std::shared_ptr<FakeSystemProbe> probe_ = std::make_shared<FakeSystemProbe>();
  std::shared_ptr<app::ManagedStates> states_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  app::Dispatcher dispatcher_;
};

}  // namespace varnwick::testing
