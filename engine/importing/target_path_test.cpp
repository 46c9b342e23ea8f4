#include "engine/importing/target_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::FakeInstallation;
using testing::ScopedFaults;
using testing::TempDirTest;

using testing::kInvalidArchive;

AppError unsafe(std::string_view relative) {
  return AppError("IMPORT_FAILED", "import.unsafePath").with_context(relative);
}

class ResolveTargetTest : public TempDirTest {
 protected:
  ResolveTargetTest() : game(dir / "game") {
    game.file("WTF/Config.wtf", "SET a 1\n")
        .file("WTF/Account/ACC/SavedVariables/Addon.lua", "x")
        .folder("WTF/Account/ACC/Realm/Hero")
        .file("Interface/AddOns/Stra\xC3\x9F" "e/Stra\xC3\x9F" "e.toc", "## Title: x\n")
        .link("WTF/Account/Linked", dir / "outside")
        .link("WTF/bindings-cache.wtf", dir / "outside/file")
        .fifo("WTF/pipe.wtf")
        .fifo("WTF/Account/ACC/pipe");
    testing::write_file(dir / "outside/file", "not the game's");
  }

  FakeInstallation game;
};

TEST_F(ResolveTargetTest, ExistingAndMissingPathsResolveBelowTheRoot) {
  struct Case {
    std::string relative;
    std::string resolved;
    bool exists;
  };
  const Case cases[] = {
      {"WTF/Config.wtf", "WTF/Config.wtf", true},
      {"WTF/Account/ACC/SavedVariables/Addon.lua", "WTF/Account/ACC/SavedVariables/Addon.lua", true},
      // Missing file, missing folders: the path goes on as given.
      {"WTF/New.wtf", "WTF/New.wtf", false},
      {"WTF/Account/NEW/Realm/Hero/SavedVariables/x.lua", "WTF/Account/NEW/Realm/Hero/SavedVariables/x.lua", false},
  };
  for (const Case& c : cases) {
    auto target = resolve_target(game.root(), c.relative);
    ASSERT_TRUE(target) << c.relative << ": " << target.error().diagnostic();
    EXPECT_EQ(target->relative, c.resolved);
    EXPECT_EQ(target->path, game / c.resolved);
    EXPECT_EQ(target->exists(), c.exists) << c.relative;
  }
}

// Wine ignores letter case: the file the game reads under another spelling is the target.
TEST_F(ResolveTargetTest, OtherLetterCaseFindsTheSpellingOnDisk) {
  struct Case {
    std::string relative;
    std::string resolved;
  };
  const Case cases[] = {
      {"WTF/config.wtf", "WTF/Config.wtf"},
      {"WTF/CONFIG.WTF", "WTF/Config.wtf"},
      {"WTF/account/acc/savedvariables/ADDON.lua", "WTF/Account/ACC/SavedVariables/Addon.lua"},
      // A missing file in a folder found under another spelling.
      {"WTF/ACCOUNT/Acc/realm/hero/new.lua", "WTF/Account/ACC/Realm/Hero/new.lua"},
      // Upper-cased letter by letter, "ß" staying "ß".
      {"Interface/AddOns/STRA\xC3\x9F" "E/stra\xC3\x9F" "e.TOC", "Interface/AddOns/Stra\xC3\x9F" "e/Stra\xC3\x9F" "e.toc"},
  };
  for (const Case& c : cases) {
    auto target = resolve_target(game.root(), c.relative);
    ASSERT_TRUE(target) << c.relative << ": " << target.error().diagnostic();
    EXPECT_EQ(target->relative, c.resolved);
    EXPECT_EQ(target->path, game / c.resolved);
    EXPECT_EQ(target->exists(), !c.resolved.ends_with("new.lua")) << c.relative;
  }
}

