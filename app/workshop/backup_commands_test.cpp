// The backup workshop's four commands through the dispatcher, as the front end calls them.
#include "app/workshop/backup_commands.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib/operation_frame.h"
#include "engine/core/technical_log.h"
#include "engine/export/export_history.h"
#include "engine/importing/transaction/journal_reader.h"
#include "tests/support/backup_fixture.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::operation_finished;
using ::testing::ElementsAre;
using Reply = testing::CommandReply;
using testing::backup_journal;
using testing::sample_backup_files;
using testing::write_backup;
using testing::write_file;

// Errors are compared as dumped JSON, so code, message key and context are checked together.
std::string error_text(const AppError& error) { return error_to_json(error).dump(); }
// The refusal without a context; a test that expects a named file adds its path with with_context.
const AppError kBackupInvalid("IMPORT_FAILED", "import.backupInvalid");

// Builds the whole text of one recorded event: its name, a space and the payload. The comparison
// is on text, so the keys must stand in the order in which the emitter writes them. The byte
// counts are fixed at 0 because verify and delete count files only.
std::string progress(const std::string& op, const std::string& stage, int done, int total, bool cancellable) {
  return "operation-progress " + Json{{"operationId", op},
                                      {"stage", stage},
                                      {"completedBytes", 0},
                                      {"totalBytes", 0},
                                      {"completedFiles", done},
                                      {"totalFiles", total},
                                      {"cancellable", cancellable}}
                                     .dump();
}
std::string errored(const std::string& op, const AppError& error) {
  return "operation-error " + Json{{"operationId", op}, {"error", error_to_json(error)}}.dump();
}

class BackupCommandTest : public testing::CommandTest {
 protected:
  // The raw string keeps the inner quotes, so the file holds a JSON string and not a bare word.
  BackupCommandTest() { write_file(data_dir_ / kLogLevelFileName, R"("standard")"); }

  std::string folder(const std::string& id) const { return data_dir_ / ("import-operations/" + id); }
  // A complete import of the three sample files, one of them new, made at `created_ms`.
  void add_backup(const std::string& id, std::uint64_t created_ms, std::string_view status = "complete",
                  JournalKind kind = JournalKind::import) {
    // The sample files go in twice: first as the journal's records, then as the copies to put on
    // disk. Passing an empty list as the second gives a journal whose copies are gone. Copies are
    // named by record index, so the new file at index 1 leaves a gap: 0.backup and 2.backup.
    write_backup(data_dir_.path(), backup_journal(id, created_ms, status, sample_backup_files(), kind),
                 sample_backup_files());
  }
  Reply history() { return call("operation_history"); }
  // The default operation ids return in the expected events; a test that runs a command a second
  // time in earnest passes another one.
  Reply verify(const std::string& id, const std::string& op = "verify-1") {
    return call("verify_backup", Json{{"id", id}, {"operationId", op}});
  }
  Reply remove(const std::string& id, bool confirmed, const std::string& op = "delete-1") {
    return call("delete_backup", Json{{"id", id}, {"confirmed", confirmed}, {"operationId", op}});
  }
  // The status of the history entry `id`.
  std::string status_in_history(const std::string& id) {
    Reply reply = history();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(reply.resolved) << reply.value.dump();
    for (const Json& entry : reply.value["entries"]) {
      if (entry["id"] == id) return entry["status"].get<std::string>();
    }
    // A text that is no expected status, so a missing entry shows up as a readable mismatch in the
    // caller.
    return "(none)";
  }
};

// --- the two readers ----------------------------------------------------------------------------

TEST_F(BackupCommandTest, HistoryOfAnEmptyDataDirectory) {
  Reply reply = history();
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  // With nothing imported or exported the lists are empty arrays, neither null nor an error.
  EXPECT_EQ(reply.value.dump(), R"({"entries":[],"backups":[],"unreadable":0})");
}

