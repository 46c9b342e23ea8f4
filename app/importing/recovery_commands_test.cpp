// import_recoveries and recover_import through the dispatcher, as the front end calls them.
#include "app/importing/recovery_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "tests/support/command_test_support.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Reply = testing::CommandReply;
using testing::read_tree;
using testing::write_file;

Json error_json(const AppError& error) { return error_to_json(error); }

// Gives each test a configured installation in a temporary folder and a data directory of its own.
// A test leaves an interrupted import behind with make_pending, then drives the commands through
// recover and pending_list and compares the game files with a tree read earlier.
class RecoveryCommandTest : public testing::CommandTest {
 protected:
  RecoveryCommandTest() : fixture(games_.path() + "/_retail_", data_dir_.path(), false) {
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure({fixture.root});
  }

  // Replaces the whole stored preferences, so an empty list leaves the fixture's installation
  // unconfigured. It returns void because ASSERT_TRUE needs that; a failure leaves this function
  // but not its caller.
  void configure(std::vector<std::string> directories) {
    Preferences preferences;
    preferences.wow_directories = std::move(directories);
    ASSERT_TRUE(write_preferences_file(data_dir_.path(), preferences));
  }

  // A transaction stopped after "committing" with its first `applied` records in place.
  std::string make_pending(std::size_t applied, std::string_view status = journal_status::committing) {
    fixture.build();
    // The first answer lets the transaction start and the second stops it with import.running,
    // which leaves a journal and backups to recover from.
    testing::SequenceProbe stops_after_committing({ProcessStatus::not_running, ProcessStatus::running});
    TransactionServices services;
    services.probe = &stops_after_committing;
    auto result = run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {},
                                         fixture.source(), services);
    // EXPECT and not ASSERT, because this function returns a value.
    EXPECT_EQ(result, fail("IMPORT_FAILED", "import.running"));
    const std::string folder = *fixture.operation_folder();
    // Makes the half-done state by hand: with `applied` at 2, the first two of the three records
    // are in place and the last is not.
    fixture.apply_first(applied);
    // Another status is made by rewriting the journal with that one field changed, so its records
    // stay those of the stopped transaction.
    if (status != journal_status::committing) {
      Journal journal = *load_journal(folder);
      journal.status = std::string(status);
      write_file(folder + "/journal.json", *journal_text(journal));
    }
    // The folder's name is the operation's id, the same text that the listing gives and that
    // recover has to send.
    return fs::path(folder).filename().string();
  }

  // `id` names the interrupted import, while `operation` names the long operation that rolls it
  // back and turns up in the events.
  Reply recover(const std::string& id, bool confirmed, const std::string& operation = "rec-1") {
    return call("recover_import", Json{{"request", Json{{"id", id}, {"operationId", operation}, {"confirmed", confirmed}}}});
  }
  // For listings that should succeed. A test that expects the listing to fail calls the command
  // directly.
  Json pending_list() {
    Reply reply = call("import_recoveries");
    EXPECT_TRUE(reply.resolved) << reply.value.dump();
    return reply.value;
  }
  // Flattens each entry to operation, outcome and code, with "-" for no code, as in "recover
  // succeeded -". A log that fails to load or is absent comes out as an empty list as well.
  std::vector<std::string> log() {
    auto loaded = load_technical_log(data_dir_.path());
    std::vector<std::string> out;
    if (!loaded || !*loaded) return out;
    for (const Event& e : **loaded) {
      out.push_back(std::string(to_text(e.operation)) + " " + std::string(to_text(e.outcome)) + " " +
                    e.code.value_or("-"));
    }
    return out;
  }

  // Must stand before `fixture`: members are built in the order of declaration, and the fixture
  // takes its root from this folder's path.
  testing::TempDir games_;
  testing::TransactionFixture fixture;
};

