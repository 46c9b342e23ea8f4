// The technical-log commands through the dispatcher, as the front end calls them.
#include "app/diagnostics/technical_log_commands.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/command_test_support.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Reply = testing::CommandReply;

// A lock that cannot be had, a failed disk write and an unreadable log all answer this same pair.
// The tests compare the whole value, so an added key would fail them too.
const Json kStorageError = Json{{"code", "STORAGE_UNAVAILABLE"}, {"messageKey", "errors.storage"}};

class TechnicalLogCommandsTest : public testing::CommandTest {
 protected:
  // Runs after each test body, so every test of this fixture also checks that no event was sent.
  // The base class still exists at this point, which keeps `events_` usable.
  ~TechnicalLogCommandsTest() override { EXPECT_EQ(events_->sent().size(), 0U) << "short commands send no event"; }

  std::string path(const char* name) const { return data_dir_ / name; }
};

// Without a level file the level reads as "errors". Comparing the dumped text, not the parsed
// value, also fixes the key order: level first, then entries.
TEST_F(TechnicalLogCommandsTest, ReadInANewFolderAnswersLevelErrorsAndNoEntriesAndCreatesNothing) {
  Reply reply = call("read_technical_log");
  ASSERT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value.dump(), R"({"level":"errors","entries":[]})");
  EXPECT_TRUE(fs::is_empty(data_dir_.path()));
}

TEST_F(TechnicalLogCommandsTest, ReadAnswersTheViewInFileOrder) {
  testing::write_file(path(kTechnicalLogFileName),
                      R"([{"createdMs":1,"operation":"restore","outcome":"succeeded","durationMs":40},)"
                      R"({"createdMs":2,"operation":"verify","outcome":"failed","code":"bad code"}])");
  // The stray key is ignored, since the command reads no argument. In the answer, keys absent from
  // the file come back as null, and so does "bad code": an unacceptable code costs the entry its
  // code, not its place in the list.
  Reply reply = call("read_technical_log", Json{{"unrelated", 1}});
  ASSERT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value.dump(),
            R"({"level":"errors","entries":[{"createdMs":1,"operation":"restore","outcome":"succeeded",)"
            R"("durationMs":40,"code":null},{"createdMs":2,"operation":"verify","outcome":"failed",)"
            R"("durationMs":null,"code":null}]})");
}

TEST_F(TechnicalLogCommandsTest, SetLevelWritesTheQuotedWordAndTheReadShowsIt) {
  Reply set = call("set_technical_log_level", Json{{"level", "detailed"}});
  ASSERT_TRUE(set.resolved);
  EXPECT_EQ(set.value, Json(nullptr));
  // The quotes belong to the file's content: it holds a JSON string, not a bare word.
  EXPECT_EQ(testing::read_file(path(kLogLevelFileName)), R"("detailed")");
  Reply read = call("read_technical_log");
  ASSERT_TRUE(read.resolved);
  EXPECT_EQ(read.value["level"], "detailed");
}

TEST_F(TechnicalLogCommandsTest, SetLevelRefusesAnythingButTheFourTexts) {
  testing::write_file(path(kLogLevelFileName), R"("standard")");
  // Argument errors are plain strings, unlike the code and messageKey objects of failed work. For
  // the empty object, the reason after this prefix names the command a second time.
  const std::string prefix = "invalid args `level` for command `set_technical_log_level`: ";
  struct Case {
    Json args;
    std::string reason;
  };
  const Case cases[] = {
      {Json::object(), "command set_technical_log_level missing required key level"},
      {Json{{"level", "DETAILED"}},
       "unknown variant `DETAILED`, expected one of `off`, `errors`, `standard`, `detailed`"},
      {Json{{"level", 3}}, json::invalid_type(Json(3), "a string")},
      {Json{{"level", nullptr}}, json::invalid_type(Json(nullptr), "a string")},
  };
  for (const Case& c : cases) {
    Reply reply = call("set_technical_log_level", c.args);
    EXPECT_FALSE(reply.resolved) << c.args.dump();
    EXPECT_EQ(reply.value, Json(prefix + c.reason)) << c.args.dump();
  }
  EXPECT_EQ(testing::read_file(path(kLogLevelFileName)), R"("standard")");
  // The lock file is made by the first change that gets as far as the disk, so its absence shows
  // that none of the four calls did.
  EXPECT_FALSE(fs::exists(path(kTechnicalLogLockName))) << "refused before any work";
}

TEST_F(TechnicalLogCommandsTest, SetLevelRepairsADamagedLevelFile) {
  // The first three bytes are a UTF-8 byte order mark. The word after it is a valid level, yet the
  // read refuses the file, and setting the same level "off" is enough to make it readable again.
  testing::write_file(path(kLogLevelFileName), "\xEF\xBB\xBF\"off\"");
  ASSERT_FALSE(call("read_technical_log").resolved);
  ASSERT_TRUE(call("set_technical_log_level", Json{{"level", "off"}}).resolved);
  Reply read = call("read_technical_log");
  ASSERT_TRUE(read.resolved);
  EXPECT_EQ(read.value["level"], "off");
}