TEST_F(BackupCommandTest, HistoryRepliesInTheViewsShapeAndSendsNothing) {
  // A restore that was rolled back and later recovered, beside one export.
  Journal restore = backup_journal("20-2-0", 2000, "rolled_back", sample_backup_files(), JournalKind::restore);
  // The recovery time gives the journal an entry of its own, dated 2500 and not 2000.
  restore.recovered_ms = 2500;
  write_backup(data_dir_.path(), restore, sample_backup_files());
  ASSERT_TRUE(write_export_record(data_dir_.path(),
                                  WrittenArchive{.path = "/out/main.varnwick", .manifest_hash = std::string(64, 'a'),
                                                 .original_bytes = 10, .archive_bytes = 20, .file_count = 9,
                                                 .created_ms = 3000},
                                  ExportMode::full));
  Reply reply = history();
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const Json& entries = reply.value["entries"];
  // One journal gives three entries here: the recovery, the copies and the restore itself. With
  // the export that makes four, newest first: 3000, 2500, then the two of 2000 with the copies
  // before the restore.
  ASSERT_EQ(entries.size(), 4u);
  // The test does not know the export's id beforehand, so it checks the ending alone and compares
  // the rest of the entry from "kind" onwards.
  EXPECT_TRUE(entries[0]["id"].get<std::string>().ends_with(".json"));
  EXPECT_EQ(entries[0].dump().substr(entries[0].dump().find(R"("kind")")),
            R"("kind":"export","path":"/out/main.varnwick","createdMs":3000,"files":9,"status":"complete","backupId":null})");
  EXPECT_EQ(entries[1].dump(),
            R"({"id":"recovery-20-2-0","kind":"restore","path":"/games/wow/_retail_","createdMs":2500,"files":3,"status":"complete","backupId":"20-2-0"})");
  // The entry of the copies counts 2 files, as only two of the three records had an original; the
  // entries of the restore and the recovery count all 3.
  EXPECT_EQ(entries[2].dump(),
            R"({"id":"copy-20-2-0","kind":"backup","path":"/games/wow/_retail_","createdMs":2000,"files":2,"status":"rolled_back","backupId":"20-2-0"})");
  EXPECT_EQ(entries[3].dump(),
            R"({"id":"20-2-0","kind":"restore","path":"/games/wow/_retail_","createdMs":2000,"files":3,"status":"rolled_back","backupId":"20-2-0"})");
  EXPECT_EQ(reply.value["backups"].dump(),
            R"([{"id":"20-2-0","root":"/games/wow/_retail_","createdMs":2000,"kind":"restore","status":"rolled_back","fileCount":3,"originalCount":2,"deleted":false,"deletionPending":false,"recoveredMs":2500}])");
  EXPECT_EQ(reply.value["unreadable"], 0);
  EXPECT_TRUE(events_->sent().empty());
  EXPECT_TRUE(logged_outcomes().empty());
}

TEST_F(BackupCommandTest, DetailRepliesTheSummaryAndEveryFile) {
  add_backup("10-1-0", 1000);
  Reply reply = call("backup_detail", Json{{"id", "10-1-0"}});
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const auto files = sample_backup_files();
  EXPECT_EQ(reply.value["summary"].dump(),
            R"({"id":"10-1-0","root":"/games/wow/_retail_","createdMs":1000,"kind":"import","status":"complete","fileCount":3,"originalCount":2,"deleted":false,"deletionPending":false,"recoveredMs":null})");
  // The expected hashes and sizes are worked out from the sample originals, so the samples can
  // change without editing them here. The record in the middle had no original and must give null
  // for both.
  EXPECT_EQ(reply.value["files"],
            Json::parse("[" + Json{{"path", files[0].path}, {"hash", testing::digest_of(*files[0].original)},
                                   {"size", files[0].original->size()}}.dump() +
                        R"(,{"path":"WTF/Account/ACC/SavedVariables/New.lua","hash":null,"size":null},)" +
                        Json{{"path", files[2].path}, {"hash", testing::digest_of(*files[2].original)},
                             {"size", files[2].original->size()}}.dump() + "]"));
  // Looks at the dumped text to make sure that "path" is the first key of a file.
  EXPECT_EQ(reply.value["files"][0].dump().find(R"({"path")"), 0u);
  EXPECT_TRUE(events_->sent().empty());
}

