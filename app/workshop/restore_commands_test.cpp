// prepare_restore and restore_backup through the dispatcher, as the Backups view calls them.
#include "app/workshop/restore_commands.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/blake3_hash.h"
#include "engine/core/technical_log.h"
#include "engine/importing/transaction/journal_reader.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::operation_finished;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::write_file;
using Reply = testing::CommandReply;

// The import replaced kConfig and kMacros, which existed before it, and created kNewLua. A restore
// therefore answers "replace" for the first and last and "remove" for the middle one, in this
// order in the preview's file list.
constexpr const char* kConfig = "WTF/Config.wtf";
constexpr const char* kNewLua = "WTF/Account/ACC/Realm/Char/SavedVariables/New.lua";
constexpr const char* kMacros = "WTF/Account/ACC/macros-cache.txt";


// A backup left by an import into a configured installation, in the test's data folder.
class RestoreCommandTest : public testing::CommandTest {
 protected:
  // The installation is configured before anything is planned, because a restore is refused for a
  // root that is not on the list. `imported` is read after the import, so it is the state a
  // refused run must leave untouched and the one an undone restore must come back to.
  RestoreCommandTest() : fixture(games_ / "game", data_dir_.path(), false) {
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure_installations({fixture.root});
    backup_id = import();
    imported = testing::read_tree(fixture.root);
  }

  // Runs the transaction engine directly with its own probe, not through the dispatcher, so this
  // import adds no event or outcome to those the tests count. It returns a value, which rules out
  // ASSERT_ macros; a failed import is recorded and gives an empty id.
  std::string import() {
    testing::FakeSystemProbe probe;
    TransactionServices services;
    services.probe = &probe;
    auto result = run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {},
                                         fixture.source(), services);
    EXPECT_TRUE(result) << result.error().diagnostic();
    return result ? result->operation_id : "";
  }

  Reply prepare(const std::string& id, const std::string& operation = "rs-1") {
    return call("prepare_restore", Json{{"id", id}, {"operationId", operation}});
  }
  // Plans under the default operation id "rs-1" and hands back only the plan id. A failure is
  // recorded without ending the test, and the empty string returned then names no plan.
  std::string planned(const std::string& id) {
    Reply reply = prepare(id);
    EXPECT_TRUE(reply.resolved) << reply.value.dump();
    return reply.resolved ? reply.value["planId"].get<std::string>() : "";
  }
  Reply restore(const std::string& plan_id, bool confirmed = true, const std::string& operation = "rb-1") {
    return call("restore_backup",
                Json{{"request", Json{{"planId", plan_id}, {"confirmed", confirmed}, {"operationId", operation}}}});
  }

  // Copies the shared pointer out while the lock is held, so the plan stays readable after a later
  // command has emptied the state. Two results can be compared by address to tell whether the very
  // same plan is still stored.
  std::shared_ptr<const RestorePlan> held_plan() {
    auto held = states_->restores.prepared->lock();
    return held ? **held : nullptr;
  }
  std::string game(const std::string& relative) const { return fixture.root + "/" + relative; }
  // Leaves out operation.lock, which lies beside the operation folders. What remains shows whether
  // a run got as far as opening a transaction of its own: one id after a refused run, two after a
  // successful restore.
  std::vector<std::string> operation_ids() const {
    std::vector<std::string> out;
    for (const std::string& name : testing::names_in(fixture.operations_folder())) {
      if (name != "operation.lock") out.push_back(name);
    }
    return out;
  }

  // Declared before `fixture` because members are initialised in declaration order and the
  // fixture's root is a path inside this folder.
  testing::TempDir games_;
  testing::TransactionFixture fixture;
  std::string backup_id;
  testing::Tree imported;
};

