/*
 * Checks the frame around long operations: the claim on the slot, the events, the log entry and
 * the reply, and which of them stay unchanged when another fails. The fixture provides a data
 * directory, the states, a recording event sink and a request; run() sends a lambda through
 * run_long_operation, after which a test reads back the sink, the log or the slot. The table tests
 * build fresh state for each row, so no row inherits a slot or events from the one before. Tests
 * that depend on time or disk errors hold a ScopedFaults, which controls the clock or makes a
 * chosen call fail.
 */
#include "app/lib/operation_frame.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lib/cancel_scan.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedFaults;
using testing::RecordingEvents;
using testing::TempDir;

// Nanoseconds in a millisecond, as the fake clock is set in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;

// Poisons the mutex by letting an exception unwind through a held lock: `held` is destroyed during
// the unwinding, which marks the mutex, and later lock() calls return an error. The assertion at
// the end leaves only this helper when it fails; the calling test carries on.
template <typename T>
void poison(PoisonMutex<T>& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

// The handler is null because the tests call run_long_operation themselves. The code and message
// key are what a throw from the work is answered with.
const CommandEntry kScanEntry{"scan_installation", nullptr, "SCAN_FAILED", "errors.scanRead"};

class OperationFrameTest : public ::testing::Test {
 protected:
  OperationFrameTest()
      : states_(std::make_shared<ManagedStates>(data_dir_.path())),
        events_(std::make_shared<RecordingEvents>()),
        request_(kScanEntry, args_, states_, events_, nullptr) {}

  // `level` is the raw file content, so a caller passes the JSON quotes as part of the text.
  void set_level(const char* level) { testing::write_file(data_dir_ / kLogLevelFileName, level); }

  // Flattens two layers: a load error fails the test and gives nothing, and a load without a log
  // gives nothing as well.
  std::optional<std::vector<Event>> log() {
    auto loaded = load_technical_log(data_dir_.path());
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  // The id in the slot, or nothing when it is free.
  std::optional<std::string> slot_id() {
    // The lock is let go on return and the id is copied out, so a test can claim or end right
    // after the call.
    auto slot = states_->inventory.slot.lock();
    EXPECT_TRUE(slot.has_value());
    if (!slot || !(*slot)->has_value()) return std::nullopt;
    return (**slot)->operation_id;
  }

  CommandResult run(const OperationWork& work, std::string id = "op-1",
                    StartInstant start = StartInstant::before_slot) {
    // The empty last member leaves out the check before the slot.
    return run_long_operation(request_, LongOperation{OperationKind::scan, start, std::move(id), {}}, work);
  }

  // The order matters: states_ is built from the path of data_dir_, and request_ from args_,
  // states_ and events_. Moving request_ up would hand it members that are not yet constructed.
  TempDir data_dir_;
  Json args_ = Json::object();
  std::shared_ptr<ManagedStates> states_;
  std::shared_ptr<RecordingEvents> events_;
  CommandRequest request_;
};

// --- slot --------------------------------------------------------------------------------

TEST_F(OperationFrameTest, SlotRulesTable) {
  struct Case {
    std::string id;
    bool slot_taken;
    const char* code;  // nullptr: claimed
  };
  // The 80 and 81 byte ids sit on either side of kMaxOperationIdBytes.
  const Case cases[] = {
      {"", false, "INVALID_OPERATION"},
      {"a", false, nullptr},
      {std::string(36, 'c'), false, nullptr},
      {std::string(80, 'x'), false, nullptr},
      {std::string(81, 'x'), false, "INVALID_OPERATION"},
      {"", true, "INVALID_OPERATION"},  // the id is checked before the slot
      {std::string(81, 'x'), true, "INVALID_OPERATION"},
      {"other", true, "OPERATION_BUSY"},
      {"first", true, "OPERATION_BUSY"},  // whatever its id
  };
  for (const Case& c : cases) {
    InventoryState inventory;
    // Declared outside the `if` so that the first claim holds the slot to the end of the row.
    std::optional<OperationClaim> first;
    if (c.slot_taken) {
      auto claimed = begin_operation(inventory, "first");
      ASSERT_TRUE(claimed.has_value());
      // emplace move-constructs the claim; assigning would not compile, because its move
      // assignment is deleted.
      first.emplace(std::move(*claimed));
    }
    auto claim = begin_operation(inventory, c.id);
    EXPECT_EQ(claim.has_value(), c.code == nullptr) << c.id.size() << " bytes, taken " << c.slot_taken;
    if (c.code != nullptr && !claim) {
      EXPECT_EQ(claim.error().code(), c.code) << c.id;
      EXPECT_EQ(claim.error().message_key(), "errors.scanBusy") << c.id;
      EXPECT_EQ(claim.error().context(), std::nullopt) << c.id;
    }
    // Declared after both claims, so this lock is destroyed first. The claims' destructors take
    // the same lock to free the slot and must not find it still held by this scope.
    auto slot = inventory.slot.lock();
    ASSERT_TRUE(slot.has_value());
    std::optional<std::string> expected;
    if (c.code == nullptr) expected = c.id;
    // A refusal with the slot taken must leave "first" in it, and a refusal with the slot free
    // must leave it empty. For "other" with the slot taken the expected id is therefore "first",
    // and for 81 bytes with the slot free there is none.
    if (c.code != nullptr && c.slot_taken) expected = "first";
    std::optional<std::string> held;
    if ((*slot)->has_value()) held = (**slot)->operation_id;
    EXPECT_EQ(held, expected) << c.id << ": a refusal leaves the slot as it was";
  }
}

TEST_F(OperationFrameTest, RefusedSecondClaimCannotFreeTheRunningOne) {
  auto first = begin_operation(states_->inventory, "first");
  ASSERT_TRUE(first.has_value());
  {
    // Holds an error and no claim, so its destruction at the end of the block must not touch the
    // slot.
    auto second = begin_operation(states_->inventory, "second");
    ASSERT_FALSE(second.has_value());
  }  // the refused attempt is gone: it had nothing to free
  EXPECT_EQ(slot_id(), "first");
  // Refused as well, which shows that the slot is still taken in practice and not only by the id
  // it holds.
  EXPECT_FALSE(begin_operation(states_->inventory, "third").has_value());
  ASSERT_TRUE(end_operation(std::move(*first)).has_value());
  EXPECT_EQ(slot_id(), std::nullopt);
}

TEST_F(OperationFrameTest, EveryClaimGetsAFreshFlagSharedWithTheSlot) {
  auto first = begin_operation(states_->inventory, "one");
  ASSERT_TRUE(first.has_value());
  {
    // The block lets the lock go before end_operation needs it.
    auto slot = states_->inventory.slot.lock();
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE((**slot)->cancel.same_flag(first->cancel_flag()));
    (**slot)->cancel.cancel();
  }
  EXPECT_TRUE(first->cancel_flag().cancelled());
  ASSERT_TRUE(end_operation(std::move(*first)).has_value());
  // The id "one" is used again on purpose: the flag belongs to the claim and not to the id, so the
  // earlier cancel must not show here.
  auto second = begin_operation(states_->inventory, "one");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->cancel_flag().cancelled());
}

TEST_F(OperationFrameTest, ClaimDroppedWithoutEndFreesTheSlot) {
  {
    // Nothing ends this claim, so its destructor has to free the slot when the block closes.
    auto claim = begin_operation(states_->inventory, "dropped");
    ASSERT_TRUE(claim.has_value());
  }
  EXPECT_EQ(slot_id(), std::nullopt);
}

TEST_F(OperationFrameTest, PoisonedSlotRefusesBeginAndEnd) {
  // Claimed before the poisoning, since no claim can be had afterwards.
  auto claim = begin_operation(states_->inventory, "running");
  ASSERT_TRUE(claim.has_value());
  poison(states_->inventory.slot);
  auto second = begin_operation(states_->inventory, "next");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  // The failed release has already cleared the claim's pointer, so no destructor tries the
  // poisoned lock again.
  auto ended = end_operation(std::move(*claim));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  // An invalid id is still refused as such: it never reaches the lock.
  EXPECT_EQ(begin_operation(states_->inventory, "").error().code(), "INVALID_OPERATION");
}

// --- events and outcome ------------------------------------------------------------------

TEST_F(OperationFrameTest, EventOrderAndLogEntryTable) {
  // The ways the work can finish; the lambda below switches on it.
  enum class Ends { success, success_flag_false, error, cancelled, throws };
  struct Case {
    const char* name;
    Ends ends;
    // Leaves out the progress event, which is the same in every row and is put in front when
    // `expected` is built.
    std::vector<std::string> events_after_progress;
    OperationOutcome outcome;
    std::optional<std::string> code;
    std::string reply;  // resolved value or rejected error, as JSON
    bool resolved;
  };
  // Common start of the finished event; each row adds the status and the closing brace.
  const std::string finished = "operation-finished {\"operationId\":\"op-1\",\"status\":";
  const Case cases[] = {
      {"success", Ends::success, {finished + "\"succeeded\"}"}, OperationOutcome::succeeded, std::nullopt,
       R"({"done":true})", true},
      {"success flag false", Ends::success_flag_false, {finished + "\"failed\"}"}, OperationOutcome::failed,
       std::nullopt, R"({"done":true})", true},
      {"error",
       Ends::error,
       {R"(operation-error {"operationId":"op-1","error":{"code":"SCAN_LIMIT","messageKey":"errors.scanLimit","context":"OS 5"}})",
        finished + "\"failed\"}"},
       OperationOutcome::failed,
       "SCAN_LIMIT",
       R"({"code":"SCAN_LIMIT","messageKey":"errors.scanLimit","context":"OS 5"})",
       false},
      {"cancelled", Ends::cancelled, {finished + "\"cancelled\"}"}, OperationOutcome::cancelled, "CANCELLED",
       R"({"code":"CANCELLED","messageKey":"scan.cancelled"})", false},
      {"work throws",
       Ends::throws,
       {R"(operation-error {"operationId":"op-1","error":{"code":"SCAN_FAILED","messageKey":"errors.scanRead"}})",
        finished + "\"failed\"}"},
       OperationOutcome::failed,
       "SCAN_FAILED",
       R"({"code":"SCAN_FAILED","messageKey":"errors.scanRead"})",
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto states = std::make_shared<ManagedStates>(dir.path());
    auto events = std::make_shared<RecordingEvents>();
    CommandRequest request(kScanEntry, args_, states, events, nullptr);
    // Written before the run because the level is consulted when the outcome is recorded.
    testing::write_file(dir / kLogLevelFileName, R"("standard")");

    auto result = run_long_operation(
        request, LongOperation{OperationKind::scan, StartInstant::after_slot, "op-1", {}},
        [&](OperationContext& ctx) -> Result<OperationSuccess> {
          EXPECT_EQ(ctx.operation_id, "op-1");
          // The four counts differ from each other, so two swapped payload fields would show in
          // the event text.
          ctx.progress.report({"scan.walking", 1, 2, 3, 4, false});
          switch (c.ends) {
            case Ends::success: return OperationSuccess{Json{{"done", true}}, true};
            case Ends::success_flag_false: return OperationSuccess{Json{{"done", true}}, false};
            case Ends::error: return std::unexpected(AppError("SCAN_LIMIT", "errors.scanLimit").with_context("OS 5"));
            case Ends::cancelled: return fail("CANCELLED", "scan.cancelled");
            case Ends::throws: throw std::runtime_error("boom");
          }
          // None of the enumerators gets here; it gives the lambda a return value on every path.
          return fail("SCAN_FAILED", "errors.scanRead");
        });

    // The two literals have no comma between them and join into one string, so the list starts
    // with a single event.
    std::vector<std::string> expected = {
        R"(operation-progress {"operationId":"op-1","stage":"scan.walking","completedBytes":1,"totalBytes":2,)"
        R"("completedFiles":3,"totalFiles":4,"cancellable":false})"};
    expected.insert(expected.end(), c.events_after_progress.begin(), c.events_after_progress.end());
    EXPECT_EQ(events->sent(), expected) << c.name;

    ASSERT_EQ(result.has_value(), c.resolved) << c.name;
    // Compares the dumped text, so the order of the keys counts as well as their values.
    EXPECT_EQ(result ? result->dump() : result.error().value().dump(), c.reply) << c.name;

    auto loaded = load_technical_log(dir.path());
    // The first test covers a failed load, the second a load that found no log.
    ASSERT_TRUE(loaded && *loaded) << c.name;
    ASSERT_EQ((*loaded)->size(), 1u) << c.name;
    EXPECT_EQ((*loaded)->front().operation, OperationKind::scan) << c.name;
    EXPECT_EQ((*loaded)->front().outcome, c.outcome) << c.name;
    EXPECT_EQ((*loaded)->front().code, c.code) << c.name;

    auto slot = states->inventory.slot.lock();
    ASSERT_TRUE(slot.has_value());
    EXPECT_FALSE((*slot)->has_value()) << c.name << ": the slot is free again";
  }
}

TEST_F(OperationFrameTest, RefusalsAtOrBeforeTheSlotLeaveNoTrace) {
  // At this level a successful run is logged, as the duration test relies on, so a missing log
  // file at the end means that nothing was recorded.
  set_level(R"("detailed")");
  bool ran = false;
  auto work = [&](OperationContext&) -> Result<OperationSuccess> {
    ran = true;
    return OperationSuccess{};
  };

  // Before the slot: an unacknowledged request.
  LongOperation checked{OperationKind::export_archive, StartInstant::before_slot, "op-1",
                        [] { return Result<void>(fail("EXPORT_PRIVACY", "export.privacy")); }};
  auto refused = run_long_operation(request_, checked, work);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value().dump(), R"({"code":"EXPORT_PRIVACY","messageKey":"export.privacy"})");

  // At the slot: an invalid id, and a second operation while one runs.
  auto invalid = run(work, "");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().value().dump(), R"({"code":"INVALID_OPERATION","messageKey":"errors.scanBusy"})");
  // Kept to the end of the test, so the last check can find "running" still in the slot after
  // "op-2" was refused.
  auto running = begin_operation(states_->inventory, "running");
  ASSERT_TRUE(running.has_value());
  auto busy = run(work, "op-2");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().value().dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");

  EXPECT_FALSE(ran);
  EXPECT_TRUE(events_->sent().empty());
  // The file must not exist at all: a refused call does not even create an empty log.
  EXPECT_FALSE(fs::exists(data_dir_ / kTechnicalLogFileName));
  EXPECT_EQ(slot_id(), "running") << "the running operation keeps its slot";
}

