/*
 * Checks the path picker at three levels: browse_path called directly with a scripted dialog, the
 * decoder of its request, and the whole command sent through a Dispatcher. The fake dialog records
 * the options it was given and returns a fixed answer, so a test can check both what the user
 * would be shown and what becomes of the choice. The profile tests build real folder trees,
 * because that answer depends on links, spelling and folder identity on disk. The command tests
 * install their dialogs process-wide and must take them out again.
 */
#include "app/dialogs/browse_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace varnwick::app {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::TempDir;
using testing::write_file;

// `none` means that no dialog has been asked for yet, which is also what a refused request must
// leave behind.
enum class Dialog { none, folder, open_file, save_file };

// Answers every dialog with a scripted choice and remembers how it was asked.
class FakeDialogs : public FileDialogs {
 public:
  // The default answer is a success holding an empty optional, which is how a cancelled dialog
  // looks. A failed dialog is an unexpected error instead.
  explicit FakeDialogs(DialogAnswer answer = std::optional<std::string>()) : answer_(std::move(answer)) {}

  DialogAnswer choose_folder(const DialogOptions& options) override { return record(Dialog::folder, options); }
  DialogAnswer choose_open_file(const DialogOptions& options) override {
    return record(Dialog::open_file, options);
  }
  DialogAnswer choose_save_file(const DialogOptions& options) override {
    return record(Dialog::save_file, options);
  }

  Dialog opened = Dialog::none;
  DialogOptions seen;

 private:
  // Accepts one dialog per object: `opened` is never reset, so a second call fails the test. Tests
  // with several cases therefore build a new FakeDialogs for each.
  DialogAnswer record(Dialog dialog, const DialogOptions& options) {
    EXPECT_EQ(opened, Dialog::none) << "a second dialog";
    opened = dialog;
    seen = options;
    return answer_;
  }
  DialogAnswer answer_;
};

// Leaves `installation` and `source_profile` unset; a profile request that is to get an answer
// needs both filled in by the caller.
BrowseRequest request(BrowseKind kind, std::string current = "") {
  BrowseRequest r;
  r.kind = kind;
  r.title = "Pick one";
  r.current = std::move(current);
  return r;
}

// The path is wrapped twice: an optional that holds a value, inside a DialogAnswer that holds no
// error.
DialogAnswer choose(std::string path) { return std::optional<std::string>(std::move(path)); }

const AppError kMapping("IMPORT_FAILED", "import.mappingInvalid");

