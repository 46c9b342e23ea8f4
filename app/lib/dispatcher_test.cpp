// The dispatcher against a fake shell: calls built by hand, replies caught by a fake channel.
#include "app/lib/dispatcher.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/lib/shell_host.h"
#include "engine/core/strict_json.h"

namespace varnwick::app {
namespace {

// What a FakeReply saw: whether resolve or reject was called, the value, and the thread that made
// the call, which lets a test tell the calling thread from a worker. A default-built Reply reads
// as not resolved; FakeShell::call hands that back once it has recorded a failure.
struct Reply {
  bool resolved = false;
  Json value;
  std::thread::id thread;
};

// Passes the one answer on through a promise whose future the test holds, so the answer stays
// readable after the dispatcher has destroyed the channel. If the last owner of the promise goes
// without an answer, the future ends in a broken_promise error instead of a value.
class FakeReply final : public ReplyChannel {
 public:
  explicit FakeReply(std::shared_ptr<std::promise<Reply>> sink) : sink_(std::move(sink)) {}
  void resolve(Json value) override { finish(true, std::move(value)); }
  void reject(Json value) override { finish(false, std::move(value)); }

 private:
  // Both kinds of reply end here. The thread id is taken inside the call, so it names the thread
  // that answered, not the one that later reads the future.
  void finish(bool resolved, Json value) {
    // A second reply would throw promise_already_satisfied and fail the test.
    sink_->set_value(Reply{resolved, std::move(value), std::this_thread::get_id()});
  }
  std::shared_ptr<std::promise<Reply>> sink_;
};

class CountingEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override { ++count; }
  // Atomic because the handler raises it on a pool worker while the test reads it from its own
  // thread.
  std::atomic<int> count{0};
};

// Commands that exercise the frame every real command shares.
CommandResult echo(CommandRequest& request) {
  // Reads stop at the first refusal, so their order decides which key a bad call is blamed on:
  // {"path":1,"flag":"x"} is refused for the missing text, although path has the wrong type too.
  auto text = request.args.read_text("text");
  if (!text) return std::unexpected(text.error());
  auto path = request.args.read_path("path");
  if (!path) return std::unexpected(path.error());
  auto flag = request.args.read_bool("flag");
  if (!flag) return std::unexpected(flag.error());
  // Two layers: the outer result fails on a wrong type, and the inner optional is empty when the
  // key is absent or null.
  auto select = request.args.read_optional_bool("select");
  if (!select) return std::unexpected(select.error());
  // Capturing the locals by reference works because run_blocking finishes the work before it
  // returns. With run_on the handler would be gone before the work ran.
  return request.run_blocking([&]() -> Result<Json> {
    // The test on *select asks whether a value is present, not whether it is true, so select=false
    // is echoed as false and not as null.
    return Json{{"text", *text}, {"path", *path}, {"flag", *flag},
                {"select", *select ? Json(**select) : Json(nullptr)}};
  });
}

struct PlanRequest {
  std::string plan_id;
  bool confirmed = false;
};

// Decodes strictly, field by field, and returns the first error. The name given to open comes back
// in the refusal of a value that is no object: "expected struct PlanRequest".
json::Decoded<PlanRequest> decode_plan_request(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct PlanRequest");
  if (!reader) return std::unexpected(reader.error());
  PlanRequest request;
  auto plan_id = reader->required("planId");
  if (!plan_id) return std::unexpected(plan_id.error());
  // The first star opens the decoded result, the second reaches the JSON value it refers to; the
  // check above has to come before both.
  auto plan_text = json::as_string(**plan_id);
  if (!plan_text) return std::unexpected(plan_text.error());
  request.plan_id = *plan_text;
  auto confirmed = reader->required("confirmed");
  if (!confirmed) return std::unexpected(confirmed.error());
  auto confirmed_bool = json::as_bool(**confirmed);
  if (!confirmed_bool) return std::unexpected(confirmed_bool.error());
  request.confirmed = *confirmed_bool;
  // Goes last: the field names are given in the required calls above, and a surplus field can be
  // told from a known one only against them. A missing or mistyped field is therefore reported
  // ahead of a surplus one.
  auto finished = reader->finish();
  if (!finished) return std::unexpected(finished.error());
  return request;
}

// Answers from its arguments alone, without run_blocking. An error from the decoder comes back as
// a refusal that names the key "request" and the command.
CommandResult with_request(CommandRequest& request) {
  auto plan = request.args.read_object("request", decode_plan_request);
  if (!plan) return std::unexpected(plan.error());
  return Json(plan->plan_id);
}

// The exception is caught in command_result_of and replaced by the error of this command's table
// row; the text "torn" does not reach the reply.
CommandResult throws_in_blocking_work(CommandRequest& request) {
  return request.run_blocking([]() -> Result<Json> { throw std::runtime_error("torn"); });
}

// Throws with no run_blocking around it, so the catch around the handler call in the dispatcher
// has to turn it into the row's error.
CommandResult throws_in_handler(CommandRequest&) { throw std::logic_error("outside the work"); }

// Returns an error instead of throwing, so the reply carries OPERATION_BUSY and not the
// STORAGE_UNAVAILABLE of its table row. Result<void> also makes the compiler build the branch of
// command_result_of that answers null.
CommandResult fails_with_error(CommandRequest& request) {
  return request.run_blocking([]() -> Result<void> {
    return std::unexpected(AppError("OPERATION_BUSY", "errors.scanBusy").with_context("scan"));
  });
}

CommandResult data_directory(CommandRequest& request) {
  return request.run_blocking([&]() -> Result<std::string> {
    // The lock yields a result that holds an error when the lock is poisoned. The string returned
    // below is built before the guard in dir is destroyed, so it is read under the lock.
    auto dir = request.states().storage.data_directory->lock();
    if (!dir) return std::unexpected(dir.error());
    return **dir;
  });
}

// Waits on a gate the test opens, so the test can see the call handled before its work ran.
std::shared_future<void> g_gate;
// A handler is a plain function pointer and can carry no test state, hence the global gate. The
// test must assign g_gate before it sends the call, since waiting on an empty shared_future is
// undefined.
CommandResult waits_for_gate(CommandRequest& request) {
  return request.run_blocking([]() -> Result<Json> {
    g_gate.wait();
    return Json("done");
  });
}

// Emits before it returns, and the reply is sent after that, so a test that has its reply also
// sees the event counted.
CommandResult emits(CommandRequest& request) {
  request.events()->emit("operation-progress", Json::object());
  return Json(nullptr);
}

// A pool of its own for work handed on; its thread is where such replies come from.
WorkerPool& other_pool() {
  // Built on first use and shared by hands_on and other_pool_thread, so the id that one reports
  // can be compared with the thread the other answers from.
  static WorkerPool pool(1);
  return pool;
}
// Asks the pool itself: a task sends its thread id through a promise, and the caller waits for it.
std::thread::id other_pool_thread() {
  std::promise<std::thread::id> id;
  other_pool().submit([&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// The argument is read before the work is handed on, so a refusal returns from the handler while
// the dispatcher still holds the reply. Afterwards the text picks the ending: "throw" gives the
// table row's EXPORT_IO, "fail" the work's own FILE_DIALOG, anything else is echoed.
CommandResult hands_on(CommandRequest& request) {
  auto text = request.args.read_text("text");
  if (!text) return std::unexpected(text.error());
  // The text is captured by value because run_on returns, and the handler with it, possibly before
  // the work starts.
  return request.run_on(other_pool(), [text = *text]() -> Result<Json> {
    if (text == "throw") throw std::runtime_error("torn");
    if (text == "fail") return std::unexpected(AppError("FILE_DIALOG", "browse.error"));
    return Json(text);
  });
}

// The dispatcher keeps a span over this table and queued tasks keep pointers to its rows, so it
// must outlive both. No row asks for the calling thread, so all of these run as pool tasks.
const CommandEntry kTestCommands[] = {
    {"hands_on", hands_on, "EXPORT_IO", "export.io"},
    {"echo", echo, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"with_request", with_request, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"throws_in_blocking_work", throws_in_blocking_work, "EXPORT_IO", "export.io"},
    {"throws_in_handler", throws_in_handler, "SCAN_FAILED", "errors.scanRead"},
    {"fails_with_error", fails_with_error, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"data_directory", data_directory, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"waits_for_gate", waits_for_gate, "STORAGE_UNAVAILABLE", "errors.storage"},
    {"emits", emits, "STORAGE_UNAVAILABLE", "errors.storage"},
};

// Owns the states, the event counter and a dispatcher with its own pool. Without an argument it
// uses the program's own command table, which is how the cancel_scan tests reach the real command;
// the frame tests pass kTestCommands.
class FakeShell {
 public:
  explicit FakeShell(std::span<const CommandEntry> table = command_table())
      : states(std::make_shared<ManagedStates>("/data/VarnwickData")),
        events(std::make_shared<CountingEvents>()),
        dispatcher(states, events, std::make_shared<WorkerPool>(), table) {}

  // The reply is worth reading only when handled is true. Otherwise the channel died with the call
  // inside send, and get() would throw broken_promise.
  struct Sent {
    bool handled;
    std::future<Reply> reply;
  };

  Sent send(std::string name, Json args) {
    auto sink = std::make_shared<std::promise<Reply>>();
    Sent sent{false, sink->get_future()};
    CommandCall call{std::move(name), std::move(args), std::make_unique<FakeReply>(sink), nullptr};
    // The call is a local that dies when send returns, perhaps before the command has run. The
    // dispatcher allows for this by moving the arguments and the reply into the queued task.
    sent.handled = dispatcher.dispatch_command(call);
    // The name is looked up before anything is moved out of the call, so an unknown name must
    // leave the reply in place. For a queued command the reply has already moved away, so the
    // check is limited to this case.
    if (!sent.handled) {
      EXPECT_NE(call.reply, nullptr) << "an unhandled call must be left to the shell";
    }
    return sent;
  }

  // The reply of a handled call.
  Reply call(std::string name, Json args) {
    Sent sent = send(std::move(name), std::move(args));
    EXPECT_TRUE(sent.handled);
    if (!sent.handled) return {};
    // Generous bound so that a lost reply fails instead of hanging the run.
    if (sent.reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return sent.reply.get();
  }

  // Declared ahead of the dispatcher because members are initialised in this order and the
  // dispatcher is built from these two.
  std::shared_ptr<ManagedStates> states;
  std::shared_ptr<CountingEvents> events;
  Dispatcher dispatcher;
};

// Builds a refusal as a plain JSON string, in contrast to command errors, which are objects with
// code and messageKey. For example, operationId and cancel_scan give "invalid args `operationId`
// for command `cancel_scan`: " followed by the reason.
Json refusal(std::string_view key, std::string_view command, std::string_view reason) {
  return Json("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
              std::string(reason));
}

TEST(Dispatcher, NamesMatchByteForByte) {
  FakeShell shell;
  // Near misses in case, spacing, separator and length. The arguments are the same as in the
  // accepted call at the end, so the name alone makes the difference.
  for (const char* name : {"Cancel_scan", "CANCEL_SCAN", "cancel_scan ", " cancel_scan", "cancel-scan", "cancel",
                           "", "Load_preferences", "scan_installations"}) {
    FakeShell::Sent sent = shell.send(name, Json{{"operationId", "x"}});
    EXPECT_FALSE(sent.handled) << name;
  }
  EXPECT_TRUE(shell.send("cancel_scan", Json{{"operationId", "x"}}).handled);
}

TEST(Dispatcher, CancelScanIsAnsweredOnTheCallingThread) {
  FakeShell shell;
  FakeShell::Sent sent = shell.send("cancel_scan", Json{{"operationId", "scan-1"}});
  ASSERT_TRUE(sent.handled);
  // Already answered when dispatch returns.
  ASSERT_EQ(sent.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Reply reply = sent.reply.get();
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_EQ(reply.thread, std::this_thread::get_id());
}

TEST(Dispatcher, CancelScanSetsTheFlagOfTheMatchingOperationOnly) {
  FakeShell shell;
  // The test keeps its own handle on the flag it puts in the slot; a cancel made through the slot
  // has to show up here.
  CancelFlag flag;
  **shell.states->inventory.slot.lock() = ActiveOperation{"scan-1", flag};

  // Ids are compared exactly too. A cancel that matches nothing still resolves with null, so the
  // reply does not tell the front end whether anything was stopped.
  for (const char* other : {"scan-2", "Scan-1", "scan-1 ", "scan", ""}) {
    Reply reply = shell.call("cancel_scan", Json{{"operationId", other}});
    EXPECT_TRUE(reply.resolved) << other;
    EXPECT_EQ(reply.value, Json(nullptr));
    EXPECT_FALSE(flag.cancelled()) << other;
  }
  Reply reply = shell.call("cancel_scan", Json{{"operationId", "scan-1"}});
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_TRUE(flag.cancelled());
  // The operation keeps its slot; only its work frees it.
  auto slot = shell.states->inventory.slot.lock();
  ASSERT_TRUE(slot.has_value());
  // Three layers: the lock result, the guard inside it, and the optional operation the guard
  // protects. The check above covers the first, this one the last.
  ASSERT_TRUE(slot->operator*().has_value());
  EXPECT_EQ((**slot)->operation_id, "scan-1");
}

// An empty slot is no error: a cancel that arrives after the work has freed the slot ends up here.
TEST(Dispatcher, CancelScanWithAnEmptySlotResolvesWithNull) {
  FakeShell shell;
  Reply reply = shell.call("cancel_scan", Json{{"operationId", "nothing-runs"}});
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value, Json(nullptr));
}

TEST(Dispatcher, CancelScanArgumentRefusals) {
  struct Case {
    Json args;
    std::string reason;
  };
  // Arguments that are no object count as lacking the key, and key names are case sensitive. A
  // null is a wrong type here, not an absent value as it is for an optional argument.
  const Case cases[] = {
      {Json::object(), "command cancel_scan missing required key operationId"},
      {Json{{"operationid", "x"}}, "command cancel_scan missing required key operationId"},
      {Json::array(), "command cancel_scan missing required key operationId"},
      {Json{{"operationId", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"operationId", nullptr}}, "invalid type: null, expected a string"},
      {Json{{"operationId", true}}, "invalid type: boolean `true`, expected a string"},
  };
  FakeShell shell;
  for (const Case& c : cases) {
    Reply reply = shell.call("cancel_scan", c.args);
    EXPECT_FALSE(reply.resolved) << c.args.dump();
    EXPECT_EQ(reply.value, refusal("operationId", "cancel_scan", c.reason)) << c.args.dump();
  }
}

TEST(Dispatcher, CancelScanOnAPoisonedSlotIsAStorageError) {
  FakeShell shell;
  CancelFlag flag;
  try {
    auto slot = shell.states->inventory.slot.lock();
    **slot = ActiveOperation{"scan-1", flag};
    // The throw has to happen while the guard is alive, because it is the guard's destruction
    // during unwinding that poisons the slot. Leaving the block normally would just release it.
    throw std::runtime_error("unwinds through the lock");
  } catch (const std::runtime_error&) {
  }
  Reply reply = shell.call("cancel_scan", Json{{"operationId", "scan-1"}});
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value, (Json{{"code", "STORAGE_UNAVAILABLE"}, {"messageKey", "errors.storage"}}));
  // The id matches, yet nothing is cancelled: the command gives up at the lock before it reaches
  // the flag.
  EXPECT_FALSE(flag.cancelled());
}

TEST(Dispatcher, OtherCommandsRunAsTasksWithoutBlockingTheCaller) {
  FakeShell shell(kTestCommands);
  std::promise<void> gate;
  // Set before the call is sent, since a worker may start on it at once.
  g_gate = gate.get_future().share();
  FakeShell::Sent sent = shell.send("waits_for_gate", Json::object());
  // dispatch returned while the work still waits for the gate.
  ASSERT_TRUE(sent.handled);
  // Not a matter of timing: the work cannot end before set_value below, so the reply cannot be
  // ready yet.
  EXPECT_EQ(sent.reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.set_value();
  Reply reply = sent.reply.get();
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value, Json("done"));
  EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST(Dispatcher, ArgumentsAreReadInOrderAndTheFirstRefusalWins) {
  FakeShell shell(kTestCommands);
  struct Case {
    Json args;
    std::string key;
    std::string reason;
  };
  // In each row the arguments ahead of the blamed key are good, so moving a read in echo would
  // change the expected key. Nothing is coerced: the string "true" and the number 0 are both
  // refused as booleans.
  const Case cases[] = {
      {Json::object(), "text", "command echo missing required key text"},
      {Json{{"path", 1}, {"flag", "x"}}, "text", "command echo missing required key text"},
      {Json{{"text", "t"}, {"flag", "x"}}, "path", "command echo missing required key path"},
      {Json{{"text", "t"}, {"path", 1}}, "path", "invalid type: integer `1`, expected path string"},
      {Json{{"text", "t"}, {"path", "/p"}}, "flag", "command echo missing required key flag"},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", "true"}}, "flag",
       "invalid type: string \"true\", expected a boolean"},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", nullptr}}, "flag", "invalid type: null, expected a boolean"},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", true}, {"select", "yes"}}, "select",
       "invalid type: string \"yes\", expected a boolean"},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", true}, {"select", 0}}, "select",
       "invalid type: integer `0`, expected a boolean"},
  };
  for (const Case& c : cases) {
    Reply reply = shell.call("echo", c.args);
    EXPECT_FALSE(reply.resolved) << c.args.dump();
    EXPECT_EQ(reply.value, refusal(c.key, "echo", c.reason)) << c.args.dump();
  }
}