TEST_F(RestoreCommandTest, ThePreviewInItsKeyOrderAndTheStoredPlan) {
  Reply reply = prepare(backup_id);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const std::string plan_id = reply.value["planId"];
  EXPECT_THAT(plan_id, ::testing::StartsWith("restore-" + std::to_string(platform::process_id()) + "-"));
  // Comparing the dumped text rather than parsed values pins the key order as well. The root is
  // spliced in unescaped, so the comparison relies on a temporary path without characters that
  // JSON escapes.
  EXPECT_EQ(reply.value.dump(), R"({"planId":")" + plan_id + R"(","summary":{"root":")" + fixture.root +
                                    R"(","files":[{"path":")" + kConfig + R"(","action":"replace"},{"path":")" +
                                    kNewLua + R"(","action":"remove"},{"path":")" + kMacros +
                                    R"(","action":"replace"}],"processStatus":"not_running"}})");
  auto plan = held_plan();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->plan_id, plan_id);
  EXPECT_EQ(plan->planning.journal.id, backup_id);
  EXPECT_EQ(plan->planning.entries.size(), 3u);

  std::vector<std::string> sent = events_->sent();
  // The checks below index from the end; with fewer than two events, `sent.size() - 2` would wrap
  // around to a huge index.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), operation_finished("rs-1", "succeeded"));
  // The last progress event comes directly before the finishing one and counts one step per
  // record, 3 of 3. Planning reports no byte totals, so both byte fields stay 0.
  EXPECT_EQ(sent[sent.size() - 2],
            R"(operation-progress {"operationId":"rs-1","stage":"copies.verifying","completedBytes":0,)"
            R"("totalBytes":0,"completedFiles":3,"totalFiles":3,"cancellable":true})");
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -"));
  EXPECT_TRUE(slot_free());

  // A second planning takes the next number and replaces the first plan, whose id is refused.
  const std::string second = planned(backup_id);
  // Only the number after the last dash is compared, as in "restore-4711-0" followed by
  // "restore-4711-1". The check is relative because the counter belongs to the process, and other
  // tests in the same binary may have advanced it already.
  EXPECT_EQ(std::stoull(second.substr(second.rfind('-') + 1)),
            std::stoull(plan_id.substr(plan_id.rfind('-') + 1)) + 1);
  EXPECT_EQ(held_plan()->plan_id, second);
  EXPECT_EQ(restore(plan_id).value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");
  // The refused run took the second plan out too.
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_EQ(restore(second).value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");
  EXPECT_EQ(testing::read_tree(fixture.root), imported);
}

TEST_F(RestoreCommandTest, AnUnconfirmedRestoreKeepsThePlanAndAConfirmedOneRestores) {
  const std::string plan_id = planned(backup_id);
  // Taken after the planning, this count serves twice: the unconfirmed call must not raise it, and
  // it is the index of the first event of the confirmed run.
  const std::size_t before = events_->sent().size();
  EXPECT_EQ(restore(plan_id, false).value.dump(),
            R"({"code":"RESTORE_CONFIRMATION","messageKey":"import.confirmRequired"})");
  EXPECT_EQ(events_->sent().size(), before);
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -"));
  ASSERT_NE(held_plan(), nullptr);

  Reply reply = restore(plan_id);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  std::vector<std::string> ids = operation_ids();
  ASSERT_EQ(ids.size(), 2u);
  // The folder listing does not say which operation came first, so the restore's folder is
  // whichever of the two is not the import's backup.
  const std::string restore_id = ids[0] == backup_id ? ids[1] : ids[0];
  // The 3 written entries include the removal: two files replaced and one deleted. `backup` is the
  // folder of the restore's own operation, not that of the backup it restored.
  EXPECT_EQ(reply.value.dump(), R"({"written":3,"backup":")" + fixture.operations_folder() + "/" + restore_id +
                                    R"(","operationId":")" + restore_id + R"(","stagingRetained":false})");
  // A file without old content did not exist before the import, so restoring it means that it is
  // gone, not that it is empty.
  for (const auto& file : fixture.files) {
    if (file.old_content) {
      EXPECT_EQ(read_file(game(file.path)), *file.old_content) << file.path;
    } else {
      EXPECT_FALSE(fs::exists(game(file.path))) << file.path;
    }
  }
  EXPECT_EQ(held_plan(), nullptr);
  std::vector<std::string> sent = events_->sent();
  EXPECT_EQ(sent.back(), operation_finished("rb-1", "succeeded"));
  EXPECT_THAT(sent[before], ::testing::StartsWith(R"(operation-progress {"operationId":"rb-1","stage":"copies.verifying")"));
  // Stops one short of the end because the last event is the finishing one. Each event before it
  // must carry zero byte counts, since a restore reports its progress in files.
  for (std::size_t n = before; n + 1 < sent.size(); ++n) {
    EXPECT_THAT(sent[n], ::testing::HasSubstr(R"("completedBytes":0,"totalBytes":0,)")) << sent[n];
  }
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -", "restore succeeded -"));
  EXPECT_EQ(restore(plan_id).value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");

  // The restore's own backup undoes it.
  ASSERT_TRUE(restore(planned(restore_id), true, "rb-2").resolved);
  // The whole tree is compared, so the undo must also bring back the file that the first restore
  // removed.
  EXPECT_EQ(testing::read_tree(fixture.root), imported);
}