TEST(BrowsePath, FolderStartsInCurrentFolderOrItsParent) {
  TempDir tmp;
  make_dirs(tmp / "games");
  struct Case {
    std::string current;
    std::optional<std::string> start;
  };
  // White space around the path is trimmed before the disk is asked. Only one step up is tried:
  // for "missing/not-there" the parent does not exist either, so there is no start folder,
  // although the temporary folder above it does exist. Relative, empty and blank texts are not
  // absolute and give none.
  const std::vector<Case> cases = {
      {" \t" + tmp / "games" + " \n", tmp / "games"},
      {tmp / "games/not-there", tmp / "games"},
      {tmp / "missing/not-there", std::nullopt},
      {"", std::nullopt},
      {"games", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    FakeDialogs dialogs(choose(tmp / "games"));
    auto answer = browse_path(request(BrowseKind::folder, c.current), nullptr, dialogs);
    ASSERT_TRUE(answer);
    // The answer is the dialog's choice in every case; the start folder has no influence on it.
    EXPECT_EQ(*answer, tmp / "games");
    EXPECT_EQ(dialogs.opened, Dialog::folder);
    EXPECT_EQ(dialogs.seen.title, "Pick one");
    EXPECT_EQ(dialogs.seen.start_folder, c.start);
    EXPECT_TRUE(dialogs.seen.filters.empty());
    EXPECT_FALSE(dialogs.seen.proposed_name);
  }
}

TEST(BrowsePath, SaveArchiveProposesTheFileNameOfCurrent) {
  TempDir tmp;
  make_dirs(tmp / "out");
  write_file(tmp / "out/old.varnwick", "x");
  struct Case {
    std::string current;
    std::optional<std::string> start;
    std::optional<std::string> name;
  };
  // Start folder and name are worked out separately. "gone/new.varnwick" has no existing parent,
  // so it loses its start folder but keeps its name; "out" is an existing folder, so it becomes
  // the start and proposes no name.
  const std::vector<Case> cases = {
      {tmp / "out/old.varnwick", tmp / "out", "old.varnwick"},
      {tmp / "out/new backup.varnwick ", tmp / "out", "new backup.varnwick"},
      {tmp / "out", tmp / "out", std::nullopt},
      {"out/new.varnwick", std::nullopt, std::nullopt},
      {tmp / "gone/new.varnwick", std::nullopt, "new.varnwick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    // The dialog is cancelled, so the answer is empty, but the options were recorded before that.
    FakeDialogs dialogs;
    auto answer = browse_path(request(BrowseKind::save_archive, c.current), nullptr, dialogs);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(dialogs.opened, Dialog::save_file);
    EXPECT_EQ(dialogs.seen.start_folder, c.start);
    EXPECT_EQ(dialogs.seen.proposed_name, c.name);
    EXPECT_EQ(dialogs.seen.filters, std::vector<FileFilter>{archive_file_filter()});
  }
}

TEST(BrowsePath, SavedNameWithoutExtensionGainsTheArchiveOne) {
  // Only the last dot of the last component counts. In ".settings" it stands at position 0 and is
  // no extension, so the name gains one; in "backup." it stands at position 6, so the name is left
  // alone. The dot in "out.d" belongs to a folder and is not looked at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/out/backup", "/out/backup.varnwick"},
      {"/out/backup.zip", "/out/backup.zip"},
      {"/out/.settings", "/out/.settings.varnwick"},
      {"/out/backup.", "/out/backup."},
      {"/out.d/backup", "/out.d/backup.varnwick"},
      {"/out/b.varnwick", "/out/b.varnwick"},
  };
  for (const auto& [chosen, expected] : cases) {
    FakeDialogs dialogs(choose(chosen));
    auto answer = browse_path(request(BrowseKind::save_archive), nullptr, dialogs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, expected);
  }
}

TEST(BrowsePath, OpenArchiveShowsOnlyTheArchiveFilter) {
  FakeDialogs dialogs(choose("/archives/My Backup.VARNWICK"));
  // Only the address matters: it stands in for a window handle and must reach the dialog
  // unchanged.
  int window = 0;
  auto answer = browse_path(request(BrowseKind::open_archive), &window, dialogs);
  ASSERT_TRUE(answer);
  // An opened file's path comes back as chosen: the upper-case extension is kept, and the file
  // does not have to exist.
  EXPECT_EQ(*answer, "/archives/My Backup.VARNWICK");
  EXPECT_EQ(dialogs.opened, Dialog::open_file);
  EXPECT_EQ(dialogs.seen.parent, &window);
  ASSERT_EQ(dialogs.seen.filters.size(), 1u);
  EXPECT_EQ(dialogs.seen.filters[0].label, "Varnwick (*.varnwick)");
  EXPECT_EQ(dialogs.seen.filters[0].extensions, std::vector<std::string>{"varnwick"});
}

TEST(BrowsePath, CancelIsNullForEveryKind) {
  for (BrowseKind kind : {BrowseKind::folder, BrowseKind::open_archive, BrowseKind::save_archive,
                          BrowseKind::profile}) {
    FakeDialogs dialogs;
    // The profile request here has no installation and no source profile. Cancelling still
    // succeeds, because those are checked only once a folder has been chosen.
    auto answer = browse_path(request(kind, "/x"), nullptr, dialogs);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());
  }
}