TEST_F(BackupCommandTest, ReadersRefuseWhatTheyCannotAnswer) {
  // The ids fail at different depths: one with a path inside is refused for its form, while a
  // well-formed one without a folder reaches the disk and brings back OS error 2, no such file or
  // directory.
  const struct {
    const char* what;
    std::string command;
    Json args;
    // Runs just before the call, and its effect stays for later rows. The last row puts a file
    // where the operation area belongs, so a row added after it would meet that file too.
    std::function<void()> arrange;
    // The exact reply, or empty where the wording is left open and the test only asks for a plain
    // string, the form of an argument error, in place of an error object.
    std::string reply;
  } cases[] = {
      {"detail without id", "backup_detail", Json::object(), [] {},
       R"("invalid args `id` for command `backup_detail`: command backup_detail missing required key id")"},
      {"detail with a number as id", "backup_detail", Json{{"id", 7}}, [] {}, ""},
      {"detail of a malformed id", "backup_detail", Json{{"id", "10-1-0/../x"}}, [] {},
       error_text(AppError("IMPORT_FAILED", "import.recoveryInvalid"))},
      {"detail of a missing operation", "backup_detail", Json{{"id", "10-1-9"}}, [] {},
       error_text(AppError("IMPORT_FAILED", "import.io").with_context("OS 2"))},
      {"history of an area that is a file", "operation_history", Json::object(),
       [this] { write_file(data_dir_ / "import-operations", ""); },
       error_text(AppError("IMPORT_FAILED", "import.unsafePath"))},
  };
  for (const auto& c : cases) {
    c.arrange();
    Reply reply = call(c.command, c.args);
    EXPECT_FALSE(reply.resolved) << c.what;
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.value.is_string()) << c.what << ": " << reply.value.dump();
    } else {
      EXPECT_EQ(reply.value.dump(), c.reply) << c.what;
    }
  }
}

TEST_F(BackupCommandTest, ReadersAnswerWhileALongOperationHoldsTheSlot) {
  add_backup("10-1-0", 1000);
  // Takes the one operation slot under another id, as a running scan or import would.
  auto claim = begin_operation(states_->inventory, "someone-else");
  ASSERT_TRUE(claim);
  EXPECT_TRUE(history().resolved);
  EXPECT_TRUE(call("backup_detail", Json{{"id", "10-1-0"}}).resolved);
  // The same slot makes verify fail at once, and the empty event list below shows that this
  // refusal comes before any report.
  EXPECT_EQ(verify("10-1-0").value.dump(), error_text(AppError("OPERATION_BUSY", "errors.scanBusy")));
  // The claim is moved back, which frees the slot; the test must not use it afterwards.
  ASSERT_TRUE(end_operation(std::move(*claim)));
  EXPECT_TRUE(events_->sent().empty());
}