TEST(Dispatcher, OptionalArgumentAbsentOrNullAndExtraKeysIgnored) {
  FakeShell shell(kTestCommands);
  struct Case {
    Json args;
    Json select;
  };
  // The last row holds "Select" with a value of the wrong type. It is ignored as an unknown key,
  // so select still comes back as null.
  const Case cases[] = {
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", true}}, Json(nullptr)},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", true}, {"select", nullptr}}, Json(nullptr)},
      {Json{{"text", "t"}, {"path", "/p"}, {"flag", true}, {"select", false}}, Json(false)},
      {Json{{"unknown", 1}, {"text", "t"}, {"path", "/p"}, {"flag", true}, {"Select", "x"}}, Json(nullptr)},
  };
  for (const Case& c : cases) {
    Reply reply = shell.call("echo", c.args);
    ASSERT_TRUE(reply.resolved) << c.args.dump() << " -> " << reply.value.dump();
    EXPECT_EQ(reply.value, (Json{{"text", "t"}, {"path", "/p"}, {"flag", true}, {"select", c.select}}));
  }
}

TEST(Dispatcher, RequestObjectIsReadStrictly) {
  FakeShell shell(kTestCommands);
  // Strictness applies inside the request object only: "extra" beside it is ignored, while
  // "surplus" within it is refused below.
  Reply ok = shell.call("with_request", Json{{"request", {{"planId", "p1"}, {"confirmed", true}}}, {"extra", 1}});
  EXPECT_TRUE(ok.resolved);
  EXPECT_EQ(ok.value, Json("p1"));

  struct Case {
    Json request;
    std::string reason;
  };
  // A null request is a type error, unlike a request that is absent, which is reported as a
  // missing key at the end of the test.
  const Case cases[] = {
      {Json{{"planId", "p1"}, {"confirmed", true}, {"surplus", 1}},
       "unknown field `surplus`, expected `planId` or `confirmed`"},
      {Json{{"planId", "p1"}}, "missing field `confirmed`"},
      {Json{{"planId", 7}, {"confirmed", true}}, "invalid type: integer `7`, expected a string"},
      {Json("p1"), "invalid type: string \"p1\", expected struct PlanRequest"},
      {Json(nullptr), "invalid type: null, expected struct PlanRequest"},
  };
  for (const Case& c : cases) {
    Reply reply = shell.call("with_request", Json{{"request", c.request}});
    EXPECT_FALSE(reply.resolved) << c.request.dump();
    EXPECT_EQ(reply.value, refusal("request", "with_request", c.reason)) << c.request.dump();
  }
  Reply missing = shell.call("with_request", Json::object());
  EXPECT_EQ(missing.value, refusal("request", "with_request", "command with_request missing required key request"));
}