TEST_F(RecoveryCommandTest, ListsPendingOperationsWithTheirKeysInOrder) {
  // With nothing interrupted the answer is an empty array and not null.
  EXPECT_EQ(pending_list(), Json::array());
  const std::string id = make_pending(0);
  const Journal journal = *load_journal(*fixture.operation_folder());
  const Json list = pending_list();
  ASSERT_EQ(list.size(), 1u);
  const Json& item = list[0];
  // Collected by iteration, so the comparison covers the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "root", "createdMs", "fileCount", "status", "files"}));
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["root"], fixture.root);
  // Taken from the journal, as the creation time differs from run to run.
  EXPECT_EQ(item["createdMs"], journal.created_ms);
  EXPECT_EQ(item["fileCount"], 3);
  EXPECT_EQ(item["status"], "committing");
  EXPECT_EQ(item["files"], Json({fixture.files[0].path, fixture.files[1].path, fixture.files[2].path}));
  // A query: no event, no log entry.
  EXPECT_TRUE(events_->sent().empty());
  EXPECT_TRUE(log().empty());
}

TEST_F(RecoveryCommandTest, ADamagedJournalFailsBothCommands) {
  const std::string id = make_pending(0);
  // A lone brace is not valid JSON, so the journal cannot be parsed although its folder is still
  // there.
  write_file(*fixture.operation_folder() + "/journal.json", "{");
  const Json damaged = error_json(AppError("IMPORT_FAILED", "import.recoveryInvalid"));
  Reply listed = call("import_recoveries");
  EXPECT_FALSE(listed.resolved);
  EXPECT_EQ(listed.value, damaged);
  // Expects IMPORT_FAILED and not RECOVERY_INVALID, though the message key is the same: the
  // listing inside the check fails before the id is compared.
  Reply recovered = recover(id, true);
  EXPECT_FALSE(recovered.resolved);
  EXPECT_EQ(recovered.value, damaged);
}

TEST_F(RecoveryCommandTest, RecoversACommittingOperationWithOneProgressReport) {
  // Two of the three records are in place, so the roll-back has real changes to undo.
  const std::string id = make_pending(2);
  Reply reply = recover(id, true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_EQ(read_tree(fixture.root), fixture.original) << testing::tree_difference(fixture.original, read_tree(fixture.root));
  EXPECT_EQ(pending_list(), Json::array());
  // The folder outlives the roll-back. The journal's closed status is what takes the operation off
  // the list.
  const Journal journal = *load_journal(*fixture.operation_folder());
  EXPECT_EQ(journal.status, journal_status::rolled_back);
  EXPECT_TRUE(journal.recovered_ms.has_value());
  // ElementsAre also fixes the number and order of events: one progress report, then the finish.
  EXPECT_THAT(events_->sent(),
              ElementsAre(R"(operation-progress {"operationId":"rec-1","stage":"import.rollingBack","completedBytes":0,"totalBytes":0,"completedFiles":0,"totalFiles":0,"cancellable":false})",
                          R"(operation-finished {"operationId":"rec-1","status":"succeeded"})"));
  EXPECT_THAT(log(), ElementsAre("recover succeeded -"));
}

TEST_F(RecoveryCommandTest, RefusalsComeInTheirOrderAndChangeNothing) {
  // With two records in place, a refusal that still rolled something back would show up as a
  // changed tree.
  const std::string id = make_pending(2);
  const testing::Tree arranged = read_tree(fixture.root);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    bool confirmed;
    AppError want;
  };
  // The first case is wrong in two ways, unknown and unconfirmed, and so shows which refusal comes
  // first. The later ones have a single fault each.
  const Case cases[] = {
      {"unknown id, unconfirmed", [] {}, "1-2-3", false, AppError("RECOVERY_INVALID", "import.recoveryInvalid")},
      {"not confirmed", [] {}, id, false, AppError("IMPORT_FAILED", "import.confirmRequired")},
      {"installation no longer configured", [&] { configure({}); }, id, true,
       AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation")},
      {"a game client runs", [&] { probe_->set_default_installation(ProcessStatus::running); }, id, true,
       AppError("IMPORT_FAILED", "import.running")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before arranged. Without it the empty list of the third case would
    // remain, and the fourth would be refused as UNAUTHORIZED_INSTALLATION before the running
    // client mattered.
    configure({fixture.root});
    probe_->set_default_installation(ProcessStatus::not_running);
    c.arrange();
    Reply reply = recover(c.id, c.confirmed);
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value, error_json(c.want));
    EXPECT_EQ(read_tree(fixture.root), arranged);
    // A refused operation must stay pending, so that the user can try again.
    EXPECT_EQ(pending_list().size(), 1u);
  }
}

TEST_F(RecoveryCommandTest, AnOperationThatIsNotPendingIsRefused) {
  const std::string id = make_pending(0, journal_status::rolled_back);
  // Confirmed and with its installation configured, so the closed status is the sole ground for
  // refusal.
  Reply reply = recover(id, true);
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value, error_json(AppError("RECOVERY_INVALID", "import.recoveryInvalid")));
}

