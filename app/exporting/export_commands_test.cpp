// The export commands through the dispatcher, as the front end calls them.
#include "app/exporting/export_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "engine/export/export_history.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::names_in;
using testing::TempDir;
using Reply = testing::CommandReply;

// Start of the operation-finished event for operation op-1, cut off before the status text; tests
// append a status and the closing quote and brace, as in kFinished + "succeeded\"}". A run started
// under another operation id does not match it.
const std::string kFinished = R"(operation-finished {"operationId":"op-1","status":")";

// Fixture for the tests below: one configured installation, a separate output folder, and helpers
// that send requests through the dispatcher or look straight into ExportState. The helpers share
// their defaults (full mode, out.varnwick, op-1), so a test spells out just the value it is about.
class ExportCommandTest : public testing::CommandTest {
 protected:
  // Beta and the config file give a selective export of Alpha something to leave out, and the
  // saved variables of Hero give includeAssociated something to add.
  ExportCommandTest() : game_(games_ / "_retail_") {
    game_.addon("Alpha")
        .addon_file("Alpha", "alpha.lua", "print(1)")
        .addon("Beta")
        .character_saved_variables("ACC", "Realm", "Hero", "Alpha.lua", "AlphaDB = {}")
        .config_wtf("SET a \"1\"\n");
    testing::write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    // Without this the root is not a configured installation and a preparation is refused with
    // UNAUTHORIZED_INSTALLATION, as FailedPreparationDropsTheEarlierPlan shows with its second
    // installation.
    configure_installations({game_.root()});
  }

  std::string destination(const std::string& name = "out.varnwick") const { return out_ / name; }

  // An empty dest stands for the default destination(), so this helper cannot be used to send an
  // empty destination.
  Json prepare_request(Json selection = Json{{"mode", "full"}}, const std::string& dest = "",
                       const std::string& id = "op-1") {
    return Json{{"path", game_.root()},
                {"destination", dest.empty() ? destination() : dest},
                {"selection", std::move(selection)},
                {"operationId", id}};
  }

  Reply prepare(Json selection = Json{{"mode", "full"}}, const std::string& dest = "", const std::string& id = "op-1") {
    return call("prepare_export", Json{{"request", prepare_request(std::move(selection), dest, id)}});
  }

  // Takes the plan id as Json so that a value from a reply can be passed on unchanged. The
  // defaults acknowledge the privacy note but not a running client.
  Reply run(const Json& plan_id, bool privacy = true, bool running = false, const std::string& id = "op-1") {
    return call("run_export", Json{{"request",
                                    Json{{"planId", plan_id},
                                         {"operationId", id},
                                         {"privacyAcknowledged", privacy},
                                         {"wowRunningAcknowledged", running}}}});
  }

  // The plan id of a fresh full preparation; fails the test when there is none.
  std::string prepared_plan() {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns a string. After a failure the caller goes on with an empty id.
    Reply reply = prepare();
    EXPECT_TRUE(reply.resolved) << reply.value.dump();
    return reply.resolved ? reply.value["planId"].get<std::string>() : "";
  }

  // Returns a share of the stored plan, so the result stays valid after the lock is released. Null
  // means either that no plan is stored or that the lock could not be taken because the state is
  // poisoned.
  std::shared_ptr<const PreparedExport> stored_plan() {
    auto held = states_->exports.prepared->lock();
    return held ? **held : nullptr;
  }

  // Matches by prefix and keeps the order of sending, so back() is the latest event of that name.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& event : events_->sent()) {
      if (event.starts_with(name)) out.push_back(event);
    }
    return out;
  }

  // Poisons the export state by throwing while the guard is alive: the guard is released during
  // unwinding, and later commands that need this state answer STORAGE_UNAVAILABLE. The guard must
  // therefore be declared inside the try block.
  void poison_exports() {
    try {
      auto held = states_->exports.prepared->lock();
      throw 1;
    } catch (int) {
    }
  }

  // games_ has to stay declared before game_: members are initialised in the order of declaration,
  // and the constructor makes game_ inside games_.
  TempDir games_;
  TempDir out_;
  testing::FakeInstallation game_;
};