TEST_F(BackupCommandTest, APoisonedStorageLockFailsEveryOne) {
  add_backup("10-1-0", 1000);
  // From here each lock of StorageState fails. The readers meet that in their own lock, the long
  // operations when they copy the data directory, and all four must give the same error.
  poison_storage();
  const std::string storage = error_text(AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  EXPECT_EQ(history().value.dump(), storage);
  EXPECT_EQ(call("backup_detail", Json{{"id", "10-1-0"}}).value.dump(), storage);
  EXPECT_EQ(verify("10-1-0").value.dump(), storage);
  EXPECT_EQ(remove("10-1-0", true).value.dump(), storage);
  // The delete was confirmed, so only the failed lock kept the copy in place.
  EXPECT_TRUE(fs::exists(folder("10-1-0") + "/0.backup"));
}

// --- verify_backup -------------------------------------------------------------------------------

TEST_F(BackupCommandTest, VerifyChecksEveryCopyAndReportsEachRecord) {
  add_backup("10-1-0", 1000);
  testing::ScopedFaults faults;
  faults->set_monotonic(1'000'000'000);  // the clock stands still: only unthrottled reports go out
  Reply reply = verify("10-1-0");
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value, Json(nullptr));
  // The total is 3 although only two copies exist, since the new file's record counts as well. The
  // report for 2 of 3 is held back because no time passes; the first and the last go out
  // regardless.
  EXPECT_THAT(events_->sent(), ElementsAre(progress("verify-1", "copies.verifying", 1, 3, true),
                                           progress("verify-1", "copies.verifying", 3, 3, true),
                                           operation_finished("verify-1", "succeeded")));
  EXPECT_THAT(logged_outcomes(), ElementsAre("verify succeeded -"));
  EXPECT_TRUE(slot_free());
}

TEST_F(BackupCommandTest, VerifyNamesTheFirstCopyThatNoLongerHoldsItsOriginal) {
  // The last record's copy is the one damaged, so the first record still verifies and its 1 of 3
  // report is sent in each case.
  const std::string copy = folder("10-1-0") + "/2.backup";
  const std::string original = *sample_backup_files()[2].original;
  const struct {
    const char* what;
    // Each case breaks one property: presence, size, content at an unchanged size, or being a
    // regular file.
    std::function<void()> damage;
  } cases[] = {
      {"missing", [&] { fs::remove(copy); }},
      {"shortened", [&] { write_file(copy, original.substr(0, original.size() - 1)); }},
      {"altered", [&] { write_file(copy, std::string(original.size(), 'x')); }},
      {"a link to an identical file",
       [&] {
         // The target holds exactly the right bytes, so the check can fail only because the copy
         // is a link.
         write_file(data_dir_ / "same", original);
         fs::remove(copy);
         testing::make_symlink(data_dir_ / "same", copy);
       }},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading normally waits for a writer, so a check that simply opened
         // the copy would hang here.
         fs::remove(copy);
         testing::make_fifo(copy);
       }},
  };
  for (const auto& c : cases) {
    // The damage of the previous case is still on disk, so each round starts with a new operation
    // area.
    fs::remove_all(data_dir_ / "import-operations");
    add_backup("10-1-0", 1000);
    c.damage();
    // The context names the file that was backed up, not the 2.backup that holds its copy.
    const AppError want = kBackupInvalid.with_context("WTF/Account/ACC/macros-cache.txt");
    Reply reply = verify("10-1-0");
    EXPECT_FALSE(reply.resolved) << c.what;
    EXPECT_EQ(reply.value.dump(), error_text(want)) << c.what;
    const auto sent = events_->sent();
    // The clock runs in this test, so the number of reports in between is not fixed. Only the
    // first event and the last two are compared, and the size is asserted first because the
    // indexing below relies on it.
    ASSERT_GE(sent.size(), 3u) << c.what;
    EXPECT_EQ(sent[0], progress("verify-1", "copies.verifying", 1, 3, true)) << c.what;
    EXPECT_EQ(sent[sent.size() - 2], errored("verify-1", want)) << c.what;
    EXPECT_EQ(sent.back(), operation_finished("verify-1", "failed")) << c.what;
    EXPECT_EQ(logged_outcomes().back(), "verify failed IMPORT_FAILED") << c.what;
  }
}