TEST_F(OperationFrameTest, CancelScanReachesTheRunningWork) {
  set_level(R"("standard")");
  // cancel_scan is called from inside the work. That is possible because begin_operation has let
  // go of the slot's lock by then; the slot's content, not the lock, marks the operation as
  // running.
  auto result = run([&](OperationContext& ctx) -> Result<OperationSuccess> {
    Json wrong = {{"operationId", "op-2"}};
    Json right = {{"operationId", "op-1"}};
    const CommandEntry entry{"cancel_scan", cancel_scan, "STORAGE_UNAVAILABLE", "errors.storage", true};
    CommandRequest miss(entry, wrong, states_, events_, nullptr);
    // A call with the wrong id is still answered with success, so only the flag tells a hit from a
    // miss.
    EXPECT_TRUE(cancel_scan(miss).has_value());
    EXPECT_FALSE(ctx.cancel.cancelled()) << "another id changes nothing";
    CommandRequest hit(entry, right, states_, events_, nullptr);
    EXPECT_TRUE(cancel_scan(hit).has_value());
    // If the cancel had not arrived, the work would return a success and the check after the run
    // would fail.
    if (ctx.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
    return OperationSuccess{};
  });
  ASSERT_FALSE(result.has_value());
  // One event only: a cancelled operation sends no "operation-error".
  std::vector<std::string> expected = {R"(operation-finished {"operationId":"op-1","status":"cancelled"})"};
  EXPECT_EQ(events_->sent(), expected);
  auto entries = log();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->front().outcome, OperationOutcome::cancelled);
  EXPECT_EQ(entries->front().code, "CANCELLED");
}

