// compare_installations through the dispatcher, as the front end calls it.
#include "app/workshop/compare_command.h"

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/blake3_hash.h"
#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "tests/support/archive_builder.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reply = testing::CommandReply;
using testing::write_file;

// One input text with its outcome. If `want` is set, decoding must give that request; if it is
// empty, decoding must fail with exactly the text in `reason`.
struct DecodeCase {
  const char* name;
  const char* json;
  std::optional<CompareRequest> want;
  const char* reason = "";
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeCompareRequestTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCompareRequestTest, ObjectOrArrayAndNothingElse) {
  const DecodeCase& c = GetParam();
  auto decoded = decode_compare_request(Json::parse(c.json));
  if (c.want) {
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *c.want);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

// Shared by the three accepted cases, so the object, the reordered object and the array must all
// decode to the same value. archive is true here because false is the member's default and would
// not show that the value was read.
const CompareRequest kRequest{"/games/a", "/games/b", true, "op-1"};

// The refusals pin the exact error texts. array_too_short runs out at the fourth read and reports
// length 3, while array_too_long has four valid values, so the reads succeed and the later length
// check reports 5. The last case is neither an object nor an array, so it is refused when the
// object reader is opened. The case name also becomes the test name, which gtest limits to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeCompareRequestTest,
    ::testing::Values(
        DecodeCase{"object", R"({"source":"/games/a","destination":"/games/b","archive":true,"operationId":"op-1"})",
                   kRequest},
        DecodeCase{"object_in_any_order",
                   R"({"operationId":"op-1","archive":true,"destination":"/games/b","source":"/games/a"})", kRequest},
        DecodeCase{"array", R"(["/games/a","/games/b",true,"op-1"])", kRequest},
        DecodeCase{"stray_mode",
                   R"({"source":"/a","destination":"/b","archive":false,"operationId":"x","mode":"full"})",
                   std::nullopt, "unknown field `mode`, expected one of `source`, `destination`, `archive`, `operationId`"},
        DecodeCase{"missing_archive", R"({"source":"/a","destination":"/b","operationId":"x"})", std::nullopt,
                   "missing field `archive`"},
        DecodeCase{"archive_not_bool", R"({"source":"/a","destination":"/b","archive":"yes","operationId":"x"})",
                   std::nullopt, "invalid type: string \"yes\", expected a boolean"},
        DecodeCase{"source_not_text", R"({"source":1,"destination":"/b","archive":false,"operationId":"x"})",
                   std::nullopt, "invalid type: integer `1`, expected path string"},
        DecodeCase{"id_null", R"({"source":"/a","destination":"/b","archive":false,"operationId":null})",
                   std::nullopt, "invalid type: null, expected a string"},
        DecodeCase{"array_too_short", R"(["/a","/b",false])", std::nullopt,
                   "invalid length 3, expected struct CompareRequest with 4 elements"},
        DecodeCase{"array_too_long", R"(["/a","/b",false,"x","y"])", std::nullopt,
                   "invalid length 5, expected fewer elements in array"},
        DecodeCase{"array_wrong_type", R"(["/a","/b","false","x"])", std::nullopt,
                   "invalid type: string \"false\", expected a boolean"},
        DecodeCase{"text", R"("/a")", std::nullopt, "invalid type: string \"/a\", expected struct CompareRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties each enumerator to its text, which guards the order of kStatusTexts: swapping two entries
// there would still compile.
TEST(ComparisonJsonTest, StatusTexts) {
  const std::vector<std::pair<ComparisonStatus, const char*>> table = {
      {ComparisonStatus::source_only, "source_only"},
      {ComparisonStatus::destination_only, "destination_only"},
      {ComparisonStatus::identical, "identical"},
      {ComparisonStatus::changed, "changed"},
      {ComparisonStatus::unverified, "unverified"}};
  for (const auto& [status, text] : table) {
    Json object = Json::object();
    // The earlier member must survive and stay in front, which shows that the status is added to
    // the object and does not replace its content.
    object["before"] = 1;
    write_comparison_status(object, status);
    EXPECT_EQ(object.dump(), std::string(R"({"before":1,"status":")") + text + R"("})");
  }
}

// The whole dump is compared as one string, so key order, spacing and nulls all count. The two
// files lack opposite sides. Addon X has no source version but an empty destination version, so
// null and "" must stay apart. The quotes in the path test escaping, and the name Ünï must come
// out unescaped.
TEST(ComparisonJsonTest, CompactWithFixedKeyOrderAndNullForAbsentValues) {
  ComparisonReport report;
  report.files = {FileComparison{"WTF/a", std::nullopt, "h1", std::nullopt, ComparisonStatus::source_only, true},
                  FileComparison{std::nullopt, "Interface/AddOns/X/\"q\".lua", std::nullopt, "h2",
                                 ComparisonStatus::destination_only, false}};
  report.addons = {AddonComparison{"X", std::nullopt, "", ComparisonStatus::unverified, false},
                   AddonComparison{"Ünï", "1", "2", ComparisonStatus::changed, true}};
  EXPECT_EQ(comparison_report_json(report).dump(),
            R"({"files":[{"source":"WTF/a","destination":null,"sourceHash":"h1","destinationHash":null,)"
            R"("status":"source_only","configuration":true},{"source":null,)"
            R"("destination":"Interface/AddOns/X/\"q\".lua","sourceHash":null,"destinationHash":"h2",)"
            R"("status":"destination_only","configuration":false}],"addons":[{"name":"X","sourceVersion":null,)"
            R"("destinationVersion":"","status":"unverified","versionDiffers":false},{"name":"Ünï",)"
            R"("sourceVersion":"1","destinationVersion":"2","status":"changed","versionDiffers":true}],)"
            R"("archiveMode":null})");
  // The report had no mode so far and gave null; now each mode set here must give its text.
  for (auto [mode, text] : {std::pair{ExportMode::full, "full"}, std::pair{ExportMode::selective, "selective"},
                            std::pair{ExportMode::inventory, "inventory"}}) {
    report.archive_mode = mode;
    EXPECT_EQ(comparison_report_json(report)["archiveMode"], text);
  }
}

// Closing events in the form in which the test's event list holds them: the event name, a space,
// then the compact payload. They carry the default id cmp-1, so they fit only calls made with that
// id.
const std::string kCompareFinishedSucceeded = R"(operation-finished {"operationId":"cmp-1","status":"succeeded"})";
const std::string kCompareFinishedFailed = R"(operation-finished {"operationId":"cmp-1","status":"failed"})";
const std::string kCompareFinishedCancelled = R"(operation-finished {"operationId":"cmp-1","status":"cancelled"})";

class CompareCommandTest : public testing::CommandTest {
 protected:
  // Both roots go into the configured list, because a comparison with a source outside it is
  // refused with UNAUTHORIZED_INSTALLATION. Tests that need that refusal set the list again.
  CompareCommandTest() : source_(games_ / "_retail_"), destination_(games_ / "_classic_") {
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure_installations({source_.root(), destination_.root()});
  }

  // The destination is fixed to the fixture's own installation; only the source, the archive flag
  // and the id vary.
  Json request(const std::string& source, bool archive = false, const std::string& id = "cmp-1") {
    return Json{{"request", Json{{"source", source}, {"destination", destination_.root()}, {"archive", archive},
                                 {"operationId", id}}}};
  }

  Reply compare(const std::string& source, bool archive = false, const std::string& id = "cmp-1") {
    return call("compare_installations", request(source, archive, id));
  }

  // The events, progress reports reduced to their stage.
  std::vector<std::string> event_outline() {
    // Neighbouring reports of the same stage fold into one entry, so a test does not depend on how
    // many reports a stage sends. A stage that comes back later is listed again: scanning,
    // scanning, hashing, scanning gives scanning, hashing, scanning. Other events are kept whole.
    // Each progress payload is also checked for the id cmp-1, so this helper suits only runs with
    // the default id.
    std::vector<std::string> out;
    for (const std::string& e : events_->sent()) {
      if (e.starts_with("operation-progress ")) {
        // The payload starts after the first space: "operation-progress" takes positions 0 to 17,
        // the space is at 18 and the JSON begins at 19.
        Json payload = Json::parse(e.substr(e.find(' ') + 1));
        EXPECT_EQ(payload["operationId"], "cmp-1");
        EXPECT_EQ(payload["cancellable"], true);
        std::string stage = payload["stage"];
        if (out.empty() || out.back() != stage) out.push_back(stage);
      } else {
        out.push_back(e);
      }
    }
    return out;
  }

  // Must be declared before the two installations: members are initialised in the order of
  // declaration, and both build their paths from games_.
  testing::TempDir games_;
  testing::FakeInstallation source_;
  testing::FakeInstallation destination_;
};

// Config.wtf differs in content and Foo differs in version, so the report has a changed file of
// each kind, with `configuration` true and false, and a changed addon.
TEST_F(CompareCommandTest, LocalModeAnswersTheReport) {
  source_.config_wtf("a").addon("Foo", {{"Version", "2"}});
  destination_.config_wtf("b").addon("Foo", {{"Version", "1"}});
  // The toc texts are read back from disk so that the expected hashes follow what the fixture
  // wrote, whatever its exact content.
  std::string foo_source = testing::read_file(source_ / "Interface/AddOns/Foo/Foo.toc");
  std::string foo_destination = testing::read_file(destination_ / "Interface/AddOns/Foo/Foo.toc");
  Reply reply = compare(source_.root());
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(),
            R"({"files":[{"source":"Interface/AddOns/Foo/Foo.toc","destination":"Interface/AddOns/Foo/Foo.toc",)"
            R"("sourceHash":")" + blake3_hex(foo_source) + R"(","destinationHash":")" + blake3_hex(foo_destination) +
                R"(","status":"changed","configuration":false},{"source":"WTF/Config.wtf",)"
                R"("destination":"WTF/Config.wtf","sourceHash":")" + blake3_hex("a") +
                R"(","destinationHash":")" + blake3_hex("b") +
                R"(","status":"changed","configuration":true}],"addons":[{"name":"Foo","sourceVersion":"2",)"
                R"("destinationVersion":"1","status":"changed","versionDiffers":true}],"archiveMode":null})");
  // Scanning and hashing appear twice because both sides are installations; compare the archive
  // test, where the pair appears once.
  EXPECT_THAT(event_outline(), ElementsAre("compare.scanning", "compare.hashing", "compare.scanning",
                                           "compare.hashing", kCompareFinishedSucceeded));
  // The dash stands where a failed or cancelled outcome has its error code.
  EXPECT_THAT(logged_outcomes(), ElementsAre("compare succeeded -"));
  EXPECT_TRUE(slot_free());
}