TEST_F(RecoveryCommandTest, APreparingOperationIsClosedWithoutTouchingGameFiles) {
  const std::string id = make_pending(0, journal_status::preparing);
  // Changes the installation after the import stopped. The tree is read after this write, so the
  // comparison expects this content to survive the recovery.
  write_file(fixture.root + "/WTF/Config.wtf", "the player's own");
  const testing::Tree arranged = read_tree(fixture.root);
  Reply reply = recover(id, true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(read_tree(fixture.root), arranged);
  // The backups stay beside the journal. There is no 1.backup, although the fixture has three
  // files.
  EXPECT_EQ(testing::names_in(*fixture.operation_folder()),
            (std::vector<std::string>{"0.backup", "2.backup", "journal.json"}));
}

TEST_F(RecoveryCommandTest, RequestsAreDecodedStrictly) {
  const std::string id = make_pending(0);
  {
    SCOPED_TRACE("an array of the three values");
    // Sent unconfirmed on purpose: reaching the confirmation check proves that the array was
    // decoded, and the operation stays pending for the requests below.
    Reply reply = call("recover_import", Json{{"request", Json::array({id, "rec-2", false})}});
    EXPECT_EQ(reply.value, error_json(AppError("IMPORT_FAILED", "import.confirmRequired")));
  }
  // One request lacks a key, one has a key too many, and one is an array of two values.
  for (const Json& request : {Json{{"id", id}, {"operationId", "rec-3"}},
                              Json{{"id", id}, {"operationId", "rec-3"}, {"confirmed", true}, {"extra", 1}},
                              Json::array({id, "rec-3"})}) {
    SCOPED_TRACE(request.dump());
    Reply reply = call("recover_import", Json{{"request", request}});
    EXPECT_FALSE(reply.resolved);
    // A decoding failure arrives as plain text naming the argument and the command, unlike the
    // error objects of the other refusals.
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_THAT(reply.value.get<std::string>(), ::testing::StartsWith("invalid args `request` for command `recover_import`"));
  }
  // No slot was claimed by the refused requests, and nothing was recovered.
  EXPECT_EQ(pending_list().size(), 1u);
  EXPECT_EQ(log().size(), 1u);  // the unconfirmed one, which ran
}

// Killed at any change of a recovery (the log entry included), a rerun of recover_import
// finishes it.
TEST_F(RecoveryCommandTest, KilledDuringARecoveryARerunFinishesIt) {
  // Shared by the callbacks below: the first sets it for each import it arranges, and the other
  // two read it.
  std::string id;
  // Covers a kill just before a change is made as well as one just after it.
  for (testing::CrashWhen when : {testing::CrashWhen::before, testing::CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { id = make_pending(2); },
        [&] { (void)testing::call_with_fresh_dispatcher(data_dir_.path(), "recover_import",
                                                         Json{{"request", Json{{"id", id}, {"operationId", "x"}, {"confirmed", true}}}}); },
        [&](const testing::CrashPoint& point) {
          const std::string where = "k=" + std::to_string(point.k) + " " + platform::op_name(point.op);
          Json list = pending_list();
          // An empty list means the kill came once the journal was closed, so there is nothing
          // left to rerun. Either way the checks below expect the same end state.
          if (!list.empty()) {
            Reply reply = recover(id, true, "rerun");
            ASSERT_TRUE(reply.resolved) << where << reply.value.dump();
          }
          EXPECT_EQ(pending_list(), Json::array()) << where;
          EXPECT_EQ(read_tree(fixture.root), fixture.original)
              << where << testing::tree_difference(fixture.original, read_tree(fixture.root));
        },
        when);
    // Guards against a run that meets hardly any changes, where the checks in the callback would
    // prove little.
    EXPECT_GE(points, 10);
  }
}

}  // namespace
}  // namespace varnwick::app
