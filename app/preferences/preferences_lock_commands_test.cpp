// The commands that read, change and write `preferences.json` wait for another program that
// holds its lock, and write only once they hold it themselves.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/preferences.h"
#include "engine/core/preferences_lock.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::CommandReply;
using testing::LockHolder;
using testing::ScopedFaults;
using testing::TempDir;

// The marker keeps a missing file distinct from an empty one, so a before-and-after comparison
// also notices a file being created.
std::string preferences_text(const std::string& directory) {
  const std::string path = directory + "/" + std::string(kPreferencesFileName);
  return fs::exists(path) ? testing::read_file(path) : std::string("<none>");
}

class PreferencesLockCommandsTest : public testing::CommandTest {
 protected:
  PreferencesLockCommandsTest() : installation_(games_ / "_retail_") {}

  // Starts the command while another program holds the lock of `locked`, waits until the command
  // has tried the lock twice (so it is waiting, not done), checks that `written` is untouched
  // meanwhile, lets the other program go and answers the command's reply.
  CommandReply call_while_held(const std::string& locked, const std::string& written, std::string name,
                               Json args) {
    LockHolder other(locked + "/" + std::string(kPreferencesLockName));
    const std::string before = preferences_text(written);
    // Injects no fault and only counts calls. It is set up after the holder has its lock and
    // before the command is sent, so the command's first attempt is counted.
    ScopedFaults counting;
    std::future<CommandReply> reply = send(std::move(name), std::move(args));
    // A second lock call means the first attempt did not get the lock. The readiness check ends
    // the loop if the command finishes without waiting, so the expectation below fails instead of
    // the loop spinning forever.
    while (counting->calls(Op::lock) < 2 && reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "did not wait";
    EXPECT_EQ(preferences_text(written), before) << "written while another program held the lock";
    // Must come before the long wait, because the command cannot finish while the lock is held.
    other.release();
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return reply.get();
  }

  // Declared before installation_, which the constructor builds inside this directory.
  TempDir games_;
  testing::FakeInstallation installation_;
  TempDir next_;
};

// Leaves out the directory list and the selection; the commands accept preferences without them.
const Json kPreferences = {{"language", "fr"}, {"theme", "light"}, {"onboardingCompleted", true}};

TEST_F(PreferencesLockCommandsTest, EachReadModifyWriteWaitsForTheOtherProgram) {
  const std::string data = data_dir_.path();
  const std::string next = next_ / "data";
  const std::string other = next_ / "other";
  // The rows share one data directory and depend on their order: select and remove need the
  // installation that add stored. The fifth row moves to `next`, so the sixth starts there and
  // meets the held lock in `other`, the folder it is about to take.
  const struct {
    const char* what;
    // `locked` is the folder whose lock is held, `written` the one whose preferences file must not
    // change meanwhile. They differ only in the fifth row, where a lock on the old folder must
    // also delay writing to the new one.
    std::string locked, written;
    std::string command;
    Json args;
    std::function<bool(const Json&)> answered;
  } cases[] = {
      {"save", data, data, "save_preferences", {{"preferences", kPreferences}},
       [](const Json& v) { return v["preferences"]["language"] == "fr"; }},
      {"add", data, data, "add_installation", {{"path", installation_.root()}},
       [](const Json& v) { return v["installations"].size() == 1; }},
      {"select", data, data, "select_installation", {{"path", installation_.root()}},
       [&](const Json& v) { return v["selectedPath"] == installation_.root(); }},
      {"remove", data, data, "remove_installation", {{"path", installation_.root()}},
       [](const Json& v) { return v["installations"].empty(); }},
      {"change, the folder left", data, next, "change_data_directory",
       {{"directory", next}, {"preferences", kPreferences}},
       [&](const Json& v) { return v["dataDirectory"] == next; }},
      {"change, the folder taken", other, other, "change_data_directory",
       {{"directory", other}, {"preferences", kPreferences}},
       [&](const Json& v) { return v["dataDirectory"] == other; }},
  };
  for (const auto& c : cases) {
    CommandReply reply = call_while_held(c.locked, c.written, c.command, c.args);
    EXPECT_TRUE(reply.resolved) << c.what << ": " << reply.value.dump();
    EXPECT_TRUE(c.answered(reply.value)) << c.what << ": " << reply.value.dump();
  }
}

TEST_F(PreferencesLockCommandsTest, ReadingTheListDoesNotWait) {
  // Held until the test ends, so a reply to either call below shows that reading gets by without
  // the lock.
  LockHolder other(data_dir_ / std::string(kPreferencesLockName));
  CommandReply reply = call("list_installations", {{"discover", false}});
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.value, (Json{{"installations", Json::array()}, {"selectedPath", nullptr}}));
  EXPECT_TRUE(call("load_preferences").resolved);
}

// The trailing slash spells the same folder differently, so comparing the two paths as plain text
// would not reveal that they are one. Waiting for the lock a second time would mean waiting for
// itself.
TEST_F(PreferencesLockCommandsTest, ChangingToTheSameFolderDoesNotWaitOnItself) {
  // No preferences file yet, so the folder is not in use; its lock is this command's already.
  CommandReply reply = call("change_data_directory", {{"directory", data_dir_.path() + "/"}, {"preferences", kPreferences}});
  EXPECT_TRUE(reply.resolved) << reply.value.dump();
}

}  // namespace
}  // namespace varnwick::app
