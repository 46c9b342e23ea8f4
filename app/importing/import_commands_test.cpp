// analyze_import through the dispatcher, as the front end calls it.
#include "app/importing/import_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib/command_test_support.h"
#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"
#include "engine/core/preferences.h"
#include "engine/core/technical_log.h"
#include "tests/support/archive_builder.h"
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

const std::string kFinishedSucceeded = R"(operation-finished {"operationId":"imp-1","status":"succeeded"})";
const std::string kFinishedFailed = R"(operation-finished {"operationId":"imp-1","status":"failed"})";
const std::string kFinishedCancelled = R"(operation-finished {"operationId":"imp-1","status":"cancelled"})";

class AnalyzeImportCommandTest : public testing::CommandTest {
 protected:
  AnalyzeImportCommandTest() {
    root_ = testing::FakeInstallation(games_ / "_classic_era_").root();
    write_file(data_dir_ / kLogLevelFileName, R"("standard")");
    configure({root_});
    archive_ = games_ / "in.varnwick";
    write_file(archive_, testing::archive_of({{"WTF/Config.wtf", "SET a 1\n"},
                                              {"WTF/Account/ACC/Realm/Hero/SavedVariables/x.lua", "x = 1\n"}})
                             .bytes());
    write_file(root_ + "/WTF/Config.wtf", "SET a 0\n");
  }

  void configure(std::vector<std::string> directories) {
    Preferences preferences;
    preferences.wow_directories = std::move(directories);
    ASSERT_TRUE(write_preferences_file(data_dir_.path(), preferences));
  }

  Json request(Json options = Json::object(), const std::string& id = "imp-1") {
    return Json{{"archive", archive_}, {"destination", root_}, {"options", std::move(options)}, {"operationId", id}};
  }

  Reply analyze(Json req) { return call("analyze_import", Json{{"request", std::move(req)}}); }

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

  std::shared_ptr<const ImportPlan> held_plan() {
    auto held = states_->imports.prepared->lock();
    return held ? **held : nullptr;
  }

  bool slot_free() {
    auto slot = states_->inventory.slot.lock();
    return slot && !(*slot)->has_value();
  }

  TempDir games_;
  std::string root_;
  std::string archive_;
};

TEST_F(AnalyzeImportCommandTest, AnswersThePreviewInItsKeyOrderAndKeepsThePlan) {
  Reply reply = analyze(request(Json{{"choices", Json::array({Json{{"path", "WTF/Config.wtf"},
                                                                    {"action", "replace"}}})}}));
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const std::string id = reply.value["planId"];
  EXPECT_THAT(id, ::testing::StartsWith("import-" + std::to_string(platform::process_id()) + "-"));

  const std::string config_hash = blake3_hex("SET a 1\n");
  const std::string current_hash = blake3_hex("SET a 0\n");
  const std::string lua_hash = blake3_hex("x = 1\n");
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
  EXPECT_EQ(plan->archive_hash, header->manifest_hash);

  std::vector<std::string> sent = events_->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), kFinishedSucceeded);
  EXPECT_THAT(sent.front(), ::testing::StartsWith(R"(operation-progress {"operationId":"imp-1","stage":"import.analyzing",)"));
  EXPECT_THAT(sent.front(), ::testing::EndsWith(R"("completedFiles":0,"totalFiles":0,"cancellable":true})"));
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -"));
  EXPECT_TRUE(slot_free());

  // The next plan takes the next number and replaces the first.
  Reply again = analyze(request());
  ASSERT_TRUE(again.resolved);
  const std::string next = again.value["planId"];
  EXPECT_EQ(std::stoull(next.substr(next.rfind('-') + 1)), std::stoull(id.substr(id.rfind('-') + 1)) + 1);
  EXPECT_EQ(held_plan()->plan_id, next);
}