// Follows one selective plan through its whole life: the preview, the published archive read back
// from disk, the history record, and the refusal once the plan is spent.
TEST_F(ExportCommandTest, PrepareRunAndDefaultsEndToEnd) {
  Reply preview = prepare(Json{{"mode", "selective"}, {"addonIds", {"Alpha"}}, {"includeAssociated", true}});
  ASSERT_TRUE(preview.resolved) << preview.value.dump();
  std::vector<std::string> keys;
  // Collected in iteration order and compared with ElementsAre, so the order of the reply's keys
  // is fixed here as well as their names.
  for (auto it = preview.value.begin(); it != preview.value.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("planId", "summary", "processStatus", "partialFiles"));
  const std::string plan_id = preview.value["planId"];
  EXPECT_TRUE(std::regex_match(plan_id, std::regex(std::to_string(getpid()) + "-[0-9]+"))) << plan_id;
  // The sizes are read from disk because the fixture writes the .toc file itself. The three files
  // are Alpha's two and its saved variables, which includeAssociated brings in; Beta and the
  // config file must not be counted.
  const std::uintmax_t total = std::filesystem::file_size(game_ / "Interface/AddOns/Alpha/Alpha.toc") +
                               std::filesystem::file_size(game_ / "Interface/AddOns/Alpha/alpha.lua") +
                               std::filesystem::file_size(game_ / "WTF/Account/ACC/Realm/Hero/SavedVariables/Alpha.lua");
  EXPECT_EQ(preview.value["summary"].dump(), R"({"mode":"selective","fileCount":3,"totalBytes":)" +
                                                 std::to_string(total) +
                                                 R"(,"addonIds":["Alpha"],"sharedConfigurations":[]})");
  EXPECT_EQ(preview.value["processStatus"], "not_running");
  EXPECT_EQ(preview.value["partialFiles"], 0);
  ASSERT_NE(stored_plan(), nullptr);
  EXPECT_EQ(stored_plan()->destination, destination());

  Reply result = run(plan_id);
  ASSERT_TRUE(result.resolved) << result.value.dump();
  const Json& archive = result.value["archive"];
  EXPECT_EQ(archive["path"], destination());
  EXPECT_EQ(archive["fileCount"], 3);
  EXPECT_EQ(result.value["historyRecorded"], true);
  EXPECT_EQ(result.value["warningKeys"], Json::array());
  // The archive is opened again from disk, so the entries and the manifest hash are checked
  // against the file itself and not just against the command's reply.
  auto opened = read_archive_header(destination());
  ASSERT_TRUE(opened) << opened.error().code();
  std::vector<std::string> paths;
  for (const auto& entry : opened->manifest.entries) paths.push_back(entry.path);
  EXPECT_THAT(paths, ElementsAre("Interface/AddOns/Alpha/Alpha.toc", "Interface/AddOns/Alpha/alpha.lua",
                                 "WTF/Account/ACC/Realm/Hero/SavedVariables/Alpha.lua"));
  EXPECT_EQ(archive["manifestHash"], opened->manifest_hash);
  EXPECT_THAT(names_in(out_.path()), ElementsAre("out.varnwick"));
  EXPECT_EQ(stored_plan(), nullptr) << "a successful run spends the plan";
  EXPECT_THAT(events_named("operation-progress"), ::testing::Not(IsEmpty()));
  EXPECT_THAT(events_named("operation-error"), IsEmpty());
  // One event for the preparation and one for the run, since both used op-1.
  EXPECT_THAT(events_named("operation-finished"),
              ElementsAre(kFinished + "succeeded\"}", kFinished + "succeeded\"}"));

  Reply defaults = call("export_defaults");
  ASSERT_TRUE(defaults.resolved) << defaults.value.dump();
  const Json& last = defaults.value["lastExport"];
  // The time, hash and size come from the run's reply, so the history record must agree with what
  // the run answered, down to the order of its keys.
  EXPECT_EQ(last.dump(), R"({"destination":")" + destination() + R"(","createdMs":)" +
                             std::to_string(archive["createdMs"].get<std::uint64_t>()) +
                             R"(,"mode":"selective","manifestHash":")" + archive["manifestHash"].get<std::string>() +
                             R"(","archiveBytes":)" + std::to_string(archive["archiveBytes"].get<std::uint64_t>()) +
                             R"(,"fileCount":3})");

  Reply again = run(plan_id);
  ASSERT_FALSE(again.resolved);
  EXPECT_EQ(again.value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");
  // Three outcomes for four commands: export_defaults ran before the last export and leaves no
  // outcome in the log.
  EXPECT_THAT(logged_outcomes(),
              ElementsAre("export_plan succeeded -", "export succeeded -", "export failed INVALID_PLAN"));
}