TEST(Dispatcher, AFailedTaskGivesTheCommandsTaskFailureError) {
  FakeShell shell(kTestCommands);
  Reply blocking = shell.call("throws_in_blocking_work", Json::object());
  EXPECT_FALSE(blocking.resolved);
  EXPECT_EQ(blocking.value, (Json{{"code", "EXPORT_IO"}, {"messageKey", "export.io"}}));

  Reply handler = shell.call("throws_in_handler", Json::object());
  EXPECT_FALSE(handler.resolved);
  EXPECT_EQ(handler.value, (Json{{"code", "SCAN_FAILED"}, {"messageKey", "errors.scanRead"}}));

  // The pool survives a failed task.
  Reply after = shell.call("data_directory", Json::object());
  EXPECT_TRUE(after.resolved);
}

TEST(Dispatcher, CommandErrorsAreRejectedAsErrorObjects) {
  FakeShell shell(kTestCommands);
  Reply reply = shell.call("fails_with_error", Json::object());
  // The context set on the error adds a third key to the object; errors without one carry just
  // code and messageKey, as the other tests show.
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value,
            (Json{{"code", "OPERATION_BUSY"}, {"messageKey", "errors.scanBusy"}, {"context", "scan"}}));
}

TEST(Dispatcher, CommandsReachTheManagedStatesAndTheEventSink) {
  FakeShell shell(kTestCommands);
  Reply dir = shell.call("data_directory", Json::object());
  EXPECT_TRUE(dir.resolved);
  EXPECT_EQ(dir.value, Json("/data/VarnwickData"));
  Reply emitted = shell.call("emits", Json::object());
  EXPECT_TRUE(emitted.resolved);
  EXPECT_EQ(shell.events->count.load(), 1);
}

