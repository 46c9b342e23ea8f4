// analyze_import through the dispatcher, as the front end calls it.
#include "app/importing/import_commands.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"
#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "tests/support/archive_builder.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using Reply = testing::CommandReply;
using testing::write_file;

// Drives analyze_import and run_import through the dispatcher and compares the reply, the events
// sent, the logged outcome, the held plan and the files on disk. The fixture sets up one
// configured installation and an archive of two entries, of which one differs from a file already
// there and one is new. A run needs the id that an earlier analysis left in the same state, so the
// run fixture builds on the analysis fixture and its tests analyse first. Events and error objects
// are mostly compared as serialized text, so key order counts. The last two tests call the helpers
// directly, without a dispatcher.
const std::string kImportFinishedSucceeded = R"(operation-finished {"operationId":"imp-1","status":"succeeded"})";
const std::string kImportFinishedFailed = R"(operation-finished {"operationId":"imp-1","status":"failed"})";
const std::string kImportFinishedCancelled = R"(operation-finished {"operationId":"imp-1","status":"cancelled"})";

// Holds the installation, its archive and the ways to send a request. The default id "imp-1" is
// the one spelled out in the expected event texts, so changing one means changing both.
class AnalyzeImportCommandTest : public testing::CommandTest {
 protected:
  // Order matters: root_ has to be known before it can be configured. The FakeInstallation object
  // is a temporary and only its path is kept, as the tests go on using the directory under games_.
  AnalyzeImportCommandTest() {
    root_ = testing::FakeInstallation(games_ / "_classic_era_").root();
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure({root_});
    archive_ = games_ / "in.varnwick";
    write_file(archive_, testing::archive_of({{"WTF/Config.wtf", "SET a 1\n"},
                                              {"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua", "x = 1\n"}})
                             .bytes());
    // Eight bytes, just like the archive's "SET a 1\n", so only the digest tells the two apart and
    // the analysis has to call it a conflict. Without this file both entries would be new and the
    // counts below would change.
    write_file(root_ + "/WTF/Config.wtf", "SET a 0\n");
  }

  void configure(std::vector<std::string> directories) { configure_installations(std::move(directories)); }

  // Builds a request that is valid in itself; tests then vary one part of it. The destination has
  // to be the configured root_, or the analysis answers UNAUTHORIZED_INSTALLATION.
  Json request(Json options = Json::object(), const std::string& id = "imp-1") {
    return Json{{"archive", archive_}, {"destination", root_}, {"options", std::move(options)}, {"operationId", id}};
  }

  // Takes the request as raw Json rather than an AnalyzeRequest, so that sequences, missing keys
  // and wrong types can be sent too.
  Reply analyze(Json req) { return call("analyze_import", Json{{"request", std::move(req)}}); }

  std::vector<std::string> log() { return logged_outcomes(); }

  // Copies the shared pointer while the lock is held and lets the lock go on return, so a
  // following command can take it. The copy keeps the plan alive after the state drops it, and
  // comparing two results compares identity, not content. Null means that no plan is held, or that
  // the lock gave no access.
  std::shared_ptr<const ImportPlan> held_plan() {
    auto held = states_->imports.prepared->lock();
    return held ? **held : nullptr;
  }

  TempDir games_;
  std::string root_;
  std::string archive_;
};