// If the first id is 4711-0, the refused preparation takes no number and the next id is 4711-1.
// The ids are compared with each other and not with fixed numbers, because the counter belongs to
// the process and earlier tests may have moved it.
TEST_F(ExportCommandTest, PlanIdsCountUpAndOnlyTheLatestRuns) {
  const std::string first = prepared_plan();
  // A preparation that fails before its id is made uses up no number.
  Reply refused = prepare(Json{{"mode", "full"}}, out_ / "no-extension");
  ASSERT_FALSE(refused.resolved);
  const std::string second = prepared_plan();
  const std::string pid = std::to_string(getpid()) + "-";
  ASSERT_THAT(first, StartsWith(pid));
  ASSERT_THAT(second, StartsWith(pid));
  EXPECT_EQ(std::stoull(second.substr(pid.size())), std::stoull(first.substr(pid.size())) + 1);

  EXPECT_EQ(run(first).value["code"], "INVALID_PLAN");
  // The counter part is right and the process part is one too high, so the whole id has to match
  // and not just its number.
  EXPECT_EQ(run(std::to_string(getpid() + 1) + "-" + second.substr(pid.size())).value["code"], "INVALID_PLAN")
      << "the same counter of another process";
  ASSERT_NE(stored_plan(), nullptr) << "a refused run keeps the plan";
  EXPECT_TRUE(run(second).resolved);
}

// The second installation exists on disk but is not configured. Its preparation fails at the
// installation check, and by then the earlier plan is already gone, so the old id can no longer
// run.
TEST_F(ExportCommandTest, FailedPreparationDropsTheEarlierPlan) {
  const std::string plan_id = prepared_plan();
  testing::FakeInstallation other(games_ / "_classic_");
  Reply refused = call("prepare_export", Json{{"request", Json{{"path", other.root()},
                                                               {"destination", destination()},
                                                               {"selection", Json{{"mode", "full"}}},
                                                               {"operationId", "op-1"}}}});
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value["code"], "UNAUTHORIZED_INSTALLATION");
  EXPECT_EQ(stored_plan(), nullptr);
  EXPECT_EQ(run(plan_id).value["code"], "INVALID_PLAN");
}

// A request that cannot be decoded must leave no trace: no event, no logged outcome and no change
// to the stored plan. This is the opposite of a preparation that fails after taking the slot,
// which drops the plan.
TEST_F(ExportCommandTest, MalformedRequestsAreRefusedBeforeTheSlotAndKeepThePlan) {
  const std::string plan_id = prepared_plan();
  // Holding this share lets the later comparison test for the same object, not just an equal plan,
  // and keeps its address from being reused by a new one.
  auto kept = stored_plan();
  const std::size_t sent_before = events_->sent().size();
  const std::vector<std::string> log_before = logged_outcomes();

  // A case gives a selection and the text expected after the common "invalid args" prefix.
  struct Case {
    const char* what;
    Json selection;
    std::string reason;
  };
  // A null is refused wherever a list, a list item or a flag belongs, and mode texts are matched
  // with their case, so "Full" is not "full".
  const Case cases[] = {
      {"unknown key", Json{{"mode", "full"}, {"extra", 1}},
       "unknown field `extra`, expected one of `mode`, `addonIds`, `groupIds`, `configurationPaths`, `accounts`, "
       "`profiles`, `includeAssociated`, `includeShared`"},
      {"mode text", Json{{"mode", "Full"}}, "unknown variant `Full`, expected one of `full`, `selective`, `inventory`"},
      {"null list", Json{{"mode", "selective"}, {"addonIds", nullptr}}, "invalid type: null, expected a sequence"},
      {"null in list", Json{{"mode", "selective"}, {"accounts", {nullptr}}},
       "invalid type: null, expected a string"},
      {"null flag", Json{{"mode", "full"}, {"includeShared", nullptr}}, "invalid type: null, expected a boolean"},
      {"profile without realm", Json{{"mode", "selective"}, {"profiles", {Json{{"account", "A"}}}}},
       "missing field `realm`"},
      {"missing mode", Json::object(), "missing field `mode`"},
  };
  for (const Case& c : cases) {
    Reply reply = prepare(c.selection);
    ASSERT_FALSE(reply.resolved) << c.what;
    // The refusal is a plain string and not an object with code and messageKey, as the commands'
    // own errors are.
    EXPECT_EQ(reply.value, "invalid args `request` for command `prepare_export`: " + c.reason) << c.what;
  }
  Json no_operation = prepare_request();
  no_operation.erase("operationId");
  EXPECT_EQ(call("prepare_export", Json{{"request", no_operation}}).value,
            "invalid args `request` for command `prepare_export`: missing field `operationId`");
  // The other three keys are valid, so the text given for the boolean is the sole reason for the
  // refusal.
  Reply run_extra = call("run_export", Json{{"request", Json{{"planId", plan_id},
                                                             {"operationId", "op-2"},
                                                             {"privacyAcknowledged", true},
                                                             {"wowRunningAcknowledged", "no"}}}});
  EXPECT_EQ(run_extra.value,
            "invalid args `request` for command `run_export`: invalid type: string \"no\", expected a boolean");

  EXPECT_EQ(events_->sent().size(), sent_before);
  EXPECT_EQ(logged_outcomes(), log_before);
  EXPECT_EQ(stored_plan(), kept);
  // After nine refused requests the plan must not just be stored but still be able to run.
  EXPECT_TRUE(run(plan_id).resolved);
}