TEST_F(OperationFrameTest, ProgressIsThrottledThroughTheFrame) {
  ScopedFaults faults;
  // The test moves the clock itself, so the gaps between reports are exact: they come at 1000,
  // 1010 and 1011 ms. The first goes out, the second has the same stage and is dropped, the third
  // has a new stage and goes out.
  faults->set_monotonic(1000 * kMs);
  auto result = run([&](OperationContext& ctx) -> Result<OperationSuccess> {
    ctx.progress.report({"scan.walking", 0, 0, 1, 10, true});
    faults->advance_monotonic(10 * kMs);
    ctx.progress.report({"scan.walking", 0, 0, 2, 10, true});  // dropped
    faults->advance_monotonic(1 * kMs);
    ctx.progress.report({"scan.reading", 0, 0, 3, 10, true});
    return OperationSuccess{};
  });
  ASSERT_TRUE(result.has_value());
  auto sent = events_->sent();
  // Two progress events and the finished event. The event with 2 completed files is missing, so
  // the second entry is already the one for the new stage.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("\"completedFiles\":1"), std::string::npos);
  EXPECT_NE(sent[1].find("\"stage\":\"scan.reading\""), std::string::npos);
  EXPECT_EQ(sent[2], R"(operation-finished {"operationId":"op-1","status":"succeeded"})");
}