TEST_F(AnalyzeImportCommandTest, AnswersThePreviewInItsKeyOrderAndKeepsThePlan) {
  // A conflict is written only when a choice says so; this choice brings the write count from 1 to
  // 2.
  Reply reply = analyze(request(Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"},
                                                                    {"action", "replace"}}})}}));
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const std::string id = reply.value["planId"];
  // Only the prefix is fixed here, because the number depends on how many plans this process has
  // made before.
  EXPECT_THAT(id, ::testing::StartsWith("import-" + std::to_string(platform::process_id()) + "-"));

  const std::string config_hash = blake3_hex("SET a 1\n");
  const std::string current_hash = blake3_hex("SET a 0\n");
  const std::string lua_hash = blake3_hex("x = 1\n");
  // Compared as text to pin the member order as well as the values. totalBytes is 8 + 6 = 14 over
  // the two written files; backupCount is 1 because only Config.wtf has a current version to save,
  // while x.lua has null for its digest and size.
  EXPECT_EQ(reply.value["summary"].dump(),
            R"({"files":[{"source":"WTF/Config.wtf","destination":"WTF/Config.wtf","size":8,"sourceHash":")" +
                config_hash + R"(","currentHash":")" + current_hash +
                R"(","currentSize":8,"status":"conflict","action":"replace","write":true},)"
                R"({"source":"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua",)"
                R"("destination":"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua","size":6,"sourceHash":")" +
                lua_hash +
                R"(","currentHash":null,"currentSize":null,"status":"new","action":"replace","write":true}],)"
                R"("writeCount":2,"backupCount":1,"totalBytes":14,"sourceLabel":"_retail_","sourceVariant":"retail",)"
                R"("destinationVariant":"classic_era","accounts":["ACC"],"profiles":["WTF/Account/ACC/Realm/Hero"],)"
                R"("addons":[],"relocated":false,"processStatus":"not_running"})");
  std::vector<std::string> keys;
  for (const auto& [key, _] : reply.value.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("planId", "summary"));

  auto plan = held_plan();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->plan_id, id);
  EXPECT_EQ(plan->archive, archive_);
  EXPECT_EQ(plan->summary.write_count, 2u);
  auto header = read_archive_header(archive_);
  ASSERT_TRUE(header);
  // The hash is read from the archive independently here, which ties the plan to that archive's
  // manifest.
  EXPECT_EQ(plan->archive_hash, header->manifest_hash);

  std::vector<std::string> sent = events_->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), kImportFinishedSucceeded);
  // The start and the end of the first progress event are checked apart, leaving the part between
  // them open. The file counts are 0 at this stage.
  EXPECT_THAT(sent.front(), ::testing::StartsWith(R"(operation-progress {"operationId":"imp-1","stage":"import.analyzing",)"));
  EXPECT_THAT(sent.front(), ::testing::EndsWith(R"("completedFiles":0,"totalFiles":0,"cancellable":true})"));
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -"));
  EXPECT_TRUE(slot_free());

  // The next plan takes the next number and replaces the first.
  Reply again = analyze(request());
  ASSERT_TRUE(again.resolved);
  const std::string next = again.value["planId"];
  // Cuts out the text after the last dash, so "import-41-7" gives 7 and the next plan has to give
  // 8. Comparing the two keeps the test independent of plans made earlier in the process.
  EXPECT_EQ(std::stoull(next.substr(next.rfind('-') + 1)), std::stoull(id.substr(id.rfind('-') + 1)) + 1);
  EXPECT_EQ(held_plan()->plan_id, next);
}