// Calls the decoder directly. Keys left out take the values of a default Selection, so the first
// result may differ from it in the mode alone.
TEST_F(ExportCommandTest, SelectionWithOnlyModeTakesTheDefaults) {
  auto selection = decode_selection(Json{{"mode", "selective"}});
  ASSERT_TRUE(selection);
  Selection defaults;
  defaults.mode = ExportMode::selective;
  EXPECT_EQ(*selection, defaults);
  auto full = decode_selection(Json{{"mode", "selective"},
                                    {"addonIds", {"a"}},
                                    {"groupIds", {"g"}},
                                    {"configurationPaths", {"WTF/Config.wtf"}},
                                    {"accounts", {"ACC"}},
                                    {"profiles", {Json{{"account", "A"}, {"realm", "R"}, {"character", nullptr}},
                                                  Json{{"account", "A"}, {"realm", "R"}, {"character", "C"}}}},
                                    {"includeAssociated", true},
                                    {"includeShared", true}});
  ASSERT_TRUE(full) << full.error();
  // A null character decodes to an empty optional, meaning no character is named, whereas a null
  // in place of a list is an error.
  EXPECT_EQ(full->profiles, (std::vector<ProfileTarget>{{"A", "R", std::nullopt}, {"A", "R", "C"}}));
  EXPECT_TRUE(full->include_associated && full->include_shared);
  EXPECT_EQ(full->configuration_paths, std::vector<std::string>{"WTF/Config.wtf"});
}

// The slot is filled by hand with another operation, so a command that gets as far as the slot
// answers OPERATION_BUSY. The first run answers EXPORT_PRIVACY instead, which shows that the
// privacy check comes earlier.
TEST_F(ExportCommandTest, PrivacyIsRefusedBeforeAnythingElse) {
  **states_->inventory.slot.lock() = ActiveOperation{"other", CancelFlag{}};
  Reply reply = run("names-nothing", /*privacy=*/false);
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"EXPORT_PRIVACY","messageKey":"export.privacy"})");
  // The busy slot is reported and not INVALID_PLAN, so the plan id is looked up after the slot is
  // claimed.
  EXPECT_EQ(run("names-nothing").value["code"], "OPERATION_BUSY");
  EXPECT_THAT(events_->sent(), IsEmpty());
  EXPECT_THAT(logged_outcomes(), IsEmpty());
}