TEST_F(RestoreCommandTest, AnEmptyPlanIsStoredAndRefusedByTheRun) {
  // Puts the three files back by hand to their state before the import, which leaves the planning
  // nothing to replace or remove. The planning still succeeds and stores a plan with an empty
  // list; only the run turns it down.
  write_file(game(kConfig), *fixture.files[0].old_content);
  fs::remove(game(kNewLua));
  write_file(game(kMacros), *fixture.files[2].old_content);
  Reply reply = prepare(backup_id);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["summary"]["files"], Json::array());
  ASSERT_NE(held_plan(), nullptr);
  Reply refused = restore(reply.value["planId"]);
  const std::string error = R"({"code":"IMPORT_FAILED","messageKey":"import.nothingSelected"})";
  EXPECT_EQ(refused.value.dump(), error);
  std::vector<std::string> sent = events_->sent();
  ASSERT_GE(sent.size(), 2u);
  // The refusal comes after the operation has taken the slot, so it is announced by an error event
  // and then the finishing one, unlike an unconfirmed request, which sends nothing.
  EXPECT_EQ(sent[sent.size() - 2], R"(operation-error {"operationId":"rb-1","error":)" + error + "}");
  EXPECT_EQ(sent.back(), operation_finished("rb-1", "failed"));
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -", "restore failed IMPORT_FAILED"));
  // No second folder appears: the empty plan is refused before a transaction leaves anything on
  // disk.
  EXPECT_EQ(operation_ids(), std::vector<std::string>{backup_id});
}

TEST_F(RestoreCommandTest, ARunRefusedAfterPlanningWritesNothingAndUsesThePlanUp) {
  // Each change is made between planning and running, so the planning sees a valid state and the
  // run has to find the difference itself. `what` names the failing case in the test output.
  const struct {
    const char* what;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"a game client started", [&] { probe_->set_default_installation(ProcessStatus::running); },
       R"({"code":"IMPORT_FAILED","messageKey":"import.running"})"},
      {"a file edited", [&] { write_file(game(kConfig), "edited"); },
       R"({"code":"IMPORT_FAILED","messageKey":"import.changed","context":"WTF/Config.wtf"})"},
      {"the installation removed from the list", [&] { configure_installations({}); },
       R"({"code":"UNAUTHORIZED_INSTALLATION","messageKey":"errors.invalidInstallation"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plan_id = planned(backup_id);
    c.change();
    // Read after the change, because one case edits a file itself. Comparing with `imported` would
    // blame the run for that edit.
    const testing::Tree before = testing::read_tree(fixture.root);
    Reply reply = restore(plan_id);
    ASSERT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value.dump(), c.error);
    EXPECT_EQ(events_->sent().back(), operation_finished("rb-1", "failed"));
    EXPECT_EQ(held_plan(), nullptr);
    EXPECT_EQ(testing::read_tree(fixture.root), before);
    EXPECT_EQ(operation_ids(), std::vector<std::string>{backup_id});
    EXPECT_TRUE(slot_free());
    // Undoes all three kinds of change, whichever one this round made, and imports anew. The next
    // round again expects exactly one operation folder, named by the new `backup_id`, so it
    // depends on the rebuilt fixture starting without the old one.
    probe_->set_default_installation(ProcessStatus::not_running);
    configure_installations({fixture.root});
    fixture.build();
    backup_id = import();
  }
}