TEST_F(AnalyzeImportCommandTest, RequestFormsAndDefaults) {
  struct Case {
    std::string name;
    Json req;
    std::uint64_t write_count;
  };
  // The counts follow from the two entries: x.lua is new and counts 1 under restore or compare,
  // Config.wtf is a conflict and adds 1 only with a replace choice, and selective with nothing
  // chosen gives 0. In the sequence form the choices are the third value, and values left off the
  // end take their defaults.
  const Case cases[] = {
      {"empty options: restore, nothing chosen", request(), 1},
      {"options as a sequence of one", request(Json::array({"selective"})), 0},
      {"options as a whole sequence",
       request(Json::array({"restore", Json::array(),
                            Json::array({Json{{"path", "WTF/Config.wtf"}, {"action", "replace"}}}), Json::array()})),
       2},
      {"mode as a unit object", request(Json{{"mode", Json{{"selective", nullptr}}}}), 0},
      {"action as a unit object",
       request(Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"}, {"action", Json{{"replace", nullptr}}}}})}}),
       2},
      {"request as a sequence", Json::array({archive_, root_, Json{{"mode", "compare"}}, "imp-1"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = analyze(c.req);
    ASSERT_TRUE(reply.resolved) << reply.value.dump();
    EXPECT_EQ(reply.value["summary"]["writeCount"], c.write_count);
  }
}

// Decoding comes before the operation is started. A request that can't be read is therefore
// answered with a plain string instead of an error object, and leaves neither events nor a log
// entry.
TEST_F(AnalyzeImportCommandTest, UnreadableRequestsStartNothing) {
  // Starts from a valid request and sets a single key, so each case built with it has one defect
  // and the reason can't come from elsewhere.
  auto with = [&](const std::string& key, Json value) {
    Json req = request();
    req[key] = std::move(value);
    return req;
  };
  // Needs a copy of its own because `with` can set a key but not take one away.
  Json without_options = request();
  without_options.erase("options");
  struct Case {
    std::string name;
    Json req;
    std::string reason;
  };
  // Two limits are easy to miss. An optional member may be absent but not null, as `selected`
  // shows. A sequence for the request needs all four values, so three are refused, while one for
  // the options may be shorter than four but not longer, so five are refused.
  const Case cases[] = {
      {"options missing", without_options, "missing field `options`"},
      {"extra key", with("extra", 1), "unknown field `extra`"},
      {"extra option", request(Json{{"mode", "restore"}, {"force", true}}), "unknown field `force`"},
      {"mode in another letter case", request(Json{{"mode", "Restore"}}), "unknown variant `Restore`"},
      {"unit object with a value", request(Json{{"mode", Json{{"restore", 1}}}}), "expected a unit variant"},
      {"extra choice key", request(Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"}, {"action", "keep"},
                                                                      {"why", "x"}}})}}),
       "unknown field `why`"},
      {"action in another letter case",
       request(Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"}, {"action", "KEEP"}}})}}),
       "unknown variant `KEEP`"},
      {"mapping without destination", request(Json{{"mappings", Json::array({Json{{"source", "WTF/Account/ACC"}}})}}),
       "missing field `destination`"},
      {"selected as null", request(Json{{"selected", nullptr}}), "invalid type: null"},
      {"request sequence too short", Json::array({archive_, root_, Json::object()}), "invalid length 3"},
      {"options sequence too long", request(Json::array({"restore", Json::array(), Json::array(), Json::array(), 1})),
       "invalid length 5"},
      {"operation id a number", with("operationId", 5), "invalid type: integer `5`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = analyze(c.req);
    ASSERT_FALSE(reply.resolved);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_THAT(reply.value.get<std::string>(),
                ::testing::StartsWith("invalid args `request` for command `analyze_import`: "));
    // Looks for the reason anywhere after the fixed prefix, which leaves the rest of the decoder's
    // wording free.
    EXPECT_THAT(reply.value.get<std::string>(), ::testing::HasSubstr(c.reason));
  }
  // Checked once after the loop, which covers all the cases together, since events and log entries
  // add up over the test.
  EXPECT_THAT(events_->sent(), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(AnalyzeImportCommandTest, FailuresAnswerTheErrorWithEventsAndLeaveNoPlan) {
  // Puts a plan in place first, so that the first failing case shows an older plan being dropped
  // and not merely that none was stored.
  ASSERT_TRUE(analyze(request()).resolved);
  ASSERT_NE(held_plan(), nullptr);
  const std::string inventory = games_ / "inventory.varnwick";
  write_file(inventory, testing::archive_of({}, ExportMode::inventory).bytes());
  // A complete installation that is left out of the configured list, so the refusal rests on the
  // configuration and not on what the directory contains.
  testing::FakeInstallation other(games_ / "other");

  struct Case {
    std::string name;
    Json req;
    std::string error;
  };
  const Case cases[] = {
      {"not configured", Json{{"archive", archive_}, {"destination", other.root()}, {"options", Json::object()},
                              {"operationId", "imp-1"}},
       R"({"code":"UNAUTHORIZED_INSTALLATION","messageKey":"errors.invalidInstallation"})"},
      {"inventory only", Json{{"archive", inventory}, {"destination", root_}, {"options", Json::object()},
                              {"operationId", "imp-1"}},
       R"({"code":"IMPORT_FAILED","messageKey":"import.inventoryOnly"})"},
      {"choice for a path not in the archive",
       request(Json{{"choices", Json::array({Json{{"path", "WTF/Other.wtf"}, {"action", "keep"}}})}}),
       R"({"code":"IMPORT_FAILED","messageKey":"import.selectionInvalid"})"},
      {"mapping of a missing account",
       request(Json{{"mappings", Json::array({Json{{"source", "WTF/Account/NOPE"}, {"destination", "WTF/Account/B"}}})}}),
       R"({"code":"IMPORT_FAILED","messageKey":"import.mappingInvalid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_->on_progress = nullptr;
    // Events of earlier cases stay in the list, so the count taken here shows that this case added
    // at least its own two.
    std::size_t before = events_->sent().size();
    Reply reply = analyze(c.req);
    ASSERT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value.dump(), c.error);
    EXPECT_EQ(held_plan(), nullptr);
    std::vector<std::string> sent = events_->sent();
    ASSERT_GE(sent.size(), before + 2);
    // The error event comes directly before the finished event, and its error is the same text as
    // the reply. The size check above makes this index valid.
    EXPECT_EQ(sent[sent.size() - 2], R"(operation-error {"operationId":"imp-1","error":)" + c.error + "}");
    EXPECT_EQ(sent.back(), kImportFinishedFailed);
    EXPECT_TRUE(slot_free());
  }
  // Five entries: the successful analysis from the start of the test, then one failure for each
  // case in the order of the table.
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import_plan failed UNAUTHORIZED_INSTALLATION",
                                 "import_plan failed IMPORT_FAILED", "import_plan failed IMPORT_FAILED",
                                 "import_plan failed IMPORT_FAILED"));
}

TEST_F(AnalyzeImportCommandTest, CancelledAnalysisSendsNoErrorEventAndLeavesNoPlan) {
  ASSERT_TRUE(analyze(request()).resolved);
  // Sends the cancellation from within the progress callback, so it arrives while the analysis is
  // still running. The hook is set only after the first analysis, which must finish and leave a
  // plan to be dropped. Cancelling goes through cancel_scan with the operation's id.
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "imp-1"}}); };
  Reply reply = analyze(request());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"export.cancelled"})");
  EXPECT_EQ(events_->sent().back(), kImportFinishedCancelled);
  // A cancelled operation reports itself by its finished status alone; the reply still carries the
  // CANCELLED error.
  for (const std::string& event : events_->sent()) EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("operation-error")));
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import_plan cancelled CANCELLED"));
}