TEST_F(ExportCommandTest, RunningGameClientNeedsTheAcknowledgement) {
  probe_->set_any(ProcessStatus::running);
  Reply preview = prepare();
  ASSERT_TRUE(preview.resolved);
  EXPECT_EQ(preview.value["processStatus"], "running");
  const std::string plan_id = preview.value["planId"];

  // The refusal comes before anything is written to the output folder and keeps the plan, which is
  // why the same id succeeds below with the acknowledgement.
  Reply refused = run(plan_id, true, /*running=*/false);
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value.dump(), R"({"code":"WOW_RUNNING","messageKey":"export.runningConfirm"})");
  EXPECT_THAT(names_in(out_.path()), IsEmpty());
  Reply done = run(plan_id, true, /*running=*/true);
  ASSERT_TRUE(done.resolved) << done.value.dump();
  // With a single value in braces Json builds an array of one element, which is what warningKeys
  // holds, and not a string.
  EXPECT_EQ(done.value["warningKeys"], Json{"export.runningWarning"});

  // An unknown process status needs no acknowledgement: the run goes through and carries a
  // warning. The new destination avoids the file that the run above has published.
  probe_->set_any(ProcessStatus::unknown);
  Reply preview2 = prepare(Json{{"mode", "full"}}, destination("second.varnwick"));
  ASSERT_TRUE(preview2.resolved);
  EXPECT_EQ(preview2.value["processStatus"], "unknown");
  Reply second = run(preview2.value["planId"], true, /*running=*/false);
  ASSERT_TRUE(second.resolved) << second.value.dump();
  EXPECT_EQ(second.value["warningKeys"], Json{"process.unknown"});
}

// A plain file stands where the history folder belongs, so the record cannot be written. The
// archive is published by then, so the command still resolves, while the finished event and the
// log say failed.
TEST_F(ExportCommandTest, UnwrittenHistoryRecordIsAWarningAndAFailedOutcome) {
  testing::write_file(data_dir_ / "export-history", "not a folder");
  const std::string plan_id = prepared_plan();
  Reply result = run(plan_id);
  ASSERT_TRUE(result.resolved) << result.value.dump();
  EXPECT_EQ(result.value["historyRecorded"], false);
  EXPECT_EQ(result.value["warningKeys"], Json{"export.historyFailed"});
  EXPECT_TRUE(std::filesystem::exists(destination()));
  EXPECT_THAT(events_named("operation-error"), IsEmpty());
  EXPECT_EQ(events_named("operation-finished").back(), kFinished + "failed\"}");
  EXPECT_THAT(logged_outcomes(), ElementsAre("export_plan succeeded -", "export failed -"));
  EXPECT_EQ(stored_plan(), nullptr) << "the archive is published: the plan is spent";

  // A history that cannot be read is an error here. It is not reported as a null lastExport, which
  // stands for no export yet.
  Reply defaults = call("export_defaults");
  ASSERT_FALSE(defaults.resolved);
  EXPECT_EQ(defaults.value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
}

TEST_F(ExportCommandTest, DataDirectoryInsideAConfiguredInstallationStopsTheRun) {
  // The data directory holds the installation layout and is itself configured.
  testing::FakeInstallation inside(data_dir_.path());
  inside.addon("Gamma");
  // The entry for a folder that does not exist must not stop the checks: preparation passes, and
  // the run still finds that the data directory is inside a game installation.
  configure_installations({game_.root(), "/no/longer/there", data_dir_.path()});
  const std::string plan_id = prepared_plan();
  Reply reply = run(plan_id);
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"EXPORT_INSIDE_GAME","messageKey":"export.insideGame"})");
  EXPECT_NE(stored_plan(), nullptr);
  EXPECT_THAT(names_in(out_.path()), IsEmpty());

  // The plan's own root is now missing from the list while the data directory is still inside an
  // installation. Both checks would refuse, so the code shows which one runs first.
  configure_installations({data_dir_.path()});
  EXPECT_EQ(run(plan_id).value["code"], "UNAUTHORIZED_INSTALLATION") << "the installation check comes first";
}

TEST_F(ExportCommandTest, PartialFilesAreCountedByPrefixAndSuffix) {
  // The first two names count: a file, and a folder with nothing between prefix and suffix. The
  // other three do not, as one has text before the prefix, one differs in case and one goes on
  // after the suffix.
  testing::write_file(out_ / ".varnwick-Ab3dE9.partial", "");
  testing::make_dirs(out_ / ".varnwick-.partial");
  testing::write_file(out_ / "x.varnwick-abcdef.partial", "");
  testing::write_file(out_ / ".Varnwick-abcdef.partial", "");
  testing::write_file(out_ / ".varnwick-abcdef.partial.old", "");
  Reply preview = prepare();
  ASSERT_TRUE(preview.resolved) << preview.value.dump();
  EXPECT_EQ(preview.value["partialFiles"], 2);
}