TEST_F(RestoreCommandTest, RequestFormsOfTheRun) {
  // The sequence form is matched by position: plan id, confirmation, operation id. A real plan is
  // needed here because this request must run to the end.
  ASSERT_TRUE(call("restore_backup", Json{{"request", Json::array({planned(backup_id), true, "rb-1"})}}).resolved);
  // The plan id in these cases need not exist, since each request is refused while its arguments
  // are decoded, before a plan is looked up.
  const struct {
    const char* what;
    Json request;
    std::string reason;
  } cases[] = {
      {"too short a sequence", Json::array({"restore-1-0", true}), "invalid length 2"},
      {"confirmed missing", Json{{"planId", "restore-1-0"}, {"operationId", "rb-1"}}, "missing field `confirmed`"},
      {"confirmed a text", Json{{"planId", "restore-1-0"}, {"confirmed", "yes"}, {"operationId", "rb-1"}},
       "invalid type"},
      {"an extra key",
       Json{{"planId", "restore-1-0"}, {"confirmed", true}, {"operationId", "rb-1"}, {"force", true}},
       "unknown field `force`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply refused = call("restore_backup", Json{{"request", c.request}});
    ASSERT_FALSE(refused.resolved);
    // A decoding failure answers with a plain text, not with the code and messageKey object of the
    // other errors. Asserting the type first keeps `get<std::string>()` from throwing on an
    // object.
    ASSERT_TRUE(refused.value.is_string()) << refused.value.dump();
    EXPECT_THAT(refused.value.get<std::string>(),
                ::testing::StartsWith("invalid args `request` for command `restore_backup`: "));
    EXPECT_THAT(refused.value.get<std::string>(), ::testing::HasSubstr(c.reason));
  }
  Reply no_id = call("prepare_restore", Json{{"operationId", "rs-1"}});
  ASSERT_FALSE(no_id.resolved);
  EXPECT_TRUE(no_id.value.is_string()) << no_id.value.dump();
}

TEST_F(RestoreCommandTest, AFailedPlanningAnswersWithEventsAndLeavesNoPlan) {
  // Stores a plan first; otherwise the empty state at the end would not show that the failed
  // planning dropped the earlier one.
  planned(backup_id);
  const std::string error = R"({"code":"IMPORT_FAILED","messageKey":"import.recoveryInvalid"})";
  // The id would lead out of the operations folder and back to a name that does exist there, so it
  // must be refused for its form and not merely because nothing is found.
  Reply reply = prepare("../" + backup_id);
  EXPECT_EQ(reply.value.dump(), error);
  std::vector<std::string> sent = events_->sent();
  EXPECT_EQ(sent[sent.size() - 2], R"(operation-error {"operationId":"rs-1","error":)" + error + "}");
  EXPECT_EQ(sent.back(), operation_finished("rs-1", "failed"));
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -", "restore_plan failed IMPORT_FAILED"));
}

TEST_F(RestoreCommandTest, ACancelledPlanningSendsNoErrorAndLeavesNoPlan) {
  planned(backup_id);
  // Cancels from inside a progress event, so the request arrives while the planning is under way.
  // The hook is set after the first planning, which has the same operation id and would otherwise
  // be cancelled too.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "rs-1"}}); };
  Reply reply = prepare(backup_id);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"export.cancelled"})");
  EXPECT_EQ(events_->sent().back(), operation_finished("rs-1", "cancelled"));
  // A cancellation is reported by the finishing event alone. The loop covers the events of both
  // plannings, as neither may send an error.
  for (const std::string& event : events_->sent()) {
    EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("operation-error")));
  }
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -", "restore_plan cancelled CANCELLED"));
}

TEST_F(RestoreCommandTest, RefusedAtTheSlotSendsNothingAndKeepsThePlan) {
  const std::string plan_id = planned(backup_id);
  auto plan = held_plan();
  const std::size_t before = events_->sent().size();
  **states_->inventory.slot.lock() = ActiveOperation{"scan-9", CancelFlag{}};
  // With the slot held by "scan-9", both commands are turned away before their blocking work
  // starts. That is why even the planning, which otherwise empties the state first, leaves the
  // stored plan alone.
  EXPECT_EQ(prepare(backup_id).value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(restore(plan_id).value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  // The empty operation id is reported although the slot is still busy, so the id is checked
  // before the slot.
  EXPECT_EQ(restore(plan_id, true, "").value["code"], "INVALID_OPERATION");
  EXPECT_EQ(events_->sent().size(), before);
  // Compares addresses: the stored plan is the same object as before, not an equal one planned
  // again.
  EXPECT_EQ(held_plan(), plan);
  EXPECT_THAT(logged_outcomes(), ElementsAre("restore_plan succeeded -"));
}

TEST_F(RestoreCommandTest, AFailedWorkerTaskIsStorageUnavailable) {
  const std::string plan_id = planned(backup_id);
  {
    // The fault strikes the first lstat made within this block. The braces end it before the tree
    // is read below, which would otherwise risk hitting it.
    testing::ScopedFaults faults;
    faults->unwind_at(platform::Op::lstat, 1);
    EXPECT_EQ(restore(plan_id).value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  }
  EXPECT_EQ(events_->sent().back(), operation_finished("rb-1", "failed"));
  EXPECT_EQ(testing::read_tree(fixture.root), imported);
  {
    testing::ScopedFaults faults;
    faults->unwind_at(platform::Op::lstat, 1);
    EXPECT_EQ(prepare(backup_id).value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  }
  // Both failures lead here: the run had taken its plan out before it broke off, and the planning
  // broke off before its last step, the storing. The slot must be free again even though neither
  // task returned normally.
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_TRUE(slot_free());
}

}  // namespace
}  // namespace varnwick::app