// A refusal at the slot differs from a failed analysis: the operation never started, so it sends
// no events, logs nothing and leaves the earlier plan where it was.
TEST_F(AnalyzeImportCommandTest, RefusedAtTheSlotSendsNothingAndKeepsThePlan) {
  ASSERT_TRUE(analyze(request()).resolved);
  auto plan = held_plan();
  std::size_t before = events_->sent().size();
  // An empty id and, below, one of 81 characters are both refused as INVALID_OPERATION while the
  // slot is still free.
  EXPECT_EQ(analyze(request(Json::object(), "")).value.dump(),
            R"({"code":"INVALID_OPERATION","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(analyze(request(Json::object(), std::string(81, 'x'))).value["code"], "INVALID_OPERATION");
  **states_->inventory.slot.lock() = ActiveOperation{"scan-9", CancelFlag{}};
  // The slot now holds "scan-9", so a well-formed request is turned away. Scans and imports share
  // this one slot.
  EXPECT_EQ(analyze(request()).value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(events_->sent().size(), before);
  // Compares the pointers, so a new plan with equal content would not pass.
  EXPECT_EQ(held_plan(), plan);
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -"));
}

TEST_F(AnalyzeImportCommandTest, FailedWorkerTaskIsImportIo) {
  testing::ScopedFaults faults;
  // Set after the fixture's constructor has built its files, so the fault hits the analysis
  // itself. It unwinds out of the call instead of giving an error code, and the command has to
  // turn that into an ordinary IMPORT_IO answer, finish the operation and free the slot.
  faults->unwind_at(platform::Op::lstat, 1);
  Reply reply = analyze(request());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"IMPORT_IO","messageKey":"import.io"})");
  EXPECT_EQ(events_->sent().back(), kImportFinishedFailed);
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_TRUE(slot_free());
}

// --- run_import ------------------------------------------------------------------------------

const std::string kRunFinishedSucceeded = R"(operation-finished {"operationId":"run-1","status":"succeeded"})";
// Runs use an id other than the analysis's "imp-1", which keeps their events apart in the shared
// list.
const std::string kRunFinishedFailed = R"(operation-finished {"operationId":"run-1","status":"failed"})";