TEST(BrowsePath, DialogFailuresAndNonTextPathsAreBrowseErrors) {
  const AppError browse_error("FILE_DIALOG", "browse.error");
  FakeDialogs failing{DialogAnswer(std::unexpected(browse_error))};
  EXPECT_EQ(browse_path(request(BrowseKind::folder), nullptr, failing).error(), browse_error);
  for (BrowseKind kind : {BrowseKind::folder, BrowseKind::open_archive, BrowseKind::save_archive}) {
    // The bytes FF and FE occur in no valid UTF-8 text. For a saved archive the name has no dot,
    // so the extension is added first and the whole path is then refused.
    FakeDialogs dialogs(choose("/games/\xFF\xFE"));
    EXPECT_EQ(browse_path(request(kind), nullptr, dialogs).error(), browse_error);
  }
}

// inst/_retail_ is an installation with one account, realm and character; twin/_retail_ is a
// second one whose path shares a text prefix with it.
class ProfileBrowseTest : public ::testing::Test {
 protected:
  // `tmp_` is a member and so exists before this body runs. Both roots get the same tree, which
  // lets a test choose a folder of the right shape in the wrong installation.
  ProfileBrowseTest() {
    for (const std::string& root : {installation(), tmp_ / "inst/_retail_2"}) {
      make_dirs(root + "/Interface/AddOns");
      make_dirs(root + "/WTF/Account/ACC 1/Realm Name/Char");
    }
  }

  std::string installation() const { return tmp_ / "inst/_retail_"; }

  // The default source has four segments, so a realm folder is expected as the choice. SOURCE does
  // not exist on disk: only the form and depth of the source profile count.
  BrowseRequest profile(std::string source = "WTF/Account/SOURCE/Other Realm") const {
    BrowseRequest r = request(BrowseKind::profile, "/ignored");
    r.installation = installation();
    r.source_profile = std::move(source);
    return r;
  }

  // Also checks that a folder dialog was opened, so each refusal seen through this helper came
  // after the user had chosen.
  Result<std::optional<std::string>> pick(const BrowseRequest& r, const std::string& chosen) {
    FakeDialogs dialogs(choose(chosen));
    auto answer = browse_path(r, nullptr, dialogs);
    EXPECT_EQ(dialogs.opened, Dialog::folder);
    return answer;
  }

  TempDir tmp_;
};

TEST_F(ProfileBrowseTest, RealmFolderAnswersItsPathBelowTheInstallation) {
  // The slash at the end disappears when the path is split into components, so the answer has
  // none.
  FakeDialogs dialogs(choose(installation() + "/WTF/Account/ACC 1/Realm Name/"));
  auto answer = browse_path(profile(), nullptr, dialogs);
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_EQ(answer->value_or(""), "WTF/Account/ACC 1/Realm Name");
  EXPECT_EQ(dialogs.seen.start_folder, installation() + "/WTF/Account");

  // The depth follows the source: three segments ask for an account folder, five for a character
  // folder.
  EXPECT_EQ(*pick(profile("WTF/Account/SOURCE"), installation() + "/WTF/Account/ACC 1"), "WTF/Account/ACC 1");
  EXPECT_EQ(*pick(profile("WTF/Account/S/R/C"), installation() + "/WTF/Account/ACC 1/Realm Name/Char"),
            "WTF/Account/ACC 1/Realm Name/Char");
}

TEST_F(ProfileBrowseTest, NoStartFolderWithoutAccountFolder) {
  BrowseRequest r = profile();
  r.installation = tmp_ / "nowhere";
  // The dialog is opened without a start folder and cancelled, so the request succeeds even though
  // the installation does not exist.
  FakeDialogs dialogs;
  EXPECT_TRUE(browse_path(r, nullptr, dialogs));
  EXPECT_FALSE(dialogs.seen.start_folder);
}

