/*
 * Sends the load, save and change-directory preference commands through a dispatcher with a worker
 * pool, and checks both the JSON answer and what is left on disk. The fixture owns a temporary
 * directory whose data subfolder is given to the managed states; call() sends one command and
 * blocks until its reply channel fulfils a promise. A typical test prepares files, sends a
 * command, then compares the answer, the files, the directory in force or whether the operation
 * slot can be claimed. The last test works without the fixture: it kills a save at its disk
 * changes and inspects the files that survive.
 */
#include "app/preferences/preference_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/lib/operation_frame.h"
#include "engine/core/preferences_lock.h"
#include "tests/support/command_test_support.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::error_reply;
using testing::make_dirs;
using testing::read_file;
using testing::ScopedFaults;
using testing::TempDir;
using testing::write_file;

struct Answer {
  bool ok = false;
  Json value;
};

// Turns the reply callback into a future the test can wait on. The promise belongs to the caller
// and must outlive this object. It can be set only once, so a second resolve or reject would throw
// std::future_error.
class PromiseReply : public ReplyChannel {
 public:
  explicit PromiseReply(std::promise<Answer>& promise) : promise_(&promise) {}
  void resolve(Json value) override { promise_->set_value({true, std::move(value)}); }
  void reject(Json value) override { promise_->set_value({false, std::move(value)}); }

 private:
  std::promise<Answer>* promise_;
};

// Records event names in order of arrival and drops the payloads. The mutex is there because a
// pool worker may emit while the test thread reads.
class EventNames : public EventSink {
 public:
  void emit(std::string_view event, const Json&) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
  }
  // Hands out a copy made under the lock, so the caller can inspect it while further events
  // arrive.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// The two "/ignored" values differ from those in kStored, so a save that took the list or the
// selection from the request would fail the comparisons.
const Json kRequest = {{"language", "de"}, {"theme", "light"}, {"onboardingCompleted", true},
                       {"wowDirectories", Json::array({"/ignored"})}, {"selectedInstallation", "/ignored"}};
// Tests compare the file with this text byte for byte, so its spelling and key order matter, not
// just its values.
const std::string kStored = R"({"language":"en","theme":"dark","onboardingCompleted":false,)"
                            R"("wowDirectories":["/games/a","/games/b"],"selectedInstallation":"/games/b"})";


class PreferenceCommandsTest : public ::testing::Test {
 public:
  PreferenceCommandsTest()
      : states_(std::make_shared<ManagedStates>(tmp_ / "data")),
        events_(std::make_shared<EventNames>()),
        dispatcher_(states_, events_, std::make_shared<WorkerPool>(4)) {}

  // Blocks until the command replies. The promise stays alive in this frame, so a command that
  // never answered would hang the test rather than report a broken promise.
  Answer call(const std::string& name, Json args) {
    std::promise<Answer> promise;
    auto answered = promise.get_future();
    CommandCall command{name, std::move(args), std::make_unique<PromiseReply>(promise)};
    // An ASSERT would need a function returning void, so a failed dispatch is only recorded here
    // and the wait below still runs.
    EXPECT_TRUE(dispatcher_.dispatch_command(command));
    return answered.get();
  }

  // Copies the directory in force while the temporary lock result is alive; the caller gets a
  // plain string and holds no lock.
  std::string data_directory() { return **states_->storage.data_directory->lock(); }

  // A transaction of the data directory interrupted while committing.
  void add_interrupted_import(const std::string& data) {
    // Used both as the folder name and as the journal's own id, so the two agree.
    const std::string id = "1700000000000-7-0";
    Json journal = {{"version", 1}, {"id", id}, {"createdMs", 1}, {"root", "/games/a"},
                    {"archiveHash", std::string(64, 'a')}, {"status", "committing"},
                    {"records", Json::array()}, {"directories", Json::array()}};
    write_file(data + "/import-operations/" + id + "/journal.json", journal.dump());
  }

