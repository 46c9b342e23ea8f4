// The installation-list commands through the dispatcher, as the front end calls them.
#include "app/inventory/installation_commands.h"

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/preferences.h"
#include "engine/scan/discovery.h"
#include "tests/support/command_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::error_reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeGameFolder;
using testing::FakeInstallation;
using testing::TempDir;
using Reply = testing::CommandReply;


const Json kInvalidInstallation = error_reply("INVALID_INSTALLATION", "errors.invalidInstallation");
const Json kUnauthorized = error_reply("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation");
const Json kLimit = error_reply("INSTALLATION_LIMIT", "errors.scanLimit");
const Json kStorageError = error_reply("STORAGE_UNAVAILABLE", "errors.storage");

// Paths of folders that do not exist: listed entries that count against the limit.
std::vector<std::string> missing_folders(std::size_t count) {
  // The index keeps the paths distinct, so `count` entries still count as `count` when commands
  // compare paths.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("/nowhere/installation-" + std::to_string(i));
  return out;
}

// Gives each test a game folder with a retail and a classic product folder, on top of the data
// directory, probe and event recorder that come from the base class. Tests prepare the preferences
// file directly, call commands through call(), and then compare the answer with what the file
// holds.
class InstallationCommandsTest : public testing::CommandTest {
 protected:
  InstallationCommandsTest()
      : game_(games_ / "World of Warcraft"),
        retail_(game_.product("_retail_").root()),
        classic_(game_.product("_classic_").root()) {}

  // Runs after the body of each test, so the check for events covers them all. `events_` is a base
  // class member and therefore still exists here.
  ~InstallationCommandsTest() override { EXPECT_THAT(events_->sent(), IsEmpty()) << "no command sends events"; }

  std::string file() const { return data_dir_ / std::string(kPreferencesFileName); }
  bool stored_exists() const { return fs::exists(file()); }
  std::string stored_text() const { return testing::read_file(file()); }
  // Reads through the engine's reader instead of parsing the text, so a test sees the file as a
  // command would, with the defaults standing in for a file that cannot be read.
  Preferences stored() const { return read_preferences_view(data_dir_.path()).preferences; }

  // Writes the preferences in a compact form that no store produces, so that a test can tell
  // whether a command stored them.
  void store_compact(const std::vector<std::string>& directories, std::optional<std::string> selected = {}) {
    Preferences preferences;
    preferences.wow_directories = directories;
    preferences.selected_installation = std::move(selected);
    testing::write_file(file(), preferences_to_json(preferences).dump());
    // Read back from the file so that rewritten() compares text with text. Each call sets a new
    // baseline, which a test needs after any command that has stored.
    compact_ = stored_text();
  }
  // Also notices a store that changed no value, since the layout alone makes the text differ.
  // Needs a preceding store_compact(), and the file must still exist.
  bool rewritten() const { return stored_text() != compact_; }

  // A null `select` is left out of the arguments, not sent as null, so the default call covers the
  // missing key.
  Reply add(const std::string& path, Json select = nullptr) {
    Json args{{"path", path}};
    if (!select.is_null()) args["select"] = select;
    return call("add_installation", args);
  }
  Reply list(bool discover) { return call("list_installations", Json{{"discover", discover}}); }

  // Keeps the order of the answer, which can differ from the stored order. Use it on resolved
  // replies only, as an error object has no `installations`.
  static std::vector<std::string> paths(const Reply& reply) {
    std::vector<std::string> out;
    for (const Json& record : reply.value["installations"]) out.push_back(record["path"].get<std::string>());
    return out;
  }

  // Members are initialised in the order of declaration, whatever the initialiser list says: the
  // directory must come first, then the game folder inside it, then the two paths taken from that
  // folder. Destruction runs the other way, so the directory goes last.
  TempDir games_;
  FakeGameFolder game_;
  std::string retail_;
  std::string classic_;
  std::string compact_;
};

// The game folder resolves to two installations, so even `select` true picks neither of them. The
// selection is empty in each round, and so becomes the first entry, `retail_`, in all three.
TEST_F(InstallationCommandsTest, AddOfTheGameFolderAppendsItsProductFoldersAndSelectsTheFirst) {
  for (Json select : {Json(nullptr), Json(false), Json(true)}) {
    // Each round must start without a list or a selection. In the first round there is no file
    // yet, and fs::remove then just returns false.
    fs::remove(file());
    Reply reply = add(game_.path(), select);
    ASSERT_TRUE(reply.resolved) << reply.value.dump();
    // The answer lists by key; the list keeps the folder's order, product folders in table order.
    EXPECT_EQ(reply.value.dump(), R"({"installations":[{"path":")" + classic_ +
                                      R"(","variant":"classic","available":true,"valid":true},{"path":")" + retail_ +
                                      R"(","variant":"retail","available":true,"valid":true}],"selectedPath":")" +
                                      retail_ + R"("})")
        << select.dump();
    EXPECT_EQ(stored().wow_directories, (std::vector<std::string>{retail_, classic_}));
    EXPECT_EQ(stored().selected_installation, retail_);
  }
}