TEST_F(ProfileBrowseTest, FoldersOutsideTheProfileShapeAreRefused) {
  make_dirs(installation() + "/WTF/Account/ACC 1/SavedVariables");
  make_dirs(tmp_ / "elsewhere/Realm");
  // The link's own name is at the right depth, but the folder behind it lies outside the
  // installation.
  make_symlink(tmp_ / "elsewhere/Realm", installation() + "/WTF/Account/ACC 1/Linked Realm");
  make_dirs(installation() + "/Interface/AddOns/X/Y");
  const std::string base = installation() + "/WTF/Account/ACC 1";
  struct Case {
    const char* name;
    std::string chosen;
    AppError error;
  };
  // The default source asks for four components. SavedVariables and Interface/AddOns/X/Y both have
  // four, so depth alone does not refuse them: the first fails the profile path rules, the second
  // the comparison with "WTF" and "Account". For _retail_2 the component differs from _retail_,
  // although the text begins alike.
  const std::vector<Case> cases = {
      {"account folder, one level too high", base, kMapping},
      {"character folder, one level too deep", base + "/Realm Name/Char", kMapping},
      {"another installation with a shared prefix", tmp_ / "inst/_retail_2/WTF/Account/ACC 1/Realm Name",
       kMapping},
      {"folder reached through a link", base + "/Linked Realm", kMapping},
      {"realm folder named SavedVariables", base + "/SavedVariables", kMapping},
      {"outside WTF", installation() + "/Interface/AddOns/X/Y", kMapping},
      {"missing folder", base + "/Gone", kMapping},
      {"relative folder", "WTF/Account/ACC 1/Realm Name", kMapping},
      {"the installation itself", installation(), kMapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = pick(profile(), c.chosen);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST_F(ProfileBrowseTest, RequestRulesAreCheckedAfterTheDialog) {
  // This folder is a right answer for the default request, so each refusal below comes from the
  // request itself.
  const std::string chosen = installation() + "/WTF/Account/ACC 1/Realm Name";
  BrowseRequest no_installation = profile();
  no_installation.installation.reset();
  BrowseRequest no_source = profile();
  no_source.source_profile.reset();
  BrowseRequest not_an_installation = profile();
  // The folder holds two installations but is not one itself.
  not_an_installation.installation = tmp_ / "inst";
  BrowseRequest relative_installation = profile();
  relative_installation.installation = "inst/_retail_";
  struct Case {
    const char* name;
    BrowseRequest request;
    AppError error;
  };
  // The error tells the cases apart: an absent field is a browse error, a source with ".." breaks
  // the general path rules and gives INVALID_ARCHIVE, and the rest are mapping errors. The source
  // is validated before the installation is looked at.
  const std::vector<Case> cases = {
      {"no installation", no_installation, AppError("FILE_DIALOG", "browse.error")},
      {"no source profile", no_source, AppError("FILE_DIALOG", "browse.error")},
      {"source of two segments", profile("WTF/Account"), kMapping},
      {"source outside Account", profile("WTF/Other/A/R"), kMapping},
      {"source breaking path rules", profile("WTF/Account/../R"), AppError("INVALID_ARCHIVE", "export.invalidArchive")},
      {"not an installation", not_an_installation, kMapping},
      {"relative installation", relative_installation, kMapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = pick(c.request, chosen);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

// An edition whose folders are spelled "Wtf/account": the game finds them as "WTF/Account", and
// so does an import, so the answer names the chosen realm folder.
TEST_F(ProfileBrowseTest, AnEditionSpelledOtherwiseAnswersTheGamesSpelling) {
  TempDir other;
  const std::string root = other / "_classic_";
  // These folders are spelled otherwise too, so the installation check must accept them before the
  // profile path is reached.
  make_dirs(root + "/interface/Addons");
  make_dirs(root + "/Wtf/account/ACC 1/Realm Name");
  BrowseRequest r = profile();
  r.installation = root;
  auto answer = pick(r, root + "/Wtf/account/ACC 1/Realm Name");
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_EQ(answer->value_or(""), "WTF/Account/ACC 1/Realm Name");
}

// On this file system "wtf/account" and "WTF/Account" are two folders: answering
// "WTF/Account/..." for the first would send an import into a second, new tree.
TEST_F(ProfileBrowseTest, OtherSpellingOfAnotherFolderOrThroughALinkIsRefused) {
  // The fixture already has the same account and realm below "WTF/Account", so the answer's text
  // would name an existing folder. Only the comparison of device and inode shows that it is not
  // the chosen one.
  make_dirs(installation() + "/wtf/account/ACC 1/Realm Name");
  auto answer = pick(profile(), installation() + "/wtf/account/ACC 1/Realm Name");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kMapping);

  // A link is no second spelling of a folder: the answer would lead an import through it.
  TempDir other;
  const std::string root = other / "_classic_";
  make_dirs(root + "/Interface/AddOns");
  make_dirs(root + "/WTF/account/acc 2/realm two");
  // The chosen path below goes through the real folder "account" and contains no link. The link is
  // met only when the answer, spelled "WTF/Account", is looked up.
  make_symlink("account", root + "/WTF/Account");
  BrowseRequest r = profile();
  r.installation = root;
  auto linked = pick(r, root + "/WTF/account/acc 2/realm two");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kMapping);
}

// Bind mounts give "WTF/Account" and "wtf/account" one folder, as a disk that ignores letter
// case would; but a mount below the installation is a reparse point to the game, which the
// lookup refuses even on the same file system, so the chosen folder is not taken.
TEST_F(ProfileBrowseTest, OtherSpellingOfTheSameFolderThroughABindMountIsRefused) {
  const std::string root = tmp_ / "ci/_classic_";
  make_dirs(root + "/Interface/AddOns");
  make_dirs(root + "/wtf/account/acc 2/realm two");
  make_dirs(root + "/wtf/Account");
  make_dirs(root + "/WTF");
  BrowseRequest r = profile();
  r.installation = root;
  // The result comes back as text, so success is reported as the path and an error as its
  // diagnostic.
  testing::PrivateMountsRun run = testing::run_with_private_mounts([&]() -> std::string {
    if (!testing::bind_mount(root + "/wtf/account", root + "/wtf/Account") ||
        !testing::bind_mount(root + "/wtf", root + "/WTF")) {
      // This text differs from the expected diagnostic, so a mount that is refused here fails the
      // test and does not pass for a refused folder.
      return "bind mount refused";
    }
    FakeDialogs dialogs(choose(root + "/wtf/account/acc 2/realm two"));
    auto answer = browse_path(r, nullptr, dialogs);
    return answer ? **answer : answer.error().diagnostic();
  });
  // Where private mounts cannot be had, the test is skipped and not failed.
  if (run.outcome == testing::PrivateMountsRun::Outcome::unavailable) GTEST_SKIP() << run.text;
  ASSERT_EQ(run.outcome, testing::PrivateMountsRun::Outcome::done) << run.text;
  EXPECT_EQ(run.text, kMapping.diagnostic());
}

TEST(BrowseRequestDecoding, RefusesUnknownKeysAndInexactKinds) {
  auto ok = decode_browse_request(Json::parse(
      R"({"kind":"profile","title":"t","current":"","installation":null,"sourceProfile":"WTF/Account/A"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, BrowseKind::profile);
  // A null installation decodes like an absent one.
  EXPECT_FALSE(ok->installation);
  EXPECT_EQ(ok->source_profile, "WTF/Account/A");

  // Each object breaks one rule: a kind in capitals, an unknown key, no title, a null where text
  // is required, and a number as installation.
  for (const char* bad : {R"({"kind":"FOLDER","title":"t","current":""})",
                          R"({"kind":"folder","title":"t","current":"","extra":1})",
                          R"({"kind":"folder","current":""})",
                          R"({"kind":"folder","title":"t","current":null})",
                          R"({"kind":"folder","title":"t","current":"","installation":3})"}) {
    EXPECT_FALSE(decode_browse_request(Json::parse(bad))) << bad;
  }
}

TEST(BrowseRequestDecoding, RefusesTextsTooLongForTheDesktop) {
  const auto decode = [](const char* key, std::size_t size) {
    Json request = {{"kind", "profile"}, {"title", "t"}, {"current", ""}, {"installation", "/games"}};
    request[key] = std::string(size, 'x');
    return decode_browse_request(request);
  };
  for (auto [key, cap] : {std::pair{"title", 1024u}, std::pair{"current", 4096u}, std::pair{"installation", 4096u}}) {
    // The limit itself is still accepted: a title of 1024 bytes passes and one of 1025 is refused.
    // The decoder looks only at the length, so an installation made of "x" characters passes here
    // although it is no absolute path.
    EXPECT_TRUE(decode(key, cap)) << key;
    auto refused = decode(key, cap + 1);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(), fmt::format("`{}` is longer than {} bytes", key, cap));
  }
}

// The installed dialogs are shared by the whole process. Taking them out at the end of the scope
// keeps them from later tests, one of which needs none to be installed.
class ScopedDialogs {
 public:
  explicit ScopedDialogs(std::shared_ptr<FakeDialogs> dialogs) { install_file_dialogs(std::move(dialogs)); }
  ~ScopedDialogs() { install_file_dialogs(nullptr); }
};

// Turns the reply into a pair: true with the value when resolved, false with the error when
// rejected. It keeps only a pointer, so the promise must outlive it. A promise can be set once, so
// a second reply would throw.
class PromiseReply : public ReplyChannel {
 public:
  explicit PromiseReply(std::promise<std::pair<bool, Json>>& promise) : promise_(&promise) {}
  void resolve(Json value) override { promise_->set_value({true, std::move(value)}); }
  void reject(Json value) override { promise_->set_value({false, std::move(value)}); }

 private:
  std::promise<std::pair<bool, Json>>* promise_;
};

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const Json&) override { ADD_FAILURE() << "browse_path sent an event"; }
};

// Sends one call and blocks until its reply arrives; a command that never replied would hang the
// test here.
std::pair<bool, Json> call_browse(Json args) {
  Dispatcher dispatcher(std::make_shared<ManagedStates>("/unused"), std::make_shared<NoEvents>(),
                        std::make_shared<WorkerPool>(2));
  std::promise<std::pair<bool, Json>> promise;
  auto answered = promise.get_future();
  CommandCall call{"browse_path", std::move(args), std::make_unique<PromiseReply>(promise)};
  EXPECT_TRUE(dispatcher.dispatch_command(call));
  return answered.get();
}

TEST(BrowsePathCommand, AnswersThroughTheDispatcher) {
  auto dialogs = std::make_shared<FakeDialogs>(choose("/out/backup"));
  ScopedDialogs installed(dialogs);
  auto [ok, value] = call_browse({{"request", {{"kind", "save_archive"}, {"title", "Save"}, {"current", ""}}}});
  EXPECT_TRUE(ok);
  // The added extension shows that the request was decoded, the dialog answered and the choice
  // completed on the way through.
  EXPECT_EQ(value, "/out/backup.varnwick");
  EXPECT_EQ(dialogs->opened, Dialog::save_file);
}

TEST(BrowsePathCommand, BadRequestIsRefusedWithoutADialog) {
  auto dialogs = std::make_shared<FakeDialogs>(choose("/x"));
  ScopedDialogs installed(dialogs);
  // The first request has a kind in the wrong case, the second an unknown key. Both are refused
  // while the arguments are read, before anything is queued for the dialog thread.
  for (const Json& request : {Json{{"kind", "Folder"}, {"title", "t"}, {"current", ""}},
                              Json{{"kind", "folder"}, {"title", "t"}, {"current", ""}, {"path", "/x"}}}) {
    auto [ok, value] = call_browse({{"request", request}});
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string());
    EXPECT_TRUE(value.get<std::string>().starts_with("invalid args `request` for command `browse_path`: "))
        << value;
  }
  EXPECT_EQ(dialogs->opened, Dialog::none);
}

// A folder dialog that stays open until the test closes it, answering null.
class OpenUntilClosed : public FakeDialogs {
 public:
  // Signals that it is open, then blocks the thread that called it. Promises can be set and read
  // once, so an object serves a single dialog. It does not go through `record`, so `opened` stays
  // `none`.
  DialogAnswer choose_folder(const DialogOptions&) override {
    opened_.set_value();
    closed_.get_future().wait();
    return std::optional<std::string>();
  }
  void wait_open() { open_.wait(); }
  void close() { closed_.set_value(); }

 private:
  std::promise<void> opened_;
  // Must be declared after `opened_`, since members are initialized in that order and this one
  // takes its future from it.
  std::shared_future<void> open_ = opened_.get_future().share();
  std::promise<void> closed_;
};

// Goes through run_blocking, so it needs the dispatcher's worker, which is what the test below
// checks is free.
CommandResult answers_at_once(CommandRequest& request) {
  return request.run_blocking([]() -> Result<Json> { return Json("here"); });
}

// The dispatcher has a single worker here: were it held by the open dialog, the second command
// would wait for the dialog to close.
TEST(BrowsePathCommand, AnOpenDialogHoldsNoCommandWorker) {
  auto dialogs = std::make_shared<OpenUntilClosed>();
  ScopedDialogs installed(dialogs);
  // A table of its own lets the test call a second command beside browse_path.
  const CommandEntry table[] = {{"browse_path", browse_path_command, "FILE_DIALOG", "browse.error"},
                                {"other", answers_at_once, "STORAGE_UNAVAILABLE", "errors.storage"}};
  Dispatcher dispatcher(std::make_shared<ManagedStates>("/unused"), std::make_shared<NoEvents>(),
                        std::make_shared<WorkerPool>(1), table);
  std::promise<std::pair<bool, Json>> browsed, other;
  auto browse_answer = browsed.get_future();
  auto other_answer = other.get_future();
  CommandCall browse{"browse_path", {{"request", {{"kind", "folder"}, {"title", "t"}, {"current", ""}}}},
                     std::make_unique<PromiseReply>(browsed)};
  ASSERT_TRUE(dispatcher.dispatch_command(browse));
  // Without this wait the other command could run before the dialog had opened, and the test would
  // prove nothing.
  dialogs->wait_open();
  CommandCall call{"other", Json::object(), std::make_unique<PromiseReply>(other)};
  ASSERT_TRUE(dispatcher.dispatch_command(call));
  // The results are stored and checked only after the dialog is closed, so a failed check cannot
  // leave the dialog's thread blocked. The limit of ten seconds turns a held worker into a failure
  // instead of a hang.
  const bool other_answered = other_answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A wait of zero only asks whether the answer is there yet.
  const bool browse_waits = browse_answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
  dialogs->close();
  EXPECT_TRUE(other_answered) << "the other command waited for the dialog";
  EXPECT_TRUE(browse_waits) << "browse_path answered before its dialog closed";
  EXPECT_EQ(other_answer.get(), (std::pair<bool, Json>{true, "here"}));
  // Closing this dialog counts as cancelling, so the command answers null.
  EXPECT_EQ(browse_answer.get(), (std::pair<bool, Json>{true, nullptr}));
}

TEST(BrowsePathCommand, WithoutDialogsTheUserTypesThePath) {
  // Nothing is installed here, so the command fails before browse_path is called. The request
  // itself is valid, which is why the error is an object and not an argument text.
  auto [ok, value] = call_browse({{"request", {{"kind", "folder"}, {"title", "t"}, {"current", ""}}}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, (Json{{"code", "FILE_DIALOG"}, {"messageKey", "browse.error"}}));
}

}  // namespace
}  // namespace varnwick::app