// The game compares names code unit by code unit, upper-cased: no expansion, no folding.
TEST_F(ResolveTargetTest, OnlyNamesTheGameTakesForOneResolveIntoEachOther) {
  game.file("WTF/Account/ACC/Silvermoon/Weiss/AddOns.txt", "weiss")
      .file("WTF/Account/ACC/Silvermoon/I\u015EIK/AddOns.txt", "isik");
  struct Case {
    std::string relative;
    std::string resolved;
    bool exists;
  };
  const Case cases[] = {
      // Another character: a new folder beside Weiss, never Weiss's file.
      {"WTF/Account/ACC/Silvermoon/Wei\u00DF/AddOns.txt", "WTF/Account/ACC/Silvermoon/Wei\u00DF/AddOns.txt", false},
      {"WTF/Account/ACC/Silvermoon/WEISS/AddOns.txt", "WTF/Account/ACC/Silvermoon/Weiss/AddOns.txt", true},
      // ı and i both upper-case to I: the one folder the game reads.
      {"WTF/Account/ACC/Silvermoon/I\u015F\u0131k/AddOns.txt", "WTF/Account/ACC/Silvermoon/I\u015EIK/AddOns.txt", true},
      {"WTF/Account/ACC/Silvermoon/i\u015Fik/AddOns.txt", "WTF/Account/ACC/Silvermoon/I\u015EIK/AddOns.txt", true},
      // The dotted capital İ is no I.
      {"WTF/Account/ACC/Silvermoon/\u0130\u015EIK/AddOns.txt", "WTF/Account/ACC/Silvermoon/\u0130\u015EIK/AddOns.txt", false},
  };
  for (const Case& c : cases) {
    auto target = resolve_target(game.root(), c.relative);
    ASSERT_TRUE(target) << c.relative << ": " << target.error().diagnostic();
    EXPECT_EQ(target->relative, c.resolved) << c.relative;
    EXPECT_EQ(target->exists(), c.exists) << c.relative;
  }
}

TEST_F(ResolveTargetTest, TwoSpellingsOfOneNameAreRefusedUnlessOneIsExact) {
  game.file("WTF/CONFIG.WTF", "other");
  // The exact name is taken first.
  EXPECT_EQ(resolve_target(game.root(), "WTF/Config.wtf")->relative, "WTF/Config.wtf");
  EXPECT_EQ(resolve_target(game.root(), "WTF/CONFIG.WTF")->relative, "WTF/CONFIG.WTF");
  // Otherwise the game may see either: refused.
  EXPECT_EQ(resolve_target(game.root(), "WTF/config.wtf").error(), unsafe("WTF/config.wtf"));
  game.folder("WTF/account");
  EXPECT_EQ(resolve_target(game.root(), "WTF/ACCOUNT/x.lua").error(), unsafe("WTF/ACCOUNT/x.lua"));
}

TEST_F(ResolveTargetTest, RedirectingEntriesAnywhereOnThePathAreRefused) {
  const std::string cases[] = {
      "WTF/Account/Linked/x.lua",       // a link to a folder outside
      "WTF/account/linked/x.lua",       // the same found under another spelling
      "WTF/bindings-cache.wtf",         // a link as the target
      "WTF/pipe.wtf",                   // a FIFO as the target
      "WTF/Account/ACC/pipe/x.lua",     // a FIFO where a folder is needed
      "WTF/Config.wtf/x.lua",           // a file where a folder is needed
      "WTF/Account/ACC/Realm/Hero",     // a folder as the target
      "WTF/Account/ACC/SavedVariables", // the same
  };
  for (const std::string& relative : cases) {
    auto target = resolve_target(game.root(), relative);
    ASSERT_FALSE(target) << relative;
    EXPECT_EQ(target.error(), unsafe(relative)) << relative;
  }
  EXPECT_EQ(fs::symlink_status(game / "WTF/Account/Linked").type(), fs::file_type::symlink);
}