// Neither selection rule applies: two installations were resolved, so `select` has no single one
// to take, and the selection is not empty, so the first entry does not replace it.
TEST_F(InstallationCommandsTest, AddOfTwoInstallationsWithSelectKeepsAnExistingSelection) {
  const std::string other = FakeInstallation(games_ / "Other").root();
  store_compact({other}, other);
  Reply reply = add(game_.path(), true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_THAT(stored().wow_directories, ElementsAre(other, retail_, classic_));
  EXPECT_EQ(reply.value["selectedPath"], other);
}

TEST_F(InstallationCommandsTest, AddOfAnotherSpellingAppendsNothingStoresAndSelectsTheListedSpelling) {
  store_compact({retail_, classic_});
  // The path resolves to one installation, so `select` applies although nothing is appended. The
  // selection takes the spelling from the list, without the "/./"; select_installation differs
  // here and keeps the spelling it was given.
  Reply reply = add(classic_ + "/./", true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_THAT(paths(reply), ElementsAre(classic_, retail_)) << "the answer is in key order";
  EXPECT_EQ(reply.value["selectedPath"], classic_);
  EXPECT_THAT(stored().wow_directories, ElementsAre(retail_, classic_)) << "the stored order stays";
  EXPECT_TRUE(rewritten());
}

// Another installation is selected at the start, so the change to `retail_` can only come from
// `select`, not from the rule for an empty selection. The second add names a listed folder with
// `select` false and leaves the selection alone.
TEST_F(InstallationCommandsTest, AddOfOneInstallationWithSelectSelectsIt) {
  store_compact({classic_}, classic_);
  Reply reply = add(retail_, true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  EXPECT_EQ(stored().selected_installation, retail_);
  Reply unselected = add(classic_, false);
  EXPECT_EQ(unselected.value["selectedPath"], retail_);
}

// The list is filled to exactly the limit, 63 missing folders and `retail_`. Only entries that
// would be new count against it, so adding `retail_` again still succeeds.
TEST_F(InstallationCommandsTest, AddAtTheLimit) {
  std::vector<std::string> full = missing_folders(kInstallationLimit - 1);
  full.push_back(retail_);
  store_compact(full);
  Reply known = add(retail_);
  ASSERT_TRUE(known.resolved) << "a folder holding only listed installations adds nothing";
  EXPECT_EQ(stored().wow_directories, full);

  // The add above stored the file, so the baseline has to be set again. The game folder brings the
  // listed `retail_` and the new `classic_`, which would be entry 65.
  store_compact(full);
  Reply refused = add(game_.path());
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, kLimit);
  EXPECT_FALSE(rewritten());

  // With 63 entries `retail_` would be number 64 and `classic_` number 65. The whole call fails,
  // so a caller never finds half of a game folder added.
  store_compact(missing_folders(kInstallationLimit - 1));
  Reply two_new = add(game_.path());
  EXPECT_EQ(two_new.value, kLimit) << "the first of the two fits, the second does not";
  EXPECT_FALSE(rewritten()) << "nothing is stored, not even the one that fitted";
}

TEST_F(InstallationCommandsTest, AddRefusesWhatIsNotAnInstallationAndStoresNothing) {
  testing::make_dirs(games_ / "empty");
  testing::write_file(games_ / "plain-file", "x");
  // The link leads to a valid installation, so its refusal below is due to the link itself and not
  // to what it points at.
  testing::make_symlink(retail_, games_ / "link");
  const std::string cases[] = {
      "relative/_retail_", "", games_ / "empty", games_ / "missing", games_ / "plain-file", games_ / "link",
  };
  for (const std::string& path : cases) {
    // Sent with `select` true, so a refused path must not reach the selection either.
    Reply reply = add(path, true);
    EXPECT_FALSE(reply.resolved) << path;
    EXPECT_EQ(reply.value, kInvalidInstallation) << path;
  }
  EXPECT_FALSE(stored_exists());
}

// Argument refusals are plain strings, unlike the objects with a code and message key that the
// commands' own errors give. The cases cover a missing key and a wrong type, with null counting as
// a wrong type for the required `path`.
TEST_F(InstallationCommandsTest, ArgumentsAreCheckedBeforeAnyWork) {
  struct Case {
    const char* command;
    Json args;
    std::string refusal;
  };
  const Case cases[] = {
      {"add_installation", Json{{"path", "/x"}, {"select", "true"}},
       "invalid args `select` for command `add_installation`: " + json::invalid_type(Json("true"), "a boolean")},
      {"add_installation", Json{{"select", true}},
       "invalid args `path` for command `add_installation`: command add_installation missing required key path"},
      {"list_installations", Json::object(),
       "invalid args `discover` for command `list_installations`: command list_installations missing required key "
       "discover"},
      {"remove_installation", Json{{"path", 1}},
       "invalid args `path` for command `remove_installation`: " + json::invalid_type(Json(1), "path string")},
      {"select_installation", Json{{"path", nullptr}},
       "invalid args `path` for command `select_installation`: " + json::invalid_type(Json(nullptr), "path string")},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.command, c.args);
    EXPECT_FALSE(reply.resolved) << c.command;
    EXPECT_EQ(reply.value, Json(c.refusal)) << c.command;
  }
  // The directory being empty shows more than a missing preferences file would: no refused call
  // left any other file behind.
  EXPECT_TRUE(fs::is_empty(data_dir_.path()));
}

TEST_F(InstallationCommandsTest, RemoveComparesSpellingsUpToSeparators) {
  const std::string other = FakeInstallation(games_ / "Other").root();
  // `retail_` is listed in two spellings, with and without the trailing slash, so that a single
  // removal has two entries to match.
  store_compact({retail_, other, retail_ + "/"}, retail_);

  Reply absent = call("remove_installation", Json{{"path", classic_}});
  ASSERT_TRUE(absent.resolved) << absent.value.dump();
  EXPECT_EQ(absent.value["selectedPath"], retail_);
  EXPECT_EQ(stored().wow_directories, (std::vector<std::string>{retail_, other, retail_ + "/"}));
  EXPECT_TRUE(rewritten()) << "stored also when nothing was removed";

  std::string other_case = other;
  other_case.back() = 'R';  // ".../Other" -> ".../OtheR"
  ASSERT_TRUE(call("remove_installation", Json{{"path", other_case}}).resolved);
  EXPECT_EQ(stored().wow_directories.size(), 3U) << "letter case counts";

  // The doubled separator and the dot do not count in the comparison, so both spellings of
  // `retail_` go and three entries become one. The selection is the same path and is cleared with
  // them.
  Reply removed = call("remove_installation", Json{{"path", retail_ + "//."}});
  ASSERT_TRUE(removed.resolved);
  EXPECT_THAT(paths(removed), ElementsAre(other));
  EXPECT_EQ(removed.value["selectedPath"], nullptr);
  EXPECT_THAT(stored().wow_directories, ElementsAre(other));
  EXPECT_EQ(stored().selected_installation, std::nullopt);
}

// The trailing slash does not keep the path from matching the listed `classic_`, but it stays in
// the stored selection: the spelling given wins over the listed one.
TEST_F(InstallationCommandsTest, SelectTakesTheSpellingGivenOfAListedValidInstallation) {
  store_compact({retail_, classic_});
  Reply selected = call("select_installation", Json{{"path", classic_ + "/"}});
  ASSERT_TRUE(selected.resolved) << selected.value.dump();
  EXPECT_EQ(selected.value["selectedPath"], classic_ + "/");
  EXPECT_EQ(stored().selected_installation, classic_ + "/");

  // Sets a new baseline with a selection in it, which both refusals below must leave as it is.
  store_compact({retail_, classic_}, retail_);
  const std::string outside = FakeInstallation(games_ / "Outside").root();
  EXPECT_EQ(call("select_installation", Json{{"path", outside}}).value, kUnauthorized);
  // Without its WTF folder `classic_` is still listed but no longer valid, so the call passes the
  // check against the list and fails at the second one, with a different code.
  fs::remove_all(classic_ + "/WTF");
  EXPECT_EQ(call("select_installation", Json{{"path", classic_}}).value, kInvalidInstallation);
  EXPECT_FALSE(rewritten());
}

TEST_F(InstallationCommandsTest, ListWithoutDiscoveryNeverStores) {
  Reply empty = list(false);
  ASSERT_TRUE(empty.resolved);
  EXPECT_EQ(empty.value.dump(), R"({"installations":[],"selectedPath":null})");
  EXPECT_FALSE(stored_exists());

  // The probe has a location to offer, so the count of 0 calls at the end means that it was not
  // asked, not that it had nothing to say.
  probe_->set_locations({game_.path()});
  store_compact({classic_, "/nowhere"}, "/nowhere");
  Reply reply = list(false);
  ASSERT_TRUE(reply.resolved);
  // The missing folder is answered as unavailable and of unknown variant instead of being dropped,
  // and it stays selected. It comes first because the answer is in key order, although it is
  // stored second.
  EXPECT_EQ(reply.value.dump(), R"({"installations":[{"path":"/nowhere","variant":"unknown","available":false,)"
                                R"("valid":false},{"path":")" + classic_ +
                                    R"(","variant":"classic","available":true,"valid":true}],)"
                                    R"("selectedPath":"/nowhere"})");
  EXPECT_FALSE(rewritten());
  EXPECT_EQ(probe_->location_calls(), 0);
}