  // Declared first because the constructor builds states_ from its path and members are
  // initialised in declaration order. It is also destroyed last, after the dispatcher and the
  // states that use the folder.
  TempDir tmp_;
  std::shared_ptr<ManagedStates> states_;
  std::shared_ptr<EventNames> events_;
  Dispatcher dispatcher_;
};

TEST_F(PreferenceCommandsTest, LoadInNewDirectoryAnswersDefaultsAndCreatesIt) {
  Answer answer = call("load_preferences", Json::object());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Comparing dumped text pins the key order and the explicit nulls as well as the values.
  EXPECT_EQ(answer.value.dump(),
            R"({"preferences":{"language":"en","theme":"dark","onboardingCompleted":false,)"
            R"("wowDirectories":[],"selectedInstallation":null},"dataDirectory":")" +
                tmp_ / "data" + R"(","writable":true,"warningKey":null})");
  EXPECT_TRUE(fs::is_directory(tmp_ / "data"));
  // Defaults are answered without being stored: loading creates the folder but no file in it.
  EXPECT_FALSE(fs::exists(tmp_ / "data/preferences.json"));
}

TEST_F(PreferenceCommandsTest, LoadShowsTheWarningOfACorruptFile) {
  // This is well-formed JSON, so the warning comes from its content and not from a parse error.
  // The load still succeeds and answers the default language.
  write_file(tmp_ / "data/preferences.json", R"({"language":"EN"})");
  Answer answer = call("load_preferences", Json::object());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["warningKey"], "errors.corruptPreferences");
  EXPECT_EQ(answer.value["preferences"]["language"], "en");
}