TEST_F(OperationFrameTest, DurationIsWholeMillisecondsFromTheStartInstant) {
  set_level(R"("detailed")");
  ScopedFaults faults;
  faults->set_monotonic(5000 * kMs);
  auto result = run([&](OperationContext&) -> Result<OperationSuccess> {
    // One nanosecond short of 1235 ms: rounding would give 1235, while whole milliseconds give
    // 1234. The clock moves only inside the work, so the whole duration comes from here.
    faults->advance_monotonic(1234 * kMs + 999'999);
    return OperationSuccess{};
  });
  ASSERT_TRUE(result.has_value());
  auto entries = log();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->front().duration_ms, 1234u);
  EXPECT_EQ(entries->front().code, std::nullopt);
}

TEST_F(OperationFrameTest, FailedEndReplacesTheReplyAndSendsNoFinishedEvent) {
  set_level(R"("standard")");
  auto result = run([&](OperationContext& ctx) -> Result<OperationSuccess> {
    ctx.progress.report({"scan.walking", 0, 0, 0, 1, false});
    // Poisoned from inside the work, after the slot was claimed. Recording the outcome takes the
    // StorageState lock, a different one, and still succeeds; end_operation is the step that meets
    // the poisoned lock.
    poison(states_->inventory.slot);
    return OperationSuccess{Json("result"), true};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value().dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  auto sent = events_->sent();
  ASSERT_EQ(sent.size(), 1u);
  // With position 0, rfind can match only at the start of the text, so this checks the prefix.
  EXPECT_EQ(sent[0].rfind("operation-progress ", 0), 0u);
  auto entries = log();
  ASSERT_TRUE(entries) << "the outcome is recorded before the slot is released";
  // The entry tells how the work ended, so it says succeeded although the caller gets an error.
  EXPECT_EQ(entries->front().outcome, OperationOutcome::succeeded);
}

// A log that cannot take the entry changes neither the reply nor the events, and the previous
// log file stays whole.
TEST_F(OperationFrameTest, UnrecordableOutcomeLeavesReplyAndEventsUnchanged) {
  using platform::Op;
  // A valid log with one entry, so a lost or half-written file can be told from an untouched one.
  const std::string previous =
      R"([{"createdMs":1,"operation":"verify","outcome":"failed","durationMs":null,"code":null}])";
  struct Case {
    std::string name;
    // `op` and `err` matter only for disk_fault; the other rows leave them at their defaults.
    enum { poisoned_storage, held_lock, damaged_level, disk_fault } how;
    Op op = Op::write;
    int err = 0;
  };
  std::vector<Case> cases = {
      {"poisoned StorageState", Case::poisoned_storage},
      {"lock held elsewhere", Case::held_lock},
      {"damaged level file", Case::damaged_level},
  };
  // Adds 5 operations times 2 error numbers, 10 rows, to the three above: 13 in all.
  for (Op op : {Op::create_new_at, Op::write, Op::fsync, Op::rename_at, Op::flush_directory}) {
    for (int err : {ENOSPC, EIO}) {
      cases.push_back({std::string(platform::op_name(op)) + " " + std::to_string(err), Case::disk_fault, op, err});
    }
  }
  for (const Case& c : cases) {
    TempDir dir;
    auto states = std::make_shared<ManagedStates>(dir.path());
    auto events = std::make_shared<RecordingEvents>();
    CommandRequest request(kScanEntry, args_, states, events, nullptr);
    testing::write_file(dir / kTechnicalLogFileName, previous);
    // "loud" is well-formed JSON, so what fails in that row is the level name and not the parsing.
    testing::write_file(dir / kLogLevelFileName, c.how == Case::damaged_level ? "\"loud\"" : "\"standard\"");
    // Declared out here so that, in the held_lock row, the log's lock stays taken for the whole
    // run. It comes after `dir` and is let go before the directory is removed.
    std::optional<Result<TechnicalLogLock>> held;
    if (c.how == Case::held_lock) held.emplace(lock_technical_log(dir.path()));
    if (c.how == Case::poisoned_storage) poison(*states->storage.data_directory);
    // Created after the files are set up, so the first call of the chosen operation is one made by
    // the run.
    ScopedFaults faults;
    if (c.how == Case::disk_fault) faults->fail_nth(c.op, 1, c.err);

    auto result = run_long_operation(request, LongOperation{OperationKind::verify, StartInstant::after_slot, "op-1", {}},
                                     [](OperationContext&) -> Result<OperationSuccess> {
                                       // An error unlike those of the storage, so a reply replaced
                                       // by a logging failure would be noticed.
                                       return fail("EXPORT_IO", "export.io");
                                     });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().value().dump(), R"({"code":"EXPORT_IO","messageKey":"export.io"})") << c.name;
    const std::vector<std::string> expected_events = {
        R"(operation-error {"operationId":"op-1","error":{"code":"EXPORT_IO","messageKey":"export.io"}})",
        R"(operation-finished {"operationId":"op-1","status":"failed"})"};
    EXPECT_EQ(events->sent(), expected_events) << c.name;
    if (c.how == Case::disk_fault) {
      // Exactly one call shows both that the fault was reached and that the append did not try
      // again.
      EXPECT_EQ(faults->calls(c.op), 1) << c.name;
    }
    if (c.how == Case::disk_fault && c.op == Op::flush_directory) {
      // Renamed before the folder flush failed: the new file is in place, whole.
      auto loaded = load_technical_log(dir.path());
      ASSERT_TRUE(loaded && *loaded) << c.name;
      // The entry from `previous` plus the one of this run.
      EXPECT_EQ((*loaded)->size(), 2u) << c.name;
    } else {
      // Compared byte for byte. Creating, writing and syncing come before the rename, so a failure
      // there, or in the rename itself, leaves the old file in place.
      EXPECT_EQ(testing::read_file(dir / kTechnicalLogFileName), previous) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnwick::app