// A bind mount of the same file system shares the device number of the folders around it: only
// the mount id tells it apart, in the one-open path and in the name-by-name walk alike.
TEST_F(ResolveTargetTest, BindMountsOfTheSameFileSystemBelowTheRootAreRefused) {
  testing::write_file(dir / "elsewhere/ACC/SavedVariables/Addon.lua", "another folder's");
  testing::PrivateMountsRun run = testing::run_with_private_mounts([&]() -> std::string {
    const std::string bound_folder = (game / "WTF/Account/Bound");
    fs::create_directories(bound_folder);
    if (!testing::bind_mount((dir / "elsewhere/ACC"), bound_folder)) return "mount refused";
    if (!testing::bind_mount((dir / "outside/file"), (game / "WTF/Config.wtf"))) {
      return "mount refused";
    }
    std::string answers;
    for (const std::string relative : {
             "WTF/Account/Bound/SavedVariables/Addon.lua",  // a mounted folder, spelt as on disk
             "WTF/account/bound/SavedVariables/Addon.lua",  // the same found name by name
             "WTF/Account/Bound/SavedVariables/New.lua",    // a missing file below it
             "WTF/Config.wtf",                              // a mounted file as the target
             "WTF/config.wtf",                              // the same under another spelling
         }) {
      auto target = resolve_target(game.root(), relative);
      answers += relative + ": " + (target ? std::string("resolved") : target.error().diagnostic()) + "\n";
    }
    // Beside them the installation still resolves.
    auto plain = resolve_target(game.root(), "WTF/Account/ACC/SavedVariables/Addon.lua");
    answers += plain ? "plain: resolved" : "plain: " + plain.error().diagnostic();
    return answers;
  });
  if (run.outcome == testing::PrivateMountsRun::Outcome::unavailable) GTEST_SKIP() << run.text;
  ASSERT_EQ(run.outcome, testing::PrivateMountsRun::Outcome::done) << run.text;
  std::string expected;
  for (const std::string relative : {"WTF/Account/Bound/SavedVariables/Addon.lua",
                                     "WTF/account/bound/SavedVariables/Addon.lua",
                                     "WTF/Account/Bound/SavedVariables/New.lua", "WTF/Config.wtf", "WTF/config.wtf"}) {
    expected += relative + ": " + unsafe(relative).diagnostic() + "\n";
  }
  EXPECT_EQ(run.text, expected + "plain: resolved");
}

TEST_F(ResolveTargetTest, PathsOutsideTheArchiveRulesAreRefusedFirst) {
  const std::string cases[] = {
      "WTF/../../outside/file",
      "WTF/./Config.wtf",
      "WTF\\Config.wtf",
      "/etc/passwd",
      "C:/Windows/win.ini",
      "WTF/CON",
      "WTF/aux.lua",
      "WTF/" + std::string(256, 'a'),
      "WTF",
      "Interface/AddOns",
      "Interface/Only.lua",
      "wtf/Config.wtf",
      "",
  };
  for (const std::string& relative : cases) {
    auto target = resolve_target(game.root(), relative);
    ASSERT_FALSE(target) << relative;
    EXPECT_EQ(target.error(), kInvalidArchive) << relative;
  }
}