// Adds the second half of the sequence: prepare() analyses and hands over the plan id, run() uses
// it up. A further run in the same test needs another prepare().
class RunImportCommandTest : public AnalyzeImportCommandTest {
 protected:
  // Analyses with Config.wtf replaced and answers the plan id.
  std::string prepare(Json options = Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"},
                                                                          {"action", "replace"}}})}}) {
    // The check is an EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value. On failure the empty id is returned.
    Reply reply = analyze(request(std::move(options)));
    EXPECT_TRUE(reply.resolved) << reply.value.dump();
    return reply.resolved ? reply.value["planId"].get<std::string>() : "";
  }

  // Confirms by default; a test has to pass false to see the refusal.
  Reply run(const std::string& plan_id, bool confirmed = true, const std::string& id = "run-1") {
    return call("run_import",
                Json{{"request", Json{{"planId", plan_id}, {"operationId", id}, {"confirmed", confirmed}}}});
  }

  std::string operations() const { return data_dir_ / "import-operations"; }
  // Lists the operations that left a folder behind. The directory may not exist yet when a run was
  // refused early, which counts as no operations, and the lock file is skipped because it belongs
  // to the area and not to one operation.
  std::vector<std::string> operation_folders() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(operations())) return out;
    for (const std::string& name : testing::names_in(operations())) {
      if (name != "operation.lock") out.push_back(name);
    }
    return out;
  }
};

TEST_F(RunImportCommandTest, ImportsThePlanAndAnswersTheApplyResult) {
  const std::string plan_id = prepare();
  // Taken between analysis and run, so the comparison below shows the changes made by the run
  // alone.
  testing::Tree before = testing::read_tree(root_);
  std::size_t analysis_events = events_->sent().size();
  Reply reply = run(plan_id);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();

  std::vector<std::string> folders = operation_folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = operations() + "/" + folders[0];
  // The answer's operationId is the name of the transaction's folder, not the request's "run-1",
  // and backup is the full path of that same folder.
  EXPECT_EQ(reply.value.dump(), R"({"written":2,"backup":")" + folder + R"(","operationId":")" + folders[0] +
                                    R"(","stagingRetained":false})");
  EXPECT_EQ(testing::read_file(root_ + "/WTF/Config.wtf"), "SET a 1\n");
  EXPECT_EQ(testing::read_file(root_ + "/WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua"), "x = 1\n");
  // Nothing else of the installation changed.
  testing::Tree after = testing::read_tree(root_);
  // Goes through the earlier paths, so a file that vanished makes at() throw and fails the test.
  // The newly written x.lua is not among them and is checked by its content above.
  for (const auto& [path, entry] : before) {
    if (path != "WTF/Config.wtf") {
      EXPECT_EQ(after.at(path), entry) << path;
    }
  }
  auto journal = load_journal(folder);
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  EXPECT_EQ(journal->status, journal_status::complete);
  ASSERT_EQ(journal->records.size(), 2u);
  // Records follow the plan's order: record 0 replaced a file and keeps its old digest, record 1
  // created one and has none. The backup copy is numbered by record, so copy 0 holds the old
  // Config.wtf.
  EXPECT_EQ(journal->records[0].before, blake3_hex("SET a 0\n"));
  EXPECT_EQ(journal->records[1].before, std::nullopt);
  EXPECT_EQ(testing::read_file(folder + "/" + backup_copy_name(0)), "SET a 0\n");

  std::vector<std::string> sent = events_->sent();
  // Drops the events of the analysis, leaving those of the run.
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(analysis_events));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), kRunFinishedSucceeded);
  // Stops before the last event, which is the finished one. The progress events of a run keep both
  // byte counts at 0.
  for (std::size_t n = 0; n + 1 < sent.size(); ++n) {
    EXPECT_THAT(sent[n], ::testing::StartsWith(R"(operation-progress {"operationId":"run-1",)"));
    EXPECT_THAT(sent[n], ::testing::HasSubstr(R"("completedBytes":0,"totalBytes":0,)"));
  }
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import succeeded -"));
}

TEST_F(RunImportCommandTest, TheRequestMayBeASequence) {
  const std::string plan_id = prepare();
  Reply reply = call("run_import", Json{{"request", Json::array({plan_id, "run-1", true})}});
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["written"], 2);
  // The plan is already used up here, which doesn't matter because decoding fails before a plan is
  // looked for. The second request shows that `confirmed` must be given, although the struct's own
  // default is false.
  for (Json bad : {Json::array({plan_id, "run-1"}), Json{{"planId", plan_id}, {"operationId", "run-1"}},
                   Json{{"planId", plan_id}, {"operationId", "run-1"}, {"confirmed", "yes"}},
                   Json{{"planId", plan_id}, {"operationId", "run-1"}, {"confirmed", true}, {"force", true}}}) {
    Reply refused = call("run_import", Json{{"request", bad}});
    ASSERT_FALSE(refused.resolved);
    ASSERT_TRUE(refused.value.is_string()) << refused.value.dump();
    EXPECT_THAT(refused.value.get<std::string>(),
                ::testing::StartsWith("invalid args `request` for command `run_import`: "));
  }
}