TEST_F(PreferenceCommandsTest, SaveKeepsTheStoredInstallationList) {
  write_file(tmp_ / "data/preferences.json", kStored);
  // An unknown argument beside "preferences" is tolerated, whereas an unknown key inside it is
  // refused, as BadPreferencesArgumentIsRefusedBeforeAnything shows.
  Answer answer = call("save_preferences", {{"preferences", kRequest}, {"unrelated", 1}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& saved = answer.value["preferences"];
  EXPECT_EQ(saved["language"], "de");
  EXPECT_EQ(saved["theme"], "light");
  EXPECT_EQ(saved["onboardingCompleted"], true);
  EXPECT_EQ(saved["wowDirectories"], Json::array({"/games/a", "/games/b"}));
  EXPECT_EQ(saved["selectedInstallation"], "/games/b");
  EXPECT_EQ(answer.value["warningKey"], nullptr);
  EXPECT_EQ(Json::parse(read_file(tmp_ / "data/preferences.json"))["language"], "de");
}

TEST_F(PreferenceCommandsTest, SaveOverCorruptFileKeepsItAsBackupAndDropsTheList) {
  // The closing brace is missing, so the text cannot be parsed and the "/games/a" in it is not
  // carried over.
  write_file(tmp_ / "data/preferences.json", "{\"wowDirectories\":[\"/games/a\"]");
  Answer answer = call("save_preferences", {{"preferences", kRequest}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["preferences"]["wowDirectories"], Json::array());
  // No warning remains, because the corrupt file has been replaced by the one just saved.
  EXPECT_EQ(answer.value["warningKey"], nullptr);
  // Exactly one backup is expected, holding the unparsable text unchanged.
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(tmp_ / "data")) {
    if (entry.path().extension() == ".bak") {
      ++backups;
      EXPECT_EQ(read_file(entry.path()), "{\"wowDirectories\":[\"/games/a\"]");
    }
  }
  EXPECT_EQ(backups, 1);
}

TEST_F(PreferenceCommandsTest, BadPreferencesArgumentIsRefusedBeforeAnything) {
  // Three ways to be invalid: a key too many, a key too few, and a language code in the wrong
  // letter case.
  Json extra = kRequest;
  extra["fontSize"] = 12;
  Json no_theme = kRequest;
  no_theme.erase("theme");
  Json upper = kRequest;
  upper["language"] = "DE";
  for (const std::string command : {"save_preferences", "change_data_directory"}) {
    for (const Json& preferences : {extra, no_theme, upper}) {
      SCOPED_TRACE(command + " " + preferences.dump());
      Answer answer = call(command, {{"preferences", preferences}, {"directory", tmp_ / "other"}});
      ASSERT_FALSE(answer.ok);
      ASSERT_TRUE(answer.value.is_string());
      // Only the prefix is fixed; the reason after the colon may be worded freely.
      EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `preferences` for command `" +
                                                              command + "`: "))
          << answer.value;
    }
    Answer missing = call(command, Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.is_string());
  }
  // The fixture does not create the data folder and a load would, so its absence shows that the
  // refusal came before the storage was touched.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
  EXPECT_FALSE(fs::exists(tmp_ / "other"));
}

TEST_F(PreferenceCommandsTest, FailedSaveLeavesTheOldFile) {
  write_file(tmp_ / "data/preferences.json", kStored);
  Answer answer;
  {
    // The scope ends the fault injection before the file is read back below; the answer is
    // declared outside so that it survives.
    ScopedFaults faults;
    // The first rename fails as if the disk were full, at the step that would put the new file in
    // place.
    faults->fail_nth(platform::Op::rename_at, 1, ENOSPC);
    answer = call("save_preferences", {{"preferences", kRequest}});
  }
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, error_reply("STORAGE_UNAVAILABLE", "errors.storage"));
  EXPECT_EQ(read_file(tmp_ / "data/preferences.json"), kStored);
}

// Another program writes its own preferences.json into the new folder after the check: the
// change keeps that file, answers DIRECTORY_IN_USE and stays with the current folder.
TEST_F(PreferenceCommandsTest, ChangeNeverReplacesAFileWrittenThereAfterTheCheck) {
  write_file(tmp_ / "data/preferences.json", kStored);
  const std::string next = tmp_ / "elsewhere";
  Answer answer;
  {
    ScopedFaults faults;
    // The hook runs just before the first no-replace rename aimed at preferences.json, the last
    // moment at which a rival file can appear. An ordinary rename would overwrite it.
    faults->before(testing::Aim::call(platform::Op::rename_no_replace_at, "preferences.json"), 1,
                   [&] { write_file(next + "/preferences.json", "theirs"); });
    answer = call("change_data_directory", {{"directory", next}, {"preferences", kRequest}});
  }
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, error_reply("DIRECTORY_IN_USE", "errors.directoryInUse"));
  EXPECT_EQ(read_file(next + "/preferences.json"), "theirs");
  // The lock file may stay behind, but no temporary of the failed change does.
  EXPECT_EQ(testing::names_in(next), (std::vector<std::string>{"preferences.json", "preferences.lock"}));
  EXPECT_EQ(data_directory(), tmp_ / "data");
}