TEST_F(ResolveTargetTest, RootMustBeAPlainFolder) {
  auto missing = resolve_target(dir / "nowhere", "WTF/Config.wtf");
  EXPECT_EQ(missing.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 2"));
  fs::create_directory_symlink(game.root(), dir / "game-link");
  EXPECT_EQ(resolve_target(dir / "game-link", "WTF/Config.wtf").error(),
            AppError("IMPORT_FAILED", "import.unsafePath"));
}

TEST_F(ResolveTargetTest, FailedReadsAreMappedNotTakenForMissing) {
  {
    ScopedFaults faults;
    faults->fail_nth(Op::stat_at, 1, EIO);
    EXPECT_EQ(resolve_target(game.root(), "WTF/Config.wtf").error(),
              AppError("IMPORT_FAILED", "import.io").with_context("OS 5"));
  }
  {
    // The scan for another spelling: a listing that fails midway is no "missing".
    ScopedFaults faults;
    faults->fail_nth(Op::list_next, 1, EIO);
    EXPECT_EQ(resolve_target(game.root(), "WTF/config.wtf").error(),
              AppError("IMPORT_FAILED", "import.io").with_context("OS 5"));
  }
}

TEST_F(ResolveTargetTest, GameFoldersResolveTheSameWay) {
  auto folder = resolve_game_folder(game.root(), "WTF/account/acc");
  ASSERT_TRUE(folder) << folder.error().diagnostic();
  EXPECT_EQ(folder->relative, "WTF/Account/ACC");
  EXPECT_TRUE(folder->exists());
  EXPECT_FALSE(resolve_game_folder(game.root(), "WTF/Account/New")->exists());
  EXPECT_EQ(resolve_game_folder(game.root(), "WTF/Config.wtf").error(), unsafe("WTF/Config.wtf"));
  EXPECT_EQ(resolve_game_folder(game.root(), "WTF/Account/Linked").error(), unsafe("WTF/Account/Linked"));
}

TEST_F(ResolveTargetTest, HeldTargetKeepsItsFolderOpen) {
  auto held = hold_target(game.root(), "WTF/account/ACC/savedvariables/new.lua");
  ASSERT_TRUE(held) << held.error().diagnostic();
  EXPECT_TRUE(held->folder.valid());
  EXPECT_EQ(held->name, "new.lua");
  EXPECT_FALSE(held->target.exists());
  const auto inode = platform::lstat(game / "WTF/Account/ACC/SavedVariables/Addon.lua")->inode;
  // The folder moves away and a link to elsewhere takes its place: the handle still names the
  // folder that was checked.
  fs::rename(game / "WTF/Account/ACC/SavedVariables", game / "WTF/Account/ACC/Moved");
  fs::create_directory_symlink(dir / "outside", game / "WTF/Account/ACC/SavedVariables");
  auto info = platform::stat_at(held->folder, "Addon.lua");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->inode, inode);

  // A missing folder cannot be held.
  auto deep = hold_target(game.root(), "WTF/Account/NEW/x.lua");
  ASSERT_TRUE(deep);
  EXPECT_FALSE(deep->folder.valid());
}

// What a resolver answers for a path, for comparing with hold_target's answer.
std::string answer_of(const Result<HeldTarget>& held) {
  if (!held) return "error " + held.error().diagnostic();
  return held->target.relative + (held->target.exists() ? " exists" : " missing") +
         (held->folder.valid() ? " in " + held->name : " without folder");
}

// A pass's resolver answers every path as a lookup of its own would, however many folders it
// has met and whichever way it finds them, and again for paths asked a second time.
TEST_F(ResolveTargetTest, AResolverAnswersAsEachLookupDoes) {
  for (int a = 0; a < 80; ++a) game.file("Interface/AddOns/Addon" + std::to_string(a) + "/Addon.toc", "## x\n");
  game.file("WTF/CONFIG.WTF", "other");
  std::vector<std::string> paths = {
      "WTF/Config.wtf", "WTF/config.wtf", "WTF/New.wtf", "WTF/account/acc/savedvariables/ADDON.lua",
      "WTF/Account/NEW/Realm/x.lua", "WTF/Account/Linked/x.lua", "WTF/bindings-cache.wtf", "WTF/pipe.wtf",
      "WTF/Account/ACC/pipe/x.lua", "WTF/Config.wtf/x.lua", "WTF/Account/ACC/Realm/Hero", "../x.lua",
      "Interface/AddOns/STRA\xC3\x9F" "E/stra\xC3\x9F" "e.TOC", "Interface/AddOns/Stra\xC3\x9F" "e/new.lua",
      "Config.wtf"};
  for (int a = 0; a < 80; ++a) paths.push_back("Interface/AddOns/addon" + std::to_string(a) + "/ADDON.toc");
  auto root = open_installation_root(game.root());
  ASSERT_TRUE(root);
  for (auto folders : {TargetResolver::Folders::kept, TargetResolver::Folders::found_each_time}) {
    TargetResolver resolver(*root, folders);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : paths) {
        EXPECT_EQ(answer_of(resolver.hold(path)), answer_of(hold_target(*root, path))) << path;
      }
    }
    EXPECT_EQ(resolver.resolve_folder("WTF/account/acc")->relative, "WTF/Account/ACC");
  }
}