TEST_F(AnalyzeImportCommandTest, RequestFormsAndDefaults) {
  struct Case {
    std::string name;
    Json req;
    std::uint64_t write_count;
  };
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

TEST_F(AnalyzeImportCommandTest, UnreadableRequestsStartNothing) {
  auto with = [&](const std::string& key, Json value) {
    Json req = request();
    req[key] = std::move(value);
    return req;
  };
  Json without_options = request();
  without_options.erase("options");
  struct Case {
    std::string name;
    Json req;
    std::string reason;
  };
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
    EXPECT_THAT(reply.value.get<std::string>(), ::testing::HasSubstr(c.reason));
  }
  EXPECT_THAT(events_->sent(), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(AnalyzeImportCommandTest, FailuresAnswerTheErrorWithEventsAndLeaveNoPlan) {
  ASSERT_TRUE(analyze(request()).resolved);
  ASSERT_NE(held_plan(), nullptr);
  const std::string inventory = games_ / "inventory.varnwick";
  write_file(inventory, testing::archive_of({}, ExportMode::inventory).bytes());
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
    std::size_t before = events_->sent().size();
    Reply reply = analyze(c.req);
    ASSERT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value.dump(), c.error);
    EXPECT_EQ(held_plan(), nullptr);
    std::vector<std::string> sent = events_->sent();
    ASSERT_GE(sent.size(), before + 2);
    EXPECT_EQ(sent[sent.size() - 2], R"(operation-error {"operationId":"imp-1","error":)" + c.error + "}");
    EXPECT_EQ(sent.back(), kFinishedFailed);
    EXPECT_TRUE(slot_free());
  }
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import_plan failed UNAUTHORIZED_INSTALLATION",
                                 "import_plan failed IMPORT_FAILED", "import_plan failed IMPORT_FAILED",
                                 "import_plan failed IMPORT_FAILED"));
}

TEST_F(AnalyzeImportCommandTest, CancelledAnalysisSendsNoErrorEventAndLeavesNoPlan) {
  ASSERT_TRUE(analyze(request()).resolved);
  events_->on_progress = [this] { send("cancel_scan", Json{{"operationId", "imp-1"}}); };
  Reply reply = analyze(request());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"CANCELLED","messageKey":"export.cancelled"})");
  EXPECT_EQ(events_->sent().back(), kFinishedCancelled);
  for (const std::string& event : events_->sent()) EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("operation-error")));
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -", "import_plan cancelled CANCELLED"));
}

TEST_F(AnalyzeImportCommandTest, RefusedAtTheSlotSendsNothingAndKeepsThePlan) {
  ASSERT_TRUE(analyze(request()).resolved);
  auto plan = held_plan();
  std::size_t before = events_->sent().size();
  EXPECT_EQ(analyze(request(Json::object(), "")).value.dump(),
            R"({"code":"INVALID_OPERATION","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(analyze(request(Json::object(), std::string(81, 'x'))).value["code"], "INVALID_OPERATION");
  **states_->inventory.slot.lock() = ActiveOperation{"scan-9", CancelFlag{}};
  EXPECT_EQ(analyze(request()).value.dump(), R"({"code":"OPERATION_BUSY","messageKey":"errors.scanBusy"})");
  EXPECT_EQ(events_->sent().size(), before);
  EXPECT_EQ(held_plan(), plan);
  EXPECT_THAT(log(), ElementsAre("import_plan succeeded -"));
}

TEST_F(AnalyzeImportCommandTest, FailedWorkerTaskIsImportIo) {
  testing::ScopedFaults faults;
  faults->unwind_at(platform::Op::lstat, 1);
  Reply reply = analyze(request());
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"code":"IMPORT_IO","messageKey":"import.io"})");
  EXPECT_EQ(events_->sent().back(), kFinishedFailed);
  EXPECT_EQ(held_plan(), nullptr);
  EXPECT_TRUE(slot_free());
}

}  // namespace
}  // namespace varnwick::app