// The held plan is taken out before its id is compared. Naming another plan therefore costs the
// held one, and the second run fails although its id was right.
TEST_F(RunImportCommandTest, APlanIsUsedOnceAlsoByARunThatNamesAnotherPlan) {
  const std::string plan_id = prepare();
  EXPECT_EQ(run("import-0-999").value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");
  EXPECT_EQ(run(plan_id).value.dump(), R"({"code":"INVALID_PLAN","messageKey":"export.invalidPlan"})");
  EXPECT_EQ(testing::read_file(root_ + "/WTF/Config.wtf"), "SET a 0\n");
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import failed INVALID_PLAN", "import failed INVALID_PLAN"));
}

TEST_F(RunImportCommandTest, RefusalsLeaveTheInstallationAndTheOperationAreaAlone) {
  // `prepare` runs between the analysis and the run, the interval in which the state the plan
  // rests on can change.
  struct Case {
    std::string name;
    Json options;                    // of the analysis
    std::function<void()> prepare;   // after the analysis
    bool confirmed;
    std::string error;
  };
  // Configuring the parent of the data directory as an installation places the data directory
  // inside it, which the run has to refuse.
  const std::string data_parent = std::filesystem::path(data_dir_.path()).parent_path().string();
  const Json replace_config = Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"}, {"action", "replace"}}})}};
  // The plan is valid in each case and the run's own checks have to find the problem. Changed
  // files are named in `context`, a changed archive is not. An empty selective analysis still
  // gives a plan, and it is the run that refuses it as import.nothingSelected.
  const Case cases[] = {
      {"not confirmed", replace_config, [] {}, false, R"({"code":"IMPORT_FAILED","messageKey":"import.confirmRequired"})"},
      {"nothing to write", Json{{"mode", "selective"}}, [] {}, true,
       R"({"code":"IMPORT_FAILED","messageKey":"import.nothingSelected"})"},
      {"installation no longer configured", replace_config, [this] { configure({}); }, true,
       R"({"code":"UNAUTHORIZED_INSTALLATION","messageKey":"errors.invalidInstallation"})"},
      {"data directory inside a configured installation", replace_config,
       [this, data_parent] { configure({root_, data_parent}); }, true,
       R"({"code":"IMPORT_DATA","messageKey":"import.dataInsideGame"})"},
      {"game client running", replace_config, [this] { probe_->set_default_installation(ProcessStatus::running); },
       true, R"({"code":"IMPORT_FAILED","messageKey":"import.running"})"},
      {"game client undeterminable", replace_config,
       [this] { probe_->set_default_installation(ProcessStatus::unknown); }, true,
       R"({"code":"IMPORT_FAILED","messageKey":"import.processUnknown"})"},
      {"a destination file edited since", replace_config,
       [this] { write_file(root_ + "/WTF/Config.wtf", "SET a 2\n"); }, true,
       R"({"code":"IMPORT_FAILED","messageKey":"import.changed","context":"WTF/Config.wtf"})"},
      {"a new file appeared since", replace_config,
       [this] { write_file(root_ + "/WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua", "y"); }, true,
       R"({"code":"IMPORT_FAILED","messageKey":"import.changed","context":"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua"})"},
      {"archive replaced by another", replace_config,
       [this] {
         // A well-formed archive with the same paths and sizes, as "SET a 9\n" also has 8 bytes.
         // Only its hashes differ from the plan's, so the answer is import.changed.
         write_file(archive_, testing::archive_of({{"WTF/Config.wtf", "SET a 9\n"},
                                                   {"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua", "x = 1\n"}})
                                  .bytes());
       },
       true, R"({"code":"IMPORT_FAILED","messageKey":"import.changed"})"},
      {"archive cut short since", replace_config,
       [this] {
         // The planned archive without its last byte. This is reported as an invalid archive
         // rather than a changed one.
         const std::string bytes = testing::read_file(archive_);
         write_file(archive_, bytes.substr(0, bytes.size() - 1));
       },
       true, R"({"code":"INVALID_ARCHIVE","messageKey":"export.invalidArchive"})"},
      {"archive replaced by a damaged one", replace_config,
       [this] {
         // Both different from the plan and one byte short; the damage is reported in preference
         // to the change.
         std::string bytes = testing::archive_of({{"WTF/Config.wtf", "SET a 9\n"}}).bytes();
         write_file(archive_, bytes.substr(0, bytes.size() - 1));
       },
       true, R"({"code":"INVALID_ARCHIVE","messageKey":"export.invalidArchive"})"},
      {"archive gone", replace_config, [this] { std::filesystem::remove(archive_); }, true,
       R"({"code":"IMPORT_FAILED","messageKey":"import.io","context":"OS 2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case's `prepare` may have altered: the configuration, the process
    // status, both destination files and the archive. This has to come before the analysis, or the
    // new plan would be made from the altered state.
    configure({root_});
    probe_->set_default_installation(ProcessStatus::not_running);
    write_file(root_ + "/WTF/Config.wtf", "SET a 0\n");
    std::filesystem::remove(root_ + "/WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua");
    write_file(archive_, testing::archive_of({{"WTF/Config.wtf", "SET a 1\n"},
                                              {"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua", "x = 1\n"}})
                             .bytes());
    const std::string plan_id = prepare(c.options);
    c.prepare();
    // Taken after the case's own change, since several cases edit the installation themselves;
    // only changes made by the run should count.
    testing::Tree before = testing::read_tree(root_);
    Reply reply = run(plan_id, c.confirmed);
    ASSERT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value.dump(), c.error);
    EXPECT_EQ(testing::read_tree(root_), before);
    // The operation area is shared by the cases, so an empty list also shows that none of the
    // earlier refusals left a folder.
    EXPECT_THAT(operation_folders(), IsEmpty());
    EXPECT_EQ(held_plan(), nullptr);
    std::vector<std::string> sent = events_->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], R"(operation-error {"operationId":"run-1","error":)" + c.error + "}");
    EXPECT_EQ(sent.back(), kRunFinishedFailed);
    EXPECT_TRUE(slot_free());
  }
}