TEST_F(PreferenceCommandsTest, ChangeToEmptyFolderSwitchesForTheRestOfTheRun) {
  write_file(tmp_ / "data/preferences.json", kStored);
  // Neither "elsewhere" nor "new" exists yet, so the change has to create both levels.
  const std::string next = tmp_ / "elsewhere/new";
  Answer answer = call("change_data_directory", {{"directory", next}, {"preferences", kRequest}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["dataDirectory"], next);
  EXPECT_EQ(answer.value["writable"], true);
  EXPECT_EQ(answer.value["preferences"]["language"], "de");
  // The list is carried over from the old folder's file, not taken from the request's "/ignored".
  EXPECT_EQ(answer.value["preferences"]["wowDirectories"], Json::array({"/games/a", "/games/b"}));
  EXPECT_EQ(data_directory(), next);
  // The old directory keeps what it had.
  EXPECT_EQ(read_file(tmp_ / "data/preferences.json"), kStored);

  // A second command sees the new folder, so the switch lives in the shared states and not just in
  // the first answer.
  Answer loaded = call("load_preferences", Json::object());
  EXPECT_EQ(loaded.value["dataDirectory"], next);
  EXPECT_EQ(loaded.value["preferences"]["language"], "de");
  // No event for this operation, and the slot is free again.
  EXPECT_TRUE(events_->names().empty());
  EXPECT_TRUE(begin_operation(states_->inventory, "scan-1"));
}

TEST_F(PreferenceCommandsTest, RefusalsLeaveTheDirectoryInForce) {
  struct Case {
    const char* name;
    std::function<std::string(PreferenceCommandsTest&)> prepare;  // answers the new directory
    Json expected;
  };
  const std::vector<Case> cases = {
      {"directory already in use",
       [](PreferenceCommandsTest& t) {
         // The save puts a preferences.json into the current folder, which is then offered as the
         // new one and so counts as in use.
         EXPECT_TRUE(t.call("save_preferences", {{"preferences", kRequest}}).ok);
         return t.data_directory();
       },
       error_reply("DIRECTORY_IN_USE", "errors.directoryInUse")},
      {"folder named preferences.json",
       [](PreferenceCommandsTest& t) {
         // A directory of that name blocks the change just as a file would.
         make_dirs(t.tmp_ / "taken/preferences.json");
         return t.tmp_ / "taken";
       },
       error_reply("DIRECTORY_IN_USE", "errors.directoryInUse")},
      {"relative directory", [](PreferenceCommandsTest&) { return std::string("relative/dir"); },
       error_reply("STORAGE_UNAVAILABLE", "errors.storage")},
      {"a file in the way",
       [](PreferenceCommandsTest& t) {
         // A parent component is a regular file, so the folder below it cannot be created.
         write_file(t.tmp_ / "file", "x");
         return t.tmp_ / "file/data";
       },
       error_reply("STORAGE_UNAVAILABLE", "errors.storage")},
      {"pending recovery",
       [](PreferenceCommandsTest& t) {
         // An unfinished import in the folder being left blocks the move, although the new folder
         // itself is fine.
         t.add_interrupted_import(t.tmp_ / "data");
         return t.tmp_ / "new";
       },
       error_reply("PENDING_RECOVERY", "import.pendingRecovery")},
      {"unreadable operation area",
       [](PreferenceCommandsTest& t) {
         // A plain file lies where each operation has its own folder, which gives a different
         // error from a pending recovery.
         write_file(t.tmp_ / "data/import-operations/stray.txt", "x");
         return t.tmp_ / "new";
       },
       error_reply("IMPORT_FAILED", "import.unsafePath")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreferenceCommandsTest& t = *this;
    // Each case starts from an empty data folder; otherwise the journal of the pending-recovery
    // case would still be there when the stray file is tested.
    fs::remove_all(tmp_ / "data");
    const std::string next = c.prepare(t);
    Answer answer = call("change_data_directory", {{"directory", next}, {"preferences", kRequest}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
    EXPECT_EQ(data_directory(), tmp_ / "data");
    EXPECT_FALSE(fs::exists(tmp_ / "new"));
    // A relative path would resolve against the working directory of the process, so it is looked
    // up there and not under tmp_.
    EXPECT_FALSE(fs::exists("relative"));
    // The slot is free again (the claim made here is dropped at once).
    EXPECT_TRUE(begin_operation(states_->inventory, "after").has_value());
  }
  EXPECT_TRUE(events_->names().empty());
}

TEST_F(PreferenceCommandsTest, ChangeWhileAnotherOperationRunsIsBusy) {
  // The claim lives in this variable until the test ends, so the change finds the slot taken.
  auto scan = begin_operation(states_->inventory, "scan-1");
  ASSERT_TRUE(scan);
  Answer answer = call("change_data_directory", {{"directory", tmp_ / "new"}, {"preferences", kRequest}});
  EXPECT_EQ(answer.value, error_reply("OPERATION_BUSY", "errors.scanBusy"));
  EXPECT_FALSE(fs::exists(tmp_ / "new"));
  EXPECT_EQ(data_directory(), tmp_ / "data");
  // The running operation still holds the slot.
  EXPECT_FALSE(begin_operation(states_->inventory, "scan-2"));
}

TEST_F(PreferenceCommandsTest, PoisonedStorageLockIsStorageUnavailable) {
  try {
    // The exception destroys the guard during unwinding, which is what poisons the lock; a normal
    // release would leave it usable.
    auto guard = states_->storage.data_directory->lock();
    throw std::runtime_error("a command died holding the lock");
  } catch (const std::runtime_error&) {
  }
  const Json expected = error_reply("STORAGE_UNAVAILABLE", "errors.storage");
  EXPECT_EQ(call("load_preferences", Json::object()).value, expected);
  EXPECT_EQ(call("save_preferences", {{"preferences", kRequest}}).value, expected);
  EXPECT_EQ(call("change_data_directory", {{"directory", tmp_ / "new"}, {"preferences", kRequest}}).value,
            expected);
  EXPECT_FALSE(fs::exists(tmp_ / "new"));
  // The refused change gave its claim back, so a poisoned storage lock does not block the
  // operation slot too.
  EXPECT_TRUE(begin_operation(states_->inventory, "after"));
}

}  // namespace
}  // namespace varnwick::app

namespace varnwick::app {
namespace {

using testing::CrashPoint;
using testing::CrashWhen;

// The program killed at any disk change of a save, before or after it: preferences.json is the
// old file or the new one, whole, and what else may stay is one temporary and the backup.
TEST(PreferenceCommandsCrash, AKillAtAnyChangeOfASaveLeavesTheOldOrTheNewFile) {
  TempDir tmp;
  const std::string data = tmp / "data";
  auto stored = json::parse_strict(kStored);
  ASSERT_TRUE(stored);
  // Starts from the stored preferences and alters just the three fields a save takes from the
  // request, so the directory list and the selection stay as in kStored.
  Preferences expected = *decode_preferences(*stored);
  expected.language = Language::de;
  expected.theme = Theme::light;
  expected.onboarding_completed = true;
  const std::string new_text = *preferences_file_text(expected);
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] {
          // Clears what the previous kill left, so that the limits of one temporary and one backup
          // apply to a single run.
          fs::remove_all(data);
          write_file(data + "/preferences.json", kStored);
        },
        [&] { testing::call_with_fresh_dispatcher(data, "save_preferences", {{"preferences", kRequest}}); },
        [&](const CrashPoint&) {
          const std::string text = read_file(data + "/preferences.json");
          EXPECT_TRUE(text == kStored || text == new_text) << text;
          int temporaries = 0;
          int backups = 0;
          for (const std::string& name : testing::names_in(data)) {
            if (name == "preferences.json" || name == kPreferencesLockName) continue;
            if (name.starts_with(".preferences-") && name.ends_with(".tmp")) {
              ++temporaries;
            } else if (name.starts_with("preferences-") && name.ends_with(".bak")) {
              ++backups;
              // A backup is never deleted, even one the kill cut short.
              EXPECT_TRUE(std::string_view(kStored).starts_with(read_file(data + "/" + name)));
            } else {
              ADD_FAILURE() << "left behind: " << name;
            }
          }
          EXPECT_LE(temporaries, 1);
          EXPECT_LE(backups, 1);
          // Reads the folder as a later run would: leftovers beside the file must not cause a
          // warning or change the values.
          PreferencesView view = read_preferences_view(data);
          EXPECT_FALSE(view.warning_key.has_value());
          EXPECT_TRUE(view.preferences == expected || view.preferences == *decode_preferences(*stored));
        },
        when);
    // Probe, backup, temporary, rename, flush and the closing probe.
    EXPECT_GE(points, 10);
  }
}

}  // namespace
}  // namespace varnwick::app