// Whether a file's folder exists is answered by the folders alone, with the lookup's own checks
// and errors for them; what stands at the file's name is never looked at.
TEST_F(ResolveTargetTest, FolderExistsAnswersForTheFoldersOfAFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"WTF/Config.wtf", "exists"},
      {"WTF/New.wtf", "exists"},                                // a missing file in a folder there
      {"WTF/account/acc/savedvariables/ADDON.lua", "exists"},   // another spelling on the way
      {"WTF/bindings-cache.wtf", "exists"},                     // a link as the file: not looked at
      {"WTF/Account/ACC/Realm/Hero", "exists"},                 // a folder as the file: the same
      {"WTF/Account/NEW/Realm/x.lua", "missing"},
      {"WTF/Account/Linked/x.lua", "unsafe"},                   // a link to a folder on the way
      {"WTF/Config.wtf/x.lua", "unsafe"},                       // a file where a folder is needed
      {"WTF/Account/ACC/pipe/x.lua", "unsafe"},                 // a FIFO where a folder is needed
  };
  auto root = open_installation_root(game.root());
  ASSERT_TRUE(root);
  for (auto folders : {TargetResolver::Folders::kept, TargetResolver::Folders::found_each_time}) {
    TargetResolver resolver(*root, folders);
    for (int round = 0; round < 2; ++round) {
      for (const auto& [relative, expected] : cases) {
        auto exists = resolver.folder_exists(relative);
        if (expected == "unsafe") {
          ASSERT_FALSE(exists) << relative;
          EXPECT_EQ(exists.error(), unsafe(relative)) << relative;
        } else {
          ASSERT_TRUE(exists) << relative << ": " << exists.error().diagnostic();
          EXPECT_EQ(*exists, expected == "exists") << relative;
        }
      }
    }
    // A path that breaks the archive's rules is refused as a lookup refuses it.
    EXPECT_EQ(resolver.folder_exists("../x.lua").error(), hold_target(*root, "../x.lua").error());
  }
}

// A resolver that keeps its folders answers as the installation was when it first needed a
// folder, until it forgets; one that finds them each time sees a folder made, or a link put on
// the way, at once. Both see an exact name that appears, but another spelling of a name only
// once they have forgotten the folder's listing.
TEST_F(ResolveTargetTest, AResolverSeesChangesAsItsKindSays) {
  auto root = open_installation_root(game.root());
  ASSERT_TRUE(root);
  TargetResolver kept(*root, TargetResolver::Folders::kept);
  TargetResolver each(*root, TargetResolver::Folders::found_each_time);
  for (TargetResolver* resolver : {&kept, &each}) {
    EXPECT_FALSE(resolver->hold("WTF/Account/NEW/x.lua")->folder.valid());
    EXPECT_FALSE(resolver->hold("WTF/Account/ACC/new.lua")->target.exists());
  }
  game.folder("WTF/Account/NEW").file("WTF/Account/ACC/new.lua", "x").file("WTF/Account/ACC/Other.lua", "y");
  EXPECT_FALSE(kept.hold("WTF/Account/NEW/x.lua")->folder.valid());
  EXPECT_TRUE(each.hold("WTF/Account/NEW/x.lua")->folder.valid());
  for (TargetResolver* resolver : {&kept, &each}) {
    EXPECT_TRUE(resolver->hold("WTF/Account/ACC/new.lua")->target.exists());
    EXPECT_FALSE(resolver->hold("WTF/Account/ACC/other.lua")->target.exists());
    resolver->forget();
    EXPECT_EQ(resolver->hold("WTF/Account/ACC/other.lua")->target.relative, "WTF/Account/ACC/Other.lua");
    EXPECT_TRUE(resolver->hold("WTF/Account/NEW/x.lua")->folder.valid());
  }

  fs::rename(game / "WTF/Account/ACC/SavedVariables", game / "WTF/Account/ACC/Moved");
  fs::create_directory_symlink(dir / "outside", game / "WTF/Account/ACC/SavedVariables");
  EXPECT_EQ(each.hold("WTF/Account/ACC/SavedVariables/Addon.lua").error(),
            unsafe("WTF/Account/ACC/SavedVariables/Addon.lua"));
  kept.forget();
  EXPECT_EQ(kept.hold("WTF/Account/ACC/SavedVariables/Addon.lua").error(),
            unsafe("WTF/Account/ACC/SavedVariables/Addon.lua"));
}