TEST_F(ExportCommandTest, DestinationFolderThatCannotBeListedOrIsTooLarge) {
  // The destination folder's listing is the preparation's last: fail the last open or the last
  // read of a listing, as counted in a clean preparation.
  int opens = 0;
  int reads = 0;
  {
    // A clean run counts the calls. If it opens four listings, failing the fourth below hits the
    // destination folder and none of the earlier ones.
    testing::ScopedFaults faults;
    ASSERT_TRUE(prepare().resolved);
    opens = faults->calls(platform::Op::list_open);
    reads = faults->calls(platform::Op::list_next);
  }
  for (auto [op, nth] : {std::pair{platform::Op::list_open, opens}, std::pair{platform::Op::list_next, reads}}) {
    // A new scope for each round, so that the calls are counted from the start again and the two
    // faults do not mix.
    testing::ScopedFaults faults;
    faults->fail_nth(op, nth, EIO);
    Reply reply = prepare();
    ASSERT_FALSE(reply.resolved) << platform::op_name(op);
    EXPECT_EQ(reply.value.dump(), R"({"code":"EXPORT_IO","messageKey":"export.io"})") << platform::op_name(op);
    // The clean preparation above stored a plan, so this also shows that a failure in the last
    // listing leaves no older plan behind.
    EXPECT_EQ(stored_plan(), nullptr);
  }

  // Fills the folder to exactly 250,000 entries, which is still accepted. The single file added
  // afterwards makes 250,001 and turns the answer into EXPORT_LIMIT.
  for (std::uint64_t i = 0; i < kMaxPartialScanEntries; ++i) {
    int fd = ::open((out_ / ("e" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Reply at_limit = prepare();
  ASSERT_TRUE(at_limit.resolved) << at_limit.value.dump();
  testing::write_file(out_ / "one-more", "");
  EXPECT_EQ(prepare().value.dump(), R"({"code":"EXPORT_LIMIT","messageKey":"export.limit"})");
}

TEST_F(ExportCommandTest, CancelDuringPreparationAndDuringTheRun) {
  for (int i = 0; i < 200; ++i) game_.addon_file("Alpha", "media/f" + std::to_string(i), std::string(i, 'x'));
  // The cancel request is sent from inside a progress event, so it arrives while the preparation
  // is under way. The 200 extra files give the scan more to go through.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "op-1"}}); };
  Reply cancelled = prepare();
  ASSERT_FALSE(cancelled.resolved);
  // Stopped by the installation's scan, which says so in its own words.
  EXPECT_EQ(cancelled.value.dump(), R"({"code":"CANCELLED","messageKey":"scan.cancelled"})");
  EXPECT_EQ(stored_plan(), nullptr);

  // The callback has to be removed first, or the next preparation under op-1 would cancel itself
  // too.
  events_->on_progress = nullptr;
  const std::string plan_id = prepared_plan();
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "op-2"}}); };
  Reply stopped = run(plan_id, true, false, "op-2");
  ASSERT_FALSE(stopped.resolved);
  EXPECT_EQ(stopped.value["code"], "CANCELLED");
  EXPECT_THAT(names_in(out_.path()), IsEmpty()) << "no archive and no temporary file";
  EXPECT_NE(stored_plan(), nullptr) << "a cancelled run keeps the plan";
  // Cancelled operations are logged as cancelled with their code, not as failed, and as the next
  // check shows they send no error event.
  EXPECT_THAT(logged_outcomes(), ElementsAre("export_plan cancelled CANCELLED", "export_plan succeeded -",
                                 "export cancelled CANCELLED"));
  EXPECT_THAT(events_named("operation-error"), IsEmpty());
}

