// scan_installation through the dispatcher, as the front end calls it.
#include "app/inventory/scan_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using Reply = testing::CommandReply;
using testing::write_file;

// The event as the recorder keeps it: name, space, payload. The id is fixed, so it only fits scans
// started with the default "scan-1".
std::string progress_event(std::uint64_t files, std::uint64_t bytes) {
  return "operation-progress {\"operationId\":\"scan-1\",\"stage\":\"scan.enumerating\",\"completedBytes\":" +
         std::to_string(bytes) + ",\"totalBytes\":0,\"completedFiles\":" + std::to_string(files) +
         ",\"totalFiles\":0,\"cancellable\":true}";
}

const std::string kScanFinishedSucceeded = R"(operation-finished {"operationId":"scan-1","status":"succeeded"})";
const std::string kScanFinishedFailed = R"(operation-finished {"operationId":"scan-1","status":"failed"})";
const std::string kScanFinishedCancelled = R"(operation-finished {"operationId":"scan-1","status":"cancelled"})";

// Holds one valid installation, `root_`, and makes it the only configured one. Any other
// installation a test creates is therefore refused until configure_installations() names it.
class ScanCommandTest : public testing::CommandTest {
 protected:
  ScanCommandTest() {
    root_ = testing::FakeInstallation(games_ / "_retail_").root();
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure_installations({root_});
  }

  Reply scan(const std::string& path, const std::string& id = "scan-1") {
    return call("scan_installation", Json{{"path", path}, {"operationId", id}});
  }

  TempDir games_;
  std::string root_;
};

TEST_F(ScanCommandTest, AnswersInventoryAndProcessStatusWithProgress) {
  // One byte per file makes the byte count equal the file count. 130 files pass two multiples of
  // 64 and leave two over, so the closing report differs from the one at 128.
  for (int i = 0; i < 130; ++i) write_file(root_ + "/Interface/AddOns/Foo/f" + std::to_string(i), "x");
  Reply reply = scan(root_);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const Json& inventory = reply.value["inventory"];
  EXPECT_EQ(inventory["installation"].dump(),
            R"({"path":")" + root_ + R"(","variant":"retail","available":true,"valid":true})");
  EXPECT_EQ(inventory["addons"][0]["id"], "Foo");
  EXPECT_EQ(inventory["fileCount"], 130);
  EXPECT_EQ(inventory["complete"], true);
  // Collected in iteration order, so the check covers the order of the keys and the absence of
  // further ones.
  std::vector<std::string> keys;
  for (auto it = reply.value.begin(); it != reply.value.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("inventory", "processStatus"));
  // No probe answer is set here, so each of the three texts is accepted; the next test checks
  // which status gives which text.
  EXPECT_THAT(reply.value["processStatus"].get<std::string>(), ::testing::AnyOf("running", "not_running", "unknown"));
  // Progress at 64 and 128 files and once at the end, without the throttle, then the end.
  EXPECT_THAT(events_->sent(), ElementsAre(progress_event(64, 64), progress_event(128, 128),
                                           progress_event(130, 130), kScanFinishedSucceeded));
  EXPECT_THAT(logged_outcomes(), ElementsAre("scan succeeded -"));
  EXPECT_TRUE(slot_free());
}

TEST_F(ScanCommandTest, ProcessStatusIsTheMachineWideAnswerOfTheSystemProbe) {
  for (ProcessStatus status : {ProcessStatus::running, ProcessStatus::not_running, ProcessStatus::unknown}) {
    // The answer for a single installation is fixed at not_running. A scan that asked about its
    // own folder would then give the wrong text in the running and unknown rounds.
    probe_->set_any(status).set_default_installation(ProcessStatus::not_running);
    Reply reply = scan(root_);
    ASSERT_TRUE(reply.resolved) << reply.value.dump();
    EXPECT_EQ(reply.value["processStatus"], process_status_text(status));
  }
  EXPECT_EQ(probe_->any_calls(), 3);
  EXPECT_THAT(probe_->asked_roots(), IsEmpty()) << "a scan asks about the whole machine only";
}

TEST_F(ScanCommandTest, OtherSpellingOfAConfiguredPathIsKept) {
  // The slash does not keep the path from matching the configured entry, and the inventory reports
  // the path as the caller wrote it.
  Reply reply = scan(root_ + "/");
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["inventory"]["installation"]["path"], root_ + "/");
}