// Enough files for the command's checks and the transaction to share their work among threads.
TEST_F(RunImportCommandTest, ManyFilesAreImportedWholeAndTheFirstChangedTargetIsNamed) {
  // With the 150 files added below the archive holds 151 entries, Config.wtf first.
  std::vector<testing::ArchiveFile> files{{"WTF/Config.wtf", "SET a 1\n"}};
  // Adding 100 gives each number three digits, File100 to File249, so the order by name and the
  // order by number agree.
  auto path_of = [](int i) { return "Interface/AddOns/Many/File" + std::to_string(100 + i) + ".lua"; };
  for (int i = 0; i < 150; ++i) {
    // Both text and length depend on i, so content written to the wrong file would be noticed.
    files.push_back({path_of(i), "Value = " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i), 'v')});
  }
  write_file(archive_, testing::archive_of(files).bytes());

  // Two of the new files appeared since the analysis: the first in the plan's order is named.
  const std::string refused = prepare();
  // The later file is created first. The answer must still name File130 and not File220, so it
  // follows the plan's order, not the order of creation or of the threads' results.
  write_file(root_ + "/" + path_of(120), "y");
  write_file(root_ + "/" + path_of(30), "x");
  Reply changed = run(refused);
  ASSERT_FALSE(changed.resolved);
  EXPECT_EQ(changed.value.dump(),
            R"({"code":"IMPORT_FAILED","messageKey":"import.changed","context":")" + path_of(30) + R"("})");
  EXPECT_THAT(operation_folders(), IsEmpty());

  // Both have to be gone before the next analysis. Otherwise they would be conflicts without a
  // choice, would not be written, and the count would be 149 instead of 151.
  std::filesystem::remove(root_ + "/" + path_of(120));
  std::filesystem::remove(root_ + "/" + path_of(30));
  // Analyses again because the refused run used up its plan.
  Reply reply = run(prepare(), true, "run-2");
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(reply.value["written"], files.size());
  for (const testing::ArchiveFile& file : files) {
    EXPECT_EQ(testing::read_file(root_ + "/" + file.path), file.content) << file.path;
  }
  // One folder for two runs: the refused one made none.
  ASSERT_EQ(operation_folders().size(), 1u);
  auto journal = load_journal(operations() + "/" + operation_folders()[0]);
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  EXPECT_EQ(journal->status, journal_status::complete);
}