TEST(Dispatcher, WorkHandedOnAnswersOnceFromWhereItRan) {
  FakeShell shell(kTestCommands);
  // Fetched first, so that the reply's thread can be compared with a known id.
  const std::thread::id there = other_pool_thread();
  Reply done = shell.call("hands_on", Json{{"text", "later"}});
  EXPECT_TRUE(done.resolved);
  // This also shows that the null run_on returns to the dispatcher is dropped: by then the reply
  // has been moved out of the request, so only the work can answer.
  EXPECT_EQ(done.value, Json("later"));
  EXPECT_EQ(done.thread, there);
  Reply failed = shell.call("hands_on", Json{{"text", "fail"}});
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value, (Json{{"code", "FILE_DIALOG"}, {"messageKey", "browse.error"}}));
  Reply torn = shell.call("hands_on", Json{{"text", "throw"}});
  EXPECT_FALSE(torn.resolved);
  EXPECT_EQ(torn.value, (Json{{"code", "EXPORT_IO"}, {"messageKey", "export.io"}}));
  // Refused before run_on, so the dispatcher answers through the ordinary path and the other pool
  // is not involved.
  Reply refused = shell.call("hands_on", Json::object());
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, refusal("text", "hands_on", "command hands_on missing required key text"));
}

TEST(DeferredReply, AnswersOnceAndAFailureWhenDroppedUnanswered) {
  auto answered = std::make_shared<std::promise<Reply>>();
  auto got = answered->get_future();
  {
    DeferredReply reply(std::make_unique<FakeReply>(answered), AppError("FILE_DIALOG", "browse.error"));
    // Moves the channel out of the DeferredReply, so the next answer finds nothing to send and the
    // destructor stays silent as well.
    reply.answer(Json("first"));
    reply.answer(Json("second"));  // a second answer would make the fake throw
  }
  EXPECT_EQ(got.get().value, Json("first"));

  auto dropped = std::make_shared<std::promise<Reply>>();
  auto failure = dropped->get_future();
  { DeferredReply reply(std::make_unique<FakeReply>(dropped), AppError("FILE_DIALOG", "browse.error")); }
  // The destructor ran at the closing brace above and rejected with the failure it was given, so
  // the future is already filled.
  Reply reply = failure.get();
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value, (Json{{"code", "FILE_DIALOG"}, {"messageKey", "browse.error"}}));
}