TEST_F(BackupCommandTest, VerifyRefusesABackupWithoutUsableCopies) {
  const struct {
    const char* what;
    // None of these refusals names a file: the backup as a whole is turned down, even where its
    // copies are still on disk, as in the rolled back and deletion pending cases. A backup with no
    // records must not pass merely because there is nothing to check.
    std::function<void()> make;
  } cases[] = {
      {"rolled back", [this] { add_backup("10-1-0", 1, "rolled_back"); }},
      {"deletion pending",
       [this] {
         Journal j = backup_journal("10-1-0", 1, "complete", sample_backup_files());
         // This flag without backup_purged is the state between the start and the end of a
         // deletion; both flags together mean that the copies are gone.
         j.backup_deleted = true;
         write_backup(data_dir_.path(), j, sample_backup_files());
       }},
      {"deleted",
       [this] {
         Journal j = backup_journal("10-1-0", 1, "complete", sample_backup_files());
         j.backup_deleted = j.backup_purged = true;
         write_backup(data_dir_.path(), j, {});
       }},
      {"no records", [this] { write_backup(data_dir_.path(), backup_journal("10-1-0", 1, "complete", {}), {}); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir_ / "import-operations");
    c.make();
    EXPECT_EQ(verify("10-1-0").value.dump(), error_text(kBackupInvalid)) << c.what;
  }
}

TEST_F(BackupCommandTest, VerifyCancelledMidwayFinishesCancelledWithoutAnError) {
  add_backup("10-1-0", 1000);
  // The cancel request goes out from inside the first report, and the wait keeps the worker there
  // until the request has been answered. The flag is therefore set before the next record, and 3
  // of 3 is never reported.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "verify-1"}}).wait(); };
  Reply reply = verify("10-1-0");
  // The hook is needed for this one run, so it is taken out before the results are examined.
  events_->on_progress = nullptr;
  EXPECT_EQ(reply.value.dump(), error_text(AppError("CANCELLED", "export.cancelled")));
  // A cancelled run ends with the finished event alone; no operation-error is sent, although the
  // reply carries the CANCELLED error.
  EXPECT_THAT(events_->sent(), ElementsAre(progress("verify-1", "copies.verifying", 1, 3, true),
                                           operation_finished("verify-1", "cancelled")));
  EXPECT_THAT(logged_outcomes(), ElementsAre("verify cancelled CANCELLED"));
}

TEST_F(BackupCommandTest, LongOperationsRefuseABadOperationIdWithoutEvents) {
  add_backup("10-1-0", 1000);
  const std::string invalid = error_text(AppError("INVALID_OPERATION", "errors.scanBusy"));
  EXPECT_EQ(verify("10-1-0", "").value.dump(), invalid);
  // 81 characters is too long for an operation id. The deletion is confirmed, so the copy that is
  // still there at the end shows that the id is checked before the work runs.
  EXPECT_EQ(remove("10-1-0", true, std::string(81, 'x')).value.dump(), invalid);
  // The `confirmed` key is left out, so reading the arguments fails and the answer is a plain
  // string.
  Reply missing = call("delete_backup", Json{{"id", "10-1-0"}, {"operationId", "d"}});
  EXPECT_TRUE(missing.value.is_string()) << missing.value.dump();
  EXPECT_TRUE(events_->sent().empty());
  EXPECT_TRUE(logged_outcomes().empty());
  EXPECT_TRUE(fs::exists(folder("10-1-0") + "/0.backup"));
}

// --- delete_backup -------------------------------------------------------------------------------

TEST_F(BackupCommandTest, DeleteWithoutConsentReportsOnceAndTouchesNothing) {
  add_backup("10-1-0", 1000);
  // Kept to compare the journal's whole text afterwards: a refused deletion must not even mark the
  // backup.
  const std::string journal = testing::read_file(folder("10-1-0") + "/journal.json");
  Reply reply = remove("10-1-0", false);
  const AppError want("IMPORT_FAILED", "import.confirmRequired");
  EXPECT_EQ(reply.value.dump(), error_text(want));
  // The report comes before the consent check, so it is sent although nothing is deleted.
  EXPECT_THAT(events_->sent(), ElementsAre(progress("delete-1", "copies.deleting", 0, 0, false),
                                           errored("delete-1", want), operation_finished("delete-1", "failed")));
  EXPECT_THAT(logged_outcomes(), ElementsAre("delete_backup failed IMPORT_FAILED"));
  EXPECT_EQ(testing::read_file(folder("10-1-0") + "/journal.json"), journal);
  EXPECT_THAT(testing::names_in(folder("10-1-0")), ElementsAre("0.backup", "2.backup", "journal.json"));
}

TEST_F(BackupCommandTest, DeleteRemovesTheCopiesAndTheHistoryShowsThemDeleted) {
  add_backup("10-1-0", 1000);
  Reply reply = remove("10-1-0", true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_THAT(events_->sent(), ElementsAre(progress("delete-1", "copies.deleting", 0, 0, false),
                                           operation_finished("delete-1", "succeeded")));
  EXPECT_THAT(logged_outcomes(), ElementsAre("delete_backup succeeded -"));
  // The journal outlives the copies, and the history and the detail below are still answered from
  // it.
  EXPECT_THAT(testing::names_in(folder("10-1-0")), ElementsAre("journal.json"));
  // Only the entry of the copies changes its status; the import itself stays complete.
  EXPECT_EQ(status_in_history("copy-10-1-0"), "deleted");
  EXPECT_EQ(status_in_history("10-1-0"), "complete");
  Reply detail = call("backup_detail", Json{{"id", "10-1-0"}});
  EXPECT_EQ(detail.value["summary"]["deleted"], true);
  EXPECT_EQ(detail.value["summary"]["deletionPending"], false);
  // A new operation id, so that the refusal comes from the deleted copies and not from the id.
  EXPECT_EQ(verify("10-1-0", "verify-2").value.dump(), error_text(kBackupInvalid));
}

TEST_F(BackupCommandTest, AStoppedDeleteShowsAsDeletingAndASecondOneFinishes) {
  add_backup("10-1-0", 1000);
  fs::remove(folder("10-1-0") + "/2.backup");
  // A directory in the place of a copy is something the deletion will not remove, so it stops
  // partway.
  testing::make_dirs(folder("10-1-0") + "/2.backup");
  EXPECT_EQ(remove("10-1-0", true).value.dump(), error_text(AppError("IMPORT_FAILED", "import.unsafePath")));
  // The failed run has left its mark in the journal: the backup counts as being deleted, and as
  // not yet deleted.
  EXPECT_EQ(status_in_history("copy-10-1-0"), "deleting");
  Reply detail = call("backup_detail", Json{{"id", "10-1-0"}});
  EXPECT_EQ(detail.value["summary"]["deletionPending"], true);

  // With the obstacle gone, the second deletion has to accept a backup that is already marked and
  // whose copies are partly missing, or such a backup could never be finished.
  fs::remove(folder("10-1-0") + "/2.backup");
  ASSERT_TRUE(remove("10-1-0", true, "delete-2").resolved);
  EXPECT_EQ(status_in_history("copy-10-1-0"), "deleted");
}

TEST_F(BackupCommandTest, DeleteOfAPendingTransactionIsRefused) {
  add_backup("10-1-0", 1000, "committing");
  EXPECT_EQ(remove("10-1-0", true).value.dump(), error_text(AppError("IMPORT_FAILED", "import.pendingRecovery")));
  // The journal is loaded from disk again to show that the refusal came before the deletion was
  // marked.
  EXPECT_FALSE(load_journal(folder("10-1-0"))->backup_deleted);
}

// A worker task that ends by a throw answers the commands' task failure, and the long one still
// records, reports and frees the slot.
TEST_F(BackupCommandTest, AWorkerTaskThatEndsAbnormallyAnswersStorageUnavailable) {
  add_backup("10-1-0", 1000);
  const std::string storage = error_text(AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  {
    testing::ScopedFaults faults;
    // Throws at the first lstat of the first copy, which is before the first record is reported;
    // that is why no progress event appears below.
    faults->unwind_at(testing::Aim::call(platform::Op::lstat, "*/0.backup"), 1);
    EXPECT_EQ(verify("10-1-0").value.dump(), storage);
  }
  EXPECT_THAT(events_->sent(), ElementsAre(errored("verify-1", AppError("STORAGE_UNAVAILABLE", "errors.storage")),
                                           operation_finished("verify-1", "failed")));
  EXPECT_THAT(logged_outcomes(), ElementsAre("verify failed STORAGE_UNAVAILABLE"));
  // The slot must be free even after a throw, or no further long operation could start.
  EXPECT_TRUE(slot_free());
  {
    testing::ScopedFaults faults;
    // Makes the reader throw when it first opens a directory listing; it gives the same error as
    // the long operation.
    faults->unwind_at(platform::Op::list_open, 1);
    EXPECT_EQ(history().value.dump(), storage);
  }
}

}  // namespace
}  // namespace varnwick::app