TEST_F(ScanCommandTest, IncompleteInventoryIsTheReplyButTheOutcomeFailed) {
  // The link leads to the folder that contains the installation, so following it would lead back
  // into the same tree. It becomes a warning and makes the inventory incomplete instead.
  testing::make_symlink(games_.path(), root_ + "/Interface/AddOns/Loop");
  Reply reply = scan(root_);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["inventory"]["complete"], false);
  EXPECT_EQ(reply.value["inventory"]["warnings"].dump(),
            R"([{"path":")" + root_ + R"(/Interface/AddOns/Loop","messageKey":"errors.scanLink"}])");
  // The link is not counted as a file, so the only progress is the closing report of 0 files.
  // There is no operation-error event, and the log shows "-" where an error code would stand.
  EXPECT_THAT(events_->sent(), ElementsAre(progress_event(0, 0), kScanFinishedFailed));
  EXPECT_THAT(logged_outcomes(), ElementsAre("scan failed -"));
}

TEST_F(ScanCommandTest, UnconfiguredOrInvalidInstallationFails) {
  testing::FakeInstallation classic(games_ / "_classic_");
  std::string other = classic.root();
  Reply refused = scan(other);
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value.dump(), R"({"code":"UNAUTHORIZED_INSTALLATION","messageKey":"errors.invalidInstallation"})");
  EXPECT_THAT(events_->sent(),
              ElementsAre(R"(operation-error {"operationId":"scan-1","error":{"code":"UNAUTHORIZED_INSTALLATION",)"
                          R"("messageKey":"errors.invalidInstallation"}})",
                          kScanFinishedFailed));

  // The path is now configured, so it passes the check against the list, and the missing WTF
  // folder is what fails the scan. The log at the end holds both scans in order.
  configure_installations({other});
  classic.remove("WTF");
  Reply invalid = scan(other, "scan-2");
  ASSERT_FALSE(invalid.resolved);
  EXPECT_EQ(invalid.value["code"], "INVALID_INSTALLATION");
  EXPECT_THAT(logged_outcomes(), ElementsAre("scan failed UNAUTHORIZED_INSTALLATION", "scan failed INVALID_INSTALLATION"));
}

TEST_F(ScanCommandTest, CancelDuringTheWalk) {
  for (int i = 0; i < 100; ++i) write_file(root_ + "/Interface/AddOns/Foo/f" + std::to_string(i), "");
  // Cancelling from within the progress event fixes the moment at 64 of the 100 files, whatever
  // the timing. The files are empty, so the byte count is 0, and no closing report for 100 files
  // follows.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "scan-1"}}); };
  Reply reply = scan(root_);
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"scan.cancelled"})");
  // A cancellation ends with the finished event alone; unlike a failure it sends no
  // operation-error event.
  EXPECT_THAT(events_->sent(), ElementsAre(progress_event(64, 0), kScanFinishedCancelled));
  EXPECT_THAT(logged_outcomes(), ElementsAre("scan cancelled CANCELLED"));
  EXPECT_TRUE(slot_free());
}

// Refusals made before the operation starts reach the caller only through the reply: no events and
// no log entry. An empty id and one of 81 characters are refused alike.
TEST_F(ScanCommandTest, RefusedBeforeTheSlotSendsNothing) {
  Reply empty_id = scan(root_, "");
  EXPECT_EQ(empty_id.value.dump(), R"({"code":"INVALID_OPERATION","messageKey":"errors.scanBusy"})");
  Reply long_id = scan(root_, std::string(81, 'x'));
  EXPECT_EQ(long_id.value["code"], "INVALID_OPERATION");

  **states_->inventory.slot.lock() = ActiveOperation{"other", CancelFlag{}};
  // The request itself is valid; it is refused because another operation holds the slot. The
  // message key is the same as for a bad id, so only the code tells the two apart.
  Reply busy = scan(root_);
  EXPECT_EQ(busy.value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_THAT(events_->sent(), IsEmpty());
  EXPECT_THAT(logged_outcomes(), IsEmpty());

  // The slot is still taken, yet the answer is about the argument, because arguments are read
  // before the slot is asked for.
  Reply missing = call("scan_installation", Json{{"operationId", "scan-1"}});
  ASSERT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value,
            "invalid args `path` for command `scan_installation`: command scan_installation missing required key path");
}

TEST_F(ScanCommandTest, FailedWorkerTaskIsScanFailed) {
  testing::ScopedFaults faults;
  // Unwinds at the first directory listing of the walk. The operation has to turn this into an
  // ordinary error and still send both closing events.
  faults->unwind_at(platform::Op::list_open, 1);
  Reply reply = scan(root_);
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"SCAN_FAILED","messageKey":"errors.scanRead"})");
  EXPECT_THAT(events_->sent(), ElementsAre(R"(operation-error {"operationId":"scan-1","error":{"code":"SCAN_FAILED",)"
                                           R"("messageKey":"errors.scanRead"}})",
                                           kScanFinishedFailed));
  // A slot left taken after the unwind would make later operations answer "OPERATION_BUSY".
  EXPECT_TRUE(slot_free());
}

}  // namespace
}  // namespace varnwick::app