TEST(Dispatcher, PoisonedStorageIsAStorageError) {
  FakeShell shell(kTestCommands);
  try {
    // The guard is not read; it exists so that the throw below unwinds through it and poisons the
    // lock.
    auto dir = shell.states->storage.data_directory->lock();
    throw std::runtime_error("unwinds");
  } catch (const std::runtime_error&) {
  }
  Reply reply = shell.call("data_directory", Json::object());
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value, (Json{{"code", "STORAGE_UNAVAILABLE"}, {"messageKey", "errors.storage"}}));
}

// --- the bridge as the window module drives it ------------------------------------------------

struct ModuleReply {
  std::uint64_t id;
  int ok;
  std::string json;
};
// The module's callbacks are plain functions with no user pointer, so what they receive has to be
// kept in globals, guarded by this mutex. Each test clears the list it reads before it starts.
std::mutex g_module_mutex;
std::vector<ModuleReply> g_module_replies;
std::vector<std::pair<std::string, std::string>> g_module_events;

void fake_reply(std::uint64_t id, int ok, const char* json_text) {
  std::lock_guard lock(g_module_mutex);
  // The text is copied into a std::string here, so the record does not depend on the pointer after
  // the callback returns.
  g_module_replies.push_back({id, ok, json_text});
}
void fake_emit(const char* event, const char* payload) {
  std::lock_guard lock(g_module_mutex);
  g_module_events.emplace_back(event, payload);
}