TEST_F(InstallationCommandsTest, DiscoveryMergesFoundInstallationsAndKeepsConfiguredOnes) {
  const std::string found = FakeInstallation(games_ / "Found").root();
  // The second location does not exist and must add nothing to the merged list, nor make the
  // command fail.
  probe_->set_locations({found, games_ / "not-there"});
  // The configured product folder brings in its sibling; a missing entry stays.
  store_compact({classic_, "/nowhere"}, classic_);
  Reply reply = list(true);
  ASSERT_TRUE(reply.resolved) << reply.value.dump();
  const std::vector<std::string> merged{"/nowhere", found, classic_, retail_};
  EXPECT_EQ(paths(reply), merged);
  EXPECT_EQ(stored().wow_directories, merged) << "stored in merge order";
  EXPECT_EQ(reply.value["selectedPath"], classic_);

  // Starts from the list that the first discovery produced, so the merge gives the same list again
  // and the store is left out. The probe is still asked, which makes two calls in all.
  store_compact(merged, classic_);
  ASSERT_TRUE(list(true).resolved);
  EXPECT_FALSE(rewritten()) << "nothing new and already in merge order";
  EXPECT_EQ(probe_->location_calls(), 2);
}

// With 63 configured entries one found installation makes 64 and fits. Naming only `retail_` as a
// location brings in `classic_` as well, and 63 + 2 is one too many.
TEST_F(InstallationCommandsTest, DiscoveryPastTheLimitStoresNothing) {
  std::vector<std::string> configured = missing_folders(kInstallationLimit - 1);
  store_compact(configured);
  probe_->set_locations({FakeInstallation(games_ / "Found").root()});
  ASSERT_TRUE(list(true).resolved) << "64 after the merge fit";

  // The discovery above stored a list of 64, so the 63 entries are written again; otherwise the
  // second part would start from a full list.
  store_compact(configured);
  probe_->set_locations({retail_});
  Reply reply = list(true);
  EXPECT_EQ(reply.value, kLimit) << "the product folder brings its sibling: 65";
  EXPECT_FALSE(rewritten());
}