TEST_F(TechnicalLogCommandsTest, SetLevelOnAFailingDiskKeepsThePreviousFile) {
  using platform::Op;
  testing::write_file(path(kLogLevelFileName), R"("standard")");
  // Four operations with two error numbers give eight rounds. The level file is written once,
  // before the loops, so each round also relies on the earlier ones having left it intact. Only
  // the first call of an operation fails; for fsync that is the flush of the temporary, ahead of
  // the rename, when the old file is still in place.
  for (Op op : {Op::create_new_at, Op::write, Op::fsync, Op::rename_at}) {
    for (int err : {ENOSPC, EIO}) {
      // Declared inside the loop so that each round starts with its own faults and none are
      // carried over.
      testing::ScopedFaults faults;
      faults->fail_nth(op, 1, err);
      Reply reply = call("set_technical_log_level", Json{{"level", "off"}});
      EXPECT_FALSE(reply.resolved) << platform::op_name(op) << " " << err;
      EXPECT_EQ(reply.value, kStorageError) << platform::op_name(op) << " " << err;
      EXPECT_EQ(testing::read_file(path(kLogLevelFileName)), R"("standard")") << platform::op_name(op);
    }
  }
}

TEST_F(TechnicalLogCommandsTest, ClearNeedsConfirmationAndKeepsLevelAndLock) {
  const std::string log = R"([{"createdMs":1,"operation":"scan","outcome":"failed"}])";
  testing::write_file(path(kTechnicalLogFileName), log);
  testing::write_file(path(kLogLevelFileName), R"("standard")");

  Reply refused = call("clear_technical_log", Json{{"confirmed", false}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, (Json{{"code", "CONFIRM_LOG_CLEAR"}, {"messageKey", "logs.confirmClear"}}));
  EXPECT_EQ(testing::read_file(path(kTechnicalLogFileName)), log);

  // The text "true" is not a boolean. It is refused while the arguments are read, hence a string
  // answer where the unconfirmed clear above gave an object.
  Reply wrong_type = call("clear_technical_log", Json{{"confirmed", "true"}});
  EXPECT_FALSE(wrong_type.resolved);
  EXPECT_TRUE(wrong_type.value.is_string());

  Reply cleared = call("clear_technical_log", Json{{"confirmed", true}});
  ASSERT_TRUE(cleared.resolved);
  EXPECT_EQ(cleared.value, Json(nullptr));
  EXPECT_FALSE(fs::exists(path(kTechnicalLogFileName)));
  EXPECT_TRUE(fs::exists(path(kLogLevelFileName)));
  // The test wrote no lock file: the clear made it and left it in place.
  EXPECT_TRUE(fs::exists(path(kTechnicalLogLockName)));

  Reply read = call("read_technical_log");
  ASSERT_TRUE(read.resolved);
  // Had the clear removed the level file as well, this would read "errors", the level of a folder
  // without one.
  EXPECT_EQ(read.value.dump(), R"({"level":"standard","entries":[]})");

  Reply again = call("clear_technical_log", Json{{"confirmed", true}});
  EXPECT_TRUE(again.resolved) << "nothing to delete is success";
}

TEST_F(TechnicalLogCommandsTest, ClearDeletesADamagedLogSoAppendsWorkAgain) {
  testing::write_file(path(kTechnicalLogFileName), "[{]");
  // An append fails on a log it cannot parse and does not start a new one over it. The clear
  // deletes the file without needing to parse it, which is why it gets past the damage.
  ASSERT_FALSE(append_technical_log(data_dir_.path(), OperationKind::scan, OperationOutcome::failed, 0, std::nullopt));
  ASSERT_TRUE(call("clear_technical_log", Json{{"confirmed", true}}).resolved);
  EXPECT_TRUE(append_technical_log(data_dir_.path(), OperationKind::scan, OperationOutcome::failed, 0, std::nullopt));
}

TEST_F(TechnicalLogCommandsTest, DirectoryNamedLikeTheLogFailsReadAndClearAndStays) {
  // A directory can be neither read as the log nor deleted as a file, so both commands fail and it
  // must still be there afterwards.
  testing::make_dirs(path(kTechnicalLogFileName));
  Reply read = call("read_technical_log");
  EXPECT_FALSE(read.resolved);
  EXPECT_EQ(read.value, kStorageError);
  Reply clear = call("clear_technical_log", Json{{"confirmed", true}});
  EXPECT_FALSE(clear.resolved);
  EXPECT_EQ(clear.value, kStorageError);
  EXPECT_TRUE(fs::is_directory(path(kTechnicalLogFileName)));
}

TEST_F(TechnicalLogCommandsTest, HeldLockFailsLevelAndClearButNotRead) {
  // `held` lives to the end of the test, so a command that waited for the lock without limit would
  // hang here; both changes must give up with an error instead.
  auto held = lock_technical_log(data_dir_.path());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(call("set_technical_log_level", Json{{"level", "off"}}).value, kStorageError);
  EXPECT_EQ(call("clear_technical_log", Json{{"confirmed", true}}).value, kStorageError);
  EXPECT_TRUE(call("read_technical_log").resolved);
  EXPECT_FALSE(fs::exists(path(kLogLevelFileName)));
}

TEST_F(TechnicalLogCommandsTest, PoisonedStorageStateFailsAllThreeEvenAnUnconfirmedClear) {
  poison_storage();
  EXPECT_EQ(call("read_technical_log").value, kStorageError);
  EXPECT_EQ(call("set_technical_log_level", Json{{"level", "off"}}).value, kStorageError);
  // `confirmed` is false on purpose: the answer shows that the state lock is tried before the
  // confirmation is looked at.
  EXPECT_EQ(call("clear_technical_log", Json{{"confirmed", false}}).value, kStorageError);
  EXPECT_TRUE(fs::is_empty(data_dir_.path()));
}

TEST_F(TechnicalLogCommandsTest, UnsafeDataDirectoryGivesThePathGuardsError) {
  TempDir real;
  // Makes room for the link; removing a name that does not exist is no error.
  fs::remove(data_dir_ / "link");
  testing::make_symlink(real.path(), data_dir_ / "link");
  **states_->storage.data_directory->lock() = data_dir_ / "link";
  const Json unsafe = Json{{"code", "IMPORT_FAILED"}, {"messageKey", "import.unsafePath"}};
  EXPECT_EQ(call("read_technical_log").value, unsafe);
  EXPECT_EQ(call("set_technical_log_level", Json{{"level", "off"}}).value, unsafe);
  EXPECT_EQ(call("clear_technical_log", Json{{"confirmed", true}}).value, unsafe);
  // The link's target stays empty: neither the level file nor a lock file was written through it.
  EXPECT_TRUE(fs::is_empty(real.path()));
}

}  // namespace
}  // namespace varnwick::app