VarnwickShellApi fake_module_api() {
  // The braces zero the whole struct, so any field not set below is zero or null.
  VarnwickShellApi api{};
  api.abi_version = VARNWICK_SHELL_ABI_VERSION;
  api.reply = fake_reply;
  api.emit = fake_emit;
  return api;
}

TEST(ShellBridge, CallsFromTheModuleReachTheDispatcherAndAnswerThroughIt) {
  {
    // The block releases the lock before the calls begin. cancel_scan answers on this thread
    // during dispatch, and fake_reply takes the same mutex, which must not be locked twice by one
    // thread.
    std::lock_guard lock(g_module_mutex);
    g_module_replies.clear();
  }
  const VarnwickShellApi api = fake_module_api();
  FakeShell shell;
  ShellHost bridge(shell.dispatcher, api);
  const VarnwickShellHost& host = *bridge.table();

  // Texts travel with their lengths, which is what lets the cases below hold a NUL. The result is
  // 1 for a handled call and 0 for an unknown name.
  const auto dispatch = [&](std::string_view name, std::string_view args, std::uint64_t id) {
    return host.dispatch(host.user, name.data(), name.size(), args.data(), args.size(), id, nullptr);
  };
  using namespace std::string_view_literals;
  EXPECT_EQ(dispatch("nope", "{}", 1), 0);
  EXPECT_EQ(dispatch("Cancel_scan", "{\"operationId\":\"x\"}", 2), 0);
  EXPECT_EQ(dispatch("cancel_scan", "{\"operationId\":\"x\"}", 3), 1);
  EXPECT_EQ(dispatch("cancel_scan", "{}", 4), 1);
  // A repeated key still counts as handled, because the name is known; the call is then rejected
  // for its arguments as a whole.
  EXPECT_EQ(dispatch("cancel_scan", "{\"operationId\":\"a\",\"operationId\":\"b\"}", 5), 1);
  // The whole texts count, not what comes before a NUL or a lone surrogate (ED A0 80).
  EXPECT_EQ(dispatch("cancel_scan\0x"sv, "{}", 6), 0);
  EXPECT_EQ(dispatch("cancel_scan\xED\xA0\x80zzz"sv, "{}", 7), 0);
  EXPECT_EQ(dispatch("cancel_scan", "{\"operationId\":\"x\"}\0GARBAGE"sv, 8), 1);
  EXPECT_EQ(dispatch("cancel_scan", "{\"operationId\":\"x\"}\xED\xBF\xBFGARBAGE"sv, 9), 1);

  std::lock_guard lock(g_module_mutex);
  ASSERT_EQ(g_module_replies.size(), 5u);  // nothing for the unknown names: the module answers those
  // Replies stand in call order since cancel_scan answers before dispatch returns. Of the ids 1 to
  // 9, those with a known name remain: 3, 4, 5, 8 and 9.
  EXPECT_EQ(g_module_replies[0].id, 3u);
  EXPECT_EQ(g_module_replies[0].ok, 1);
  EXPECT_EQ(g_module_replies[0].json, "null");
  EXPECT_EQ(g_module_replies[1].id, 4u);
  EXPECT_EQ(g_module_replies[1].ok, 0);
  EXPECT_EQ(g_module_replies[1].json,
            "\"invalid args `operationId` for command `cancel_scan`: command cancel_scan missing required key "
            "operationId\"");
  EXPECT_EQ(g_module_replies[2].id, 5u);
  EXPECT_EQ(g_module_replies[2].ok, 0);
  // The refusal names no key, since the text failed before any argument was read. Only the fixed
  // beginning is compared.
  EXPECT_TRUE(g_module_replies[2].json.starts_with("\"invalid args for command `cancel_scan`: ")) << g_module_replies[2].json;
  for (std::size_t i : {3u, 4u}) {
    // Index 3 holds call 8 and index 4 holds call 9, the two with bytes after the closing brace.
    EXPECT_EQ(g_module_replies[i].id, i + 5);
    EXPECT_EQ(g_module_replies[i].ok, 0);
    EXPECT_TRUE(g_module_replies[i].json.starts_with("\"invalid args for command `cancel_scan`: "))
        << g_module_replies[i].json;
  }
}

TEST(ShellBridge, EventsGoOutAsJsonText) {
  {
    std::lock_guard lock(g_module_mutex);
    g_module_events.clear();
  }
  const VarnwickShellApi api = fake_module_api();
  ShellEventSink sink(api);
  sink.emit("operation-progress", Json{{"operationId", "scan-1"}, {"completedFiles", 3}});
  std::lock_guard lock(g_module_mutex);
  ASSERT_EQ(g_module_events.size(), 1u);
  EXPECT_EQ(g_module_events[0].first, "operation-progress");
  // The keys keep the order in which they were written; sorted by name, completedFiles would come
  // first.
  EXPECT_EQ(g_module_events[0].second, "{\"operationId\":\"scan-1\",\"completedFiles\":3}");
}

}  // namespace
}  // namespace varnwick::app