// Having nothing to compare is a success, and the lists are then empty arrays, not null.
TEST_F(CompareCommandTest, EmptyInstallationsAnswerEmptyLists) {
  Reply reply = compare(source_.root());
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"files":[],"addons":[],"archiveMode":null})");
}

TEST_F(CompareCommandTest, ArchiveModeAnswersTheArchivesMode) {
  destination_.config_wtf("b");
  std::string archive = games_ / "saved.varnwick";
  // The archive holds the same bytes for Config.wtf as the destination, so the file must come out
  // as identical. Its selective mode must turn up in the answer, where a local comparison has
  // null.
  write_file(archive, testing::archive_of({{"WTF/Config.wtf", "b"}}, ExportMode::selective).bytes());
  Reply reply = compare(archive, true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["archiveMode"], "selective");
  EXPECT_EQ(reply.value["files"][0]["status"], "identical");
  // The archive is verified in place of a scan of the source, which leaves one scan and one
  // hashing stage for the destination.
  EXPECT_THAT(event_outline(),
              ElementsAre("compare.verifying", "compare.scanning", "compare.hashing", kCompareFinishedSucceeded));
}

TEST_F(CompareCommandTest, ComparisonErrorsAreTheRejectionAfterLogAndEvents) {
  // Leaves the source out of the configured list. The refusal comes before the first progress
  // report, so the event list holds exactly the error and then the failed finish.
  configure_installations({destination_.root()});
  Reply reply = compare(source_.root());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"UNAUTHORIZED_INSTALLATION","messageKey":"errors.invalidInstallation"})");
  EXPECT_THAT(events_->sent(),
              ElementsAre(R"(operation-error {"operationId":"cmp-1","error":{"code":"UNAUTHORIZED_INSTALLATION",)"
                          R"("messageKey":"errors.invalidInstallation"}})",
                          kCompareFinishedFailed));
  EXPECT_THAT(logged_outcomes(), ElementsAre("compare failed UNAUTHORIZED_INSTALLATION"));

  // Restores the full list so that the next refusal can come only from the archive.
  configure_installations({source_.root(), destination_.root()});
  // Opening a FIFO for reading can block until a writer turns up, so it must be refused as an
  // invalid archive without hanging. This call also shows that the failure before it gave the slot
  // back.
  testing::make_fifo(games_ / "pipe.varnwick");
  Reply fifo = compare(games_ / "pipe.varnwick", true, "cmp-2");
  EXPECT_EQ(fifo.value.dump(), R"({"code":"INVALID_ARCHIVE","messageKey":"export.invalidArchive"})");
  EXPECT_TRUE(slot_free());
}