TEST_F(RunImportCommandTest, APendingTransactionOrAHeldAreaBlocksTheImport) {
  const std::string plan_id = prepare();
  auto area = ensure_operations_dir(data_dir_.path());
  ASSERT_TRUE(area);
  {
    // The lock is held only within this block and is released before the pending operation is set
    // up, so the next refusal has a different cause.
    testing::LockHolder other(*area + "/operation.lock");
    EXPECT_EQ(run(plan_id).value.dump(), R"({"code":"IMPORT_FAILED","messageKey":"import.busy"})");
  }
  auto folder = create_operation_folder(*area, "1700000000000-1-0");
  ASSERT_TRUE(folder);
  // Builds by hand the journal of a transaction that stopped while committing. A run that finds it
  // must not start another transaction before that one is dealt with.
  Journal pending;
  pending.id = "1700000000000-1-0";
  pending.created_ms = 1'700'000'000'000;
  pending.root = root_;
  pending.archive_hash = std::string(64, 'a');
  pending.status = std::string(journal_status::committing);
  ASSERT_TRUE(write_journal(*folder, pending));
  // The busy run already took its plan, so a new one is prepared; the analysis itself is not
  // blocked by the pending transaction.
  EXPECT_EQ(run(prepare()).value.dump(), R"({"code":"IMPORT_FAILED","messageKey":"import.pendingRecovery"})");
  EXPECT_EQ(testing::read_file(root_ + "/WTF/Config.wtf"), "SET a 0\n");
  // The pending folder is kept for recovery and no second one appears beside it.
  EXPECT_THAT(operation_folders(), ElementsAre("1700000000000-1-0"));
}

TEST_F(RunImportCommandTest, ASecondOperationIsRefusedAtTheSlotAndTheHeldPlanStays) {
  const std::string plan_id = prepare();
  // Kept to compare identity: the slot is claimed before the plan is taken out, so a run refused
  // there doesn't use the plan up.
  auto plan = held_plan();
  **states_->inventory.slot.lock() = ActiveOperation{"scan-9", CancelFlag{}};
  EXPECT_EQ(run(plan_id).value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(held_plan(), plan);
}

TEST(WriteArchiveEntryTest, AFileWhoseSourceTheManifestLacksIsAChange) {
  // No manifest entries are set and both descriptors are -1, so the expected error has to come
  // from the lookup of the source path, not from reading or writing.
  ArchiveEntrySource source;
  ImportFile file;
  file.source = "WTF/Config.wtf";
  source.files = {file};
  auto written = write_archive_entry(source, 0, -1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError("IMPORT_FAILED", "import.changed"));
}

TEST(JournalRecordsFromPlanTest, WrittenFilesBecomeRecordsInOrder) {
  ImportSummary summary;
  // Sets current_size only together with current_hash, as a file is either there with both or
  // absent with neither. The sizes 5 and 7 differ so that swapping them in a record would show.
  auto file = [](std::string source, std::string destination, bool write, std::optional<std::string> current) {
    ImportFile f;
    f.source = std::move(source);
    f.destination = std::move(destination);
    f.size = 5;
    f.source_hash = std::string(64, 'b');
    f.current_hash = current;
    if (current) f.current_size = 7;
    f.write = write;
    return f;
  };
  // The file left out stands in the middle, so positions shift: the third file of the summary
  // becomes the second of the selection and record 1.
  summary.files = {file("WTF/a", "WTF/A", true, std::string(64, 'c')), file("WTF/b", "WTF/B", false, std::nullopt),
                   file("WTF/c", "WTF/C", true, std::nullopt)};
  std::vector<ImportFile> written = select_written_files(summary);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].source, "WTF/c");
  // The records carry the destination "WTF/A", not the source "WTF/a", then the digest found and
  // the archive's digest, then the archive's size 5 and the size found, 7. For the new file the
  // found digest and size are both absent.
  EXPECT_EQ(journal_records_from_plan(written),
            (std::vector<Record>{Record{"WTF/A", std::string(64, 'c'), std::string(64, 'b'), 5, 7},
                                 Record{"WTF/C", std::nullopt, std::string(64, 'b'), 5, std::nullopt}}));
}

}  // namespace
}  // namespace varnwick::app