// Cancels at the last listing of the preparation. The message key is export.cancelled and not
// scan.cancelled, so the stop was noticed by the export's own check after the installation scan
// had finished.
TEST_F(ExportCommandTest, CancelWhileTheDestinationIsListedTakesEffectAfterTheClientCheck) {
  int opens = 0;
  {
    testing::ScopedFaults faults;
    ASSERT_TRUE(prepare().resolved);
    opens = faults->calls(platform::Op::list_open);
  }
  testing::ScopedFaults faults;
  // Fires just before the last listing is opened, using the count from the clean run. Waiting for
  // the reply makes sure the cancel has been handled before the listing goes on.
  faults->before(testing::Aim::call(platform::Op::list_open), opens,
                 [this] { send("cancel_scan", Json{{"operationId", "op-1"}}).wait(); });
  // Taken after the clean preparation, which has used the probe as well, so the difference below
  // belongs to the cancelled one alone.
  const int client_checks = probe_->any_calls();
  Reply reply = prepare();
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"export.cancelled"})");
  EXPECT_EQ(probe_->any_calls(), client_checks + 1) << "the clients are still looked for";
  EXPECT_EQ(stored_plan(), nullptr);
  EXPECT_EQ(logged_outcomes().back(), "export_plan cancelled CANCELLED");
}

// The state is poisoned during the run, when the plan has already been fetched. The run can then
// no longer clear the stored plan, but the archive is published, so it must still report success.
TEST_F(ExportCommandTest, PoisonedExportStateAfterPublishingStillReportsTheExport) {
  const std::string plan_id = prepared_plan();
  bool poisoned = false;
  events_->on_progress = [&] {
    // The exchange lets the first progress event poison the state and makes later ones do nothing.
    if (!std::exchange(poisoned, true)) poison_exports();
  };
  Reply result = run(plan_id);
  ASSERT_TRUE(poisoned);
  ASSERT_TRUE(result.resolved) << result.value.dump();
  EXPECT_EQ(result.value["historyRecorded"], true);
  EXPECT_TRUE(std::filesystem::exists(destination()));
  EXPECT_EQ(events_named("operation-finished").back(), kFinished + "succeeded\"}");
  events_->on_progress = nullptr;
  // The poison stays: after the successful run both commands that need the export state are
  // refused.
  EXPECT_EQ(prepare().value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
  EXPECT_EQ(run(plan_id).value["code"], "STORAGE_UNAVAILABLE");
}

TEST_F(ExportCommandTest, DefaultsSuggestAPathFromTheClock) {
  testing::ScopedFaults faults;
  // Nanoseconds are cut down to whole milliseconds, not rounded: 1,700,000,000,123,999,999 becomes
  // 1700000000123. Below, 7,000,000 becomes 7, without padding.
  faults->set_realtime(1'700'000'000'123'999'999ull);
  Reply reply = call("export_defaults");
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(),
            R"({"suggestedPath":")" + data_dir_.path() + R"(/Varnwick-1700000000123.varnwick","lastExport":null})");
  faults->set_realtime(7'000'000);
  EXPECT_EQ(call("export_defaults").value["suggestedPath"], data_dir_.path() + "/Varnwick-7.varnwick");
  // With no readable clock there is no name to suggest, so the whole command fails and does not
  // return part of an answer.
  faults->set_realtime(std::nullopt);
  EXPECT_EQ(call("export_defaults").value.dump(), R"({"code":"STORAGE_UNAVAILABLE","messageKey":"errors.storage"})");
}

TEST_F(ExportCommandTest, DefaultsForADataDirectoryNotMadeYetAndAPoisonedStorage) {
  // A second set of states with its own dispatcher, pointing to a folder that does not exist.
  // Asking for defaults must neither fail there nor create the folder.
  auto states = std::make_shared<ManagedStates>(data_dir_ / "not/yet", probe_);
  Dispatcher dispatcher(states, events_, std::make_shared<WorkerPool>());
  Reply fresh = testing::call_command(dispatcher, "export_defaults");
  ASSERT_TRUE(fresh.resolved) << fresh.value.dump();
  EXPECT_THAT(fresh.value["suggestedPath"].get<std::string>(), StartsWith(data_dir_ / "not/yet/Varnwick-"));
  EXPECT_EQ(fresh.value["lastExport"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "not"));

  // This poisons the fixture's own states, so the next call goes through the fixture's dispatcher
  // and not the one made above.
  poison_storage();
  EXPECT_EQ(call("export_defaults").value["code"], "STORAGE_UNAVAILABLE");
}

}  // namespace
}  // namespace varnwick::app