// After a folder is made, forget_missing lets go of what it changes: every folder seen missing
// (under any spelling), and the listing of the folder it was made in; the folders seen before
// and the listings of others stay.
TEST_F(ResolveTargetTest, ForgettingWhatANewFolderChangesKeepsTheRest) {
  auto root = open_installation_root(game.root());
  ASSERT_TRUE(root);
  TargetResolver kept(*root, TargetResolver::Folders::kept);
  EXPECT_FALSE(kept.hold("WTF/Account/NEW/x.lua")->folder.valid());
  EXPECT_FALSE(kept.hold("WTF/Account/new/Deep/y.lua")->folder.valid());
  EXPECT_FALSE(kept.hold("WTF/Account/ACC/new.lua")->target.exists());
  auto account = kept.resolve_folder("WTF/Account");
  ASSERT_TRUE(account && account->info);

  game.folder("WTF/Account/NEW/Deep").file("WTF/Account/ACC/Other.lua", "y");
  kept.forget_missing(*account->info);
  EXPECT_TRUE(kept.hold("WTF/Account/NEW/x.lua")->folder.valid());
  auto deep = kept.hold("WTF/Account/new/Deep/y.lua");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->folder.valid());
  EXPECT_EQ(deep->target.relative, "WTF/Account/NEW/Deep/y.lua");
  // ACC's listing, taken before, still answers for it.
  EXPECT_FALSE(kept.hold("WTF/Account/ACC/other.lua")->target.exists());
}

TEST_F(ResolveTargetTest, IdentityKeysOfOneFileAreEqual) {
  const auto key = [&](const std::string& relative) { return path_identity_key(game / relative); };
  auto existing = key("WTF/Config.wtf");
  ASSERT_TRUE(existing) << existing.error().diagnostic();
  EXPECT_EQ(key("WTF/CONFIG.WTF").value_or(""), *existing);
  // A file that does not exist yet, under an existing folder or several missing ones.
  EXPECT_EQ(key("WTF/Account/ACC/New.lua").value_or("a"), key("WTF/Account/ACC/NEW.LUA").value_or("b"));
  EXPECT_EQ(key("WTF/Account/X/Y/z.lua").value_or("a"), key("WTF/Account/x/y/Z.lua").value_or("b"));
  EXPECT_EQ(key("Interface/AddOns/Stra\xC3\x9F" "e/a").value_or("a"), key("Interface/AddOns/STRA\xC3\x9F" "E/A").value_or("b"));
  EXPECT_EQ(key("WTF/Account/I\u015F\u0131k/a").value_or("a"), key("WTF/Account/I\u015EIK/A").value_or("b"));
  // The game keeps "ß" and "ss" apart, and so does the key.
  EXPECT_NE(key("Interface/AddOns/Stra\xC3\x9F" "e/a").value_or("a"), key("Interface/AddOns/STRASSE/A").value_or("a"));
  // Another name is another key.
  EXPECT_NE(key("WTF/Config.wtf").value_or(""), key("WTF/Config.wtf.bak").value_or(""));
  // A second spelling of the root through a link is the same place.
  fs::create_directory_symlink(game.root(), dir / "alias");
  EXPECT_EQ(path_identity_key(dir / "alias/WTF/Config.wtf").value_or(""), *existing);
}

TEST(PathIdentityKey, PathsWithoutAnExistingAncestorAreRefused) {
  const AppError unsafe_path("IMPORT_FAILED", "import.unsafePath");
  EXPECT_EQ(path_identity_key("").error(), unsafe_path);
  EXPECT_EQ(path_identity_key("no-such-relative-name-here").error(), unsafe_path);
  ScopedFaults faults;
  faults->fail_nth(Op::lstat, 1, EACCES);
  EXPECT_EQ(path_identity_key("/tmp/x").error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 13"));
}

}  // namespace
}  // namespace varnwick