TEST_F(CompareCommandTest, CancelScanCancelsWithoutAnErrorEvent) {
  for (int i = 0; i < 100; ++i) write_file(source_ / ("Interface/AddOns/Foo/f" + std::to_string(i)), "x");
  // The cancel is sent from the progress callback, so it arrives in the middle of the operation
  // without any sleeping or timing in the test.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "cmp-1"}}); };
  Reply reply = compare(source_.root());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"scan.cancelled"})");
  // Hashing is absent, so the cancel took effect during the scan. The outline keeps any
  // operation-error event whole, so its absence here shows that a cancel ends with the finish
  // event alone.
  EXPECT_THAT(event_outline(), ElementsAre("compare.scanning", kCompareFinishedCancelled));
  EXPECT_THAT(logged_outcomes(), ElementsAre("compare cancelled CANCELLED"));
  EXPECT_TRUE(slot_free());
}

TEST_F(CompareCommandTest, CancelWhileHashingCarriesTheExportKey) {
  // The file has 1 << 20 = 1048576 bytes, which gives the hashing stage real work.
  write_file(source_ / "WTF/big.bin", std::string(1 << 20, 'x'));
  // Looks through all events so far at each progress report and cancels once one names the hashing
  // stage. The scanning reports before it pass without a cancel, so the scan can complete.
  events_->on_progress = [this] {
    for (const std::string& e : events_->sent()) {
      if (e.find("compare.hashing") != std::string::npos) send("cancel_scan", Json{{"operationId", "cmp-1"}});
    }
  };
  Reply reply = compare(source_.root());
  ASSERT_FALSE(reply.resolved);
  // The code is the same as for a cancelled scan, but the message key differs, so the stage in
  // which the cancel took hold shows in the key.
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"export.cancelled"})");
  EXPECT_EQ(events_->sent().back(), kCompareFinishedCancelled);
}