namespace varnwick::app {
namespace {

using testing::CrashPoint;
using testing::CrashWhen;

// Killed at any disk change of a level change, before or after it: the level file is the old one
// or the new one, whole, and at most its one temporary and the lock file stay beside it.
TEST_F(TechnicalLogCommandsTest, AKillAtAnyChangeOfALevelChangeLeavesTheOldOrTheNewFile) {
  const std::string temp_prefix = std::string(".") + kLogLevelFileName + "-";
  int left_temporary = 0;  // a kill runs no clean-up: some points must show the temporary
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    // The first closure prepares the folder, the second makes the change that gets killed, and the
    // third inspects what is left.
    int points = testing::crash_at_every_change(
        [&] {
          // Everything goes, not just the level file: a temporary left by the previous kill would
          // otherwise be counted again and break the limit of one.
          for (const std::string& name : testing::names_in(data_dir_.path())) fs::remove_all(path(name.c_str()));
          testing::write_file(path(kLogLevelFileName), R"("standard")");
        },
        [&] { testing::call_with_fresh_dispatcher(data_dir_.path(), "set_technical_log_level", {{"level", "off"}}); },
        [&](const CrashPoint&) {
          const std::string text = testing::read_file(path(kLogLevelFileName));
          // The rename decides which text is found: a kill before it leaves "standard", a kill
          // after it "off".
          EXPECT_TRUE(text == R"("standard")" || text == R"("off")") << text;
          int temporaries = 0;
          for (const std::string& name : testing::names_in(data_dir_.path())) {
            if (name == kLogLevelFileName || name == kTechnicalLogLockName) continue;
            if (name.starts_with(temp_prefix) && name.ends_with(".tmp")) {
              ++temporaries;
            } else {
              ADD_FAILURE() << "left behind: " << name;
            }
          }
          EXPECT_LE(temporaries, 1);
          // With the six changes in the order listed below, a temporary is left by kills before
          // the write, the flush and the rename, and by kills after the creation, the write and
          // the flush: three in each pass.
          left_temporary += temporaries;
          // The lock died with the program: the next change goes through.
          EXPECT_TRUE(store_log_level(data_dir_.path(), LogLevel::errors).has_value());
        },
        when);
    // The lock file, the temporary's creation, write and flush, the rename and the folder flush.
    EXPECT_EQ(points, 6);
  }
  EXPECT_GT(left_temporary, 0);
}

}  // namespace
}  // namespace varnwick::app