TEST_F(InstallationCommandsTest, UnreadablePreferencesAreTheDefaults) {
  testing::write_file(file(), "{not json");
  Reply listed = list(false);
  ASSERT_TRUE(listed.resolved);
  EXPECT_THAT(paths(listed), IsEmpty());
  // The add works from the defaults and replaces the unreadable text with a complete new file,
  // which is why the language is checked too.
  Reply added = add(retail_);
  ASSERT_TRUE(added.resolved) << added.value.dump();
  EXPECT_THAT(stored().wow_directories, ElementsAre(retail_));
  EXPECT_EQ(stored().language, Language::en);
}

// Fails the three steps of a store one at a time: creating the new file, writing it and renaming
// it. Even when only the rename fails, after the new content was written, the old file must keep
// its text.
TEST_F(InstallationCommandsTest, FailedStoreKeepsTheOldFile) {
  store_compact({classic_});
  for (platform::Op op : {platform::Op::create_new_at, platform::Op::write, platform::Op::rename_at}) {
    // Lives for one round, so that only the step under test fails; within the round the fault must
    // last for both commands.
    testing::ScopedFaults faults;
    faults->fail_from(op, 1, ENOSPC);
    EXPECT_EQ(add(retail_).value, kStorageError) << platform::op_name(op);
    EXPECT_EQ(call("remove_installation", Json{{"path", classic_}}).value, kStorageError) << platform::op_name(op);
    EXPECT_FALSE(rewritten()) << platform::op_name(op);
  }
}

TEST_F(InstallationCommandsTest, PoisonedLockOrFailedTaskIsStorageUnavailable) {
  {
    testing::ScopedFaults faults;
    // Unwinds at the first directory listing, which add_installation does while it resolves the
    // path, before any store. The inner block ends the fault before the second part.
    faults->unwind_at(platform::Op::list_open, 1);
    EXPECT_EQ(add(game_.path()).value, kStorageError);
  }
  EXPECT_FALSE(stored_exists());

  store_compact({retail_});
  poison_storage();
  // Each command needs the lock, also the list call that only reads, so a poisoned lock refuses
  // all of them before any store.
  EXPECT_EQ(list(false).value, kStorageError);
  EXPECT_EQ(list(true).value, kStorageError);
  EXPECT_EQ(add(classic_).value, kStorageError);
  EXPECT_EQ(call("remove_installation", Json{{"path", retail_}}).value, kStorageError);
  EXPECT_EQ(call("select_installation", Json{{"path", retail_}}).value, kStorageError);
  EXPECT_FALSE(rewritten());
}

}  // namespace
}  // namespace varnwick::app