// Goes through three refusals: a request that does not decode, an empty operation id and an
// occupied slot. The checks on events and log come last and so cover all three.
TEST_F(CompareCommandTest, RefusalsBeforeTheSlotSendNothing) {
  Json stray = request(source_.root());
  stray["request"]["mode"] = "full";
  Reply refused = call("compare_installations", stray);
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value,
            "invalid args `request` for command `compare_installations`: unknown field `mode`, expected one of "
            "`source`, `destination`, `archive`, `operationId`");

  // An empty id shares its message key with the busy case below; only the code tells the two
  // apart.
  Reply empty_id = compare(source_.root(), false, "");
  EXPECT_EQ(empty_id.value.dump(), R"({"code":"INVALID_OPERATION","messageKey":"errors.scanBusy"})");

  **states_->inventory.slot.lock() = ActiveOperation{"other", CancelFlag{}};
  // The slot was just filled by hand with an operation named `other`, so this call is refused
  // without a second command having to run.
  Reply busy = compare(source_.root());
  EXPECT_EQ(busy.value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_THAT(events_->sent(), IsEmpty());
  EXPECT_THAT(logged_outcomes(), IsEmpty());
}

TEST_F(CompareCommandTest, ASecondOperationWhileOneRunsIsBusyAndLeavesItAlone) {
  for (int i = 0; i < 70; ++i) write_file(source_ / ("WTF/f" + std::to_string(i)), "x");
  std::optional<Reply> second;
  // The second call is made inside the first one's progress callback, so the first surely holds
  // the slot. `second` is still empty during the inner call, but a busy refusal sends no progress,
  // so the callback is not entered again.
  events_->on_progress = [&] {
    if (!second) second = compare(source_.root(), false, "cmp-2");
  };
  Reply first = compare(source_.root());
  ASSERT_TRUE(first.resolved) << first.value.dump();
  // All 70 files are in the report, so the refused call did not cut the first one short.
  EXPECT_EQ(first.value["files"].size(), 70u);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(events_->sent().back(), kCompareFinishedSucceeded);
  // One log entry for two calls: the refused one leaves none.
  EXPECT_THAT(logged_outcomes(), ElementsAre("compare succeeded -"));
}

// The storage lock is taken inside the work, when the operation has already begun. Unlike the
// refusals before the slot, this failure therefore ends with a failed finish event.
TEST_F(CompareCommandTest, PoisonedStorageIsStorageUnavailable) {
  poison_storage();
  Reply reply = compare(source_.root());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  EXPECT_EQ(events_->sent().back(), kCompareFinishedFailed);
}

TEST_F(CompareCommandTest, FailedWorkerTaskIsStorageUnavailable) {
  // Must stay in scope until the call returns. The fault unwinds out of a list_open call during
  // the work, and that has to end as an ordinary error reply with the slot released, not as a
  // crash or a slot that stays taken.
  testing::ScopedFaults faults;
  faults->unwind_at(platform::Op::list_open, 1);
  Reply reply = compare(source_.root());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  EXPECT_TRUE(slot_free());
}

}  // namespace
}  // namespace varnwick::app
