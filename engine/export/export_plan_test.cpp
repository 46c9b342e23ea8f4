/*
 * Runs the planner against small installations built in temporary folders and compares paths,
 * errors and the filtered inventory exactly. One fixture holds a common installation and sends
 * selections through the whole of plan_export; tests that need an unusual tree build their own. A
 * second fixture calls collect_export_files directly, because the scan inside plan_export would
 * refuse some of the planted entries before the walk met them. Expected lists of planned paths are
 * in byte order, the order in which a plan holds its files.
 */
#include "engine/export/export_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/file_times.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::FakeInstallation;
using testing::TempDir;

// With these seven files the common installation has configuration at three levels: the
// installation, an account and a character. In a plan the realms' files precede the account's own,
// since "Realm1" sorts before "SavedVariables" and that before "config-cache.wtf".
constexpr std::string_view kAliceFoo = "WTF/Account/ALICE/SavedVariables/Foo.lua";
constexpr std::string_view kAliceCache = "WTF/Account/ALICE/config-cache.wtf";
constexpr std::string_view kHeroFoo = "WTF/Account/ALICE/Realm1/Hero/SavedVariables/Foo.lua";
constexpr std::string_view kHeroCache = "WTF/Account/ALICE/Realm1/Hero/config-cache.wtf";
constexpr std::string_view kAltBar = "WTF/Account/ALICE/Realm2/Alt/SavedVariables/Bar.lua";
constexpr std::string_view kBobBar = "WTF/Account/BOB/SavedVariables/Bar.lua";
constexpr std::string_view kConfig = "WTF/Config.wtf";

// Keeps the plan's order, so that the tests check the sorting along with the content.
std::vector<std::string> paths_of(const ExportPlan& plan) {
  std::vector<std::string> out;
  for (const PlannedFile& file : plan.files) out.push_back(file.path);
  return out;
}

// An element without the key, or with a value that is no string, throws and so fails the test.
std::vector<std::string> texts(const nlohmann::json& array, std::string_view key) {
  std::vector<std::string> out;
  for (const nlohmann::json& item : array) out.push_back(item.at(std::string(key)).get<std::string>());
  return out;
}

class ExportPlanTest : public ::testing::Test {
 protected:
  // Foo and Foo_Options both declare FooDB, which puts them in one group and makes files naming
  // Foo shared. BarDB has a single owner, so the Bar.lua files are the counterexample.
  ExportPlanTest() : install(dir / "_retail_") {
    install.addon("Foo", {{"Interface", "110005"}, {"SavedVariables", "FooDB"}})
        .addon_file("Foo", "code.lua", "print()")
        .addon("Foo_Options", {{"Interface", "110005"}, {"SavedVariables", "FooDB"}})
        .addon("Bar", {{"Interface", "110005"}, {"SavedVariables", "BarDB"}})
        .config_wtf("SET a 1")
        .account_saved_variables("ALICE", "Foo.lua", "FooDB = {}")
        .file(kAliceCache, "cache")
        .character_saved_variables("ALICE", "Realm1", "Hero", "Foo.lua", "FooDB = {}")
        .file(kHeroCache, "hero cache")
        .character_saved_variables("ALICE", "Realm2", "Alt", "Bar.lua", "BarDB = {}")
        .account_saved_variables("BOB", "Bar.lua", "BarDB = {}");
    // Lies beside the edition's folder, not inside it, and supplies the game version that the
    // plan's source is expected to show.
    testing::write_file(dir / ".build.info", "Branch!STRING:0|Active!DEC:1|Version!STRING:0|Product!STRING:0\n"
                                             "eu|1|11.0.5.57689|wow\n");
  }

  Result<ExportPlan> plan(Selection selection) {
    // The progress callback does nothing, and `cancel` stays unset unless a test sets it.
    return plan_export(install.root(), std::move(selection), cancel, [](std::uint64_t, std::uint64_t) {});
  }

  static Selection selective() {
    Selection s;
    s.mode = ExportMode::selective;
    return s;
  }

  // The order matters: `install` is built from `dir`, and members are made in order of declaration
  // and destroyed in reverse.
  TempDir dir;
  FakeInstallation install;
  CancelFlag cancel;
};

TEST_F(ExportPlanTest, FullPlanListsEveryFileWithSourceAndInventory) {
  Selection selection;
  selection.addon_ids = {"ignored"};  // emptied: a full export takes everything
  auto made = plan(selection);
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_EQ(made->root, install.root());
  // Equal to a default selection, which shows that the ignored addon id was cleared and not merely
  // skipped.
  EXPECT_EQ(made->selection, Selection{});
  EXPECT_THAT(paths_of(*made),
              ElementsAre("Interface/AddOns/Bar/Bar.toc", "Interface/AddOns/Foo/Foo.toc", "Interface/AddOns/Foo/code.lua",
                          "Interface/AddOns/Foo_Options/Foo_Options.toc", kHeroFoo, kHeroCache, kAltBar, kAliceFoo,
                          kAliceCache, kBobBar, kConfig));
  // The last entry is WTF/Config.wtf, because "Account" sorts before "Config.wtf".
  const PlannedFile& config = made->files.back();
  auto info = platform::lstat(install / kConfig);
  ASSERT_TRUE(info);
  // "SET a 1" has seven characters, and no line end is added.
  EXPECT_EQ(config.size, 7u);
  EXPECT_EQ(config.modified_ns, info->modified_ns);
  // Compared with a fresh lstat, so the plan must carry the real file's device and inode.
  EXPECT_EQ(config.identity, (FileIdentity{info->device, info->inode}));
  EXPECT_EQ(made->source, (Source{"_retail_", "retail", "11.0.5.57689"}));
  EXPECT_FALSE(made->inventory.at("installation").contains("path"));
  EXPECT_EQ(made->inventory.at("installation").at("variant"), "retail");
  EXPECT_THAT(texts(made->inventory.at("addons"), "id"), ElementsAre("Bar", "Foo", "Foo_Options"));
  EXPECT_EQ(made->inventory.at("profiles").at("configurations").size(), 7u);
  // Config.wtf and the account cache are shared; Foo.lua of ALICE names an addon whose
  // variables another addon writes too (so does Hero's).
  EXPECT_THAT(made->shared_configurations, ElementsAre(kHeroFoo, kAliceFoo, kAliceCache, kConfig));

  ExportSummary summary = summarize_export_plan(*made);
  EXPECT_EQ(summary.mode, ExportMode::full);
  // Four addon files, three .toc and one .lua, and seven configuration files.
  EXPECT_EQ(summary.file_count, 11u);
  std::uint64_t total = 0;
  for (const PlannedFile& file : made->files) total += file.size;
  EXPECT_EQ(summary.total_bytes, total);
  EXPECT_THAT(summary.addon_ids, ElementsAre("Bar", "Foo", "Foo_Options"));
  EXPECT_EQ(summary.shared_configurations, made->shared_configurations);
}

TEST_F(ExportPlanTest, InventoryPlanHasNoFilesButTheWholeInventory) {
  Selection selection;
  selection.mode = ExportMode::inventory;
  auto made = plan(selection);
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_THAT(made->files, IsEmpty());
  // The same list as for a full export: it comes from the resolved selection and not from the
  // planned files, of which there are none.
  EXPECT_THAT(made->shared_configurations, ElementsAre(kHeroFoo, kAliceFoo, kAliceCache, kConfig));
  EXPECT_EQ(made->inventory.at("addons").size(), 3u);
  EXPECT_EQ(made->inventory.at("profiles").at("configurations").size(), 7u);
  EXPECT_EQ(made->inventory.at("profiles").at("accounts").size(), 2u);
}

TEST_F(ExportPlanTest, EmptyTreesGiveAFullPlanWithoutFiles) {
  TempDir other;
  FakeInstallation empty(other / "_classic_");
  auto made = plan_export(empty.root(), Selection{}, cancel, {});
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_THAT(made->files, IsEmpty());
  // No .build.info lies beside this installation, so the version is absent rather than an empty
  // text.
  EXPECT_EQ(made->source, (Source{"_classic_", "classic", std::nullopt}));
}

// The game reads an edition whose folders are spelled interface/Addons and Wtf; the plan reads
// them there and names every file by its canonical path.
TEST_F(ExportPlanTest, AnEditionSpelledOtherwiseIsPlannedUnderTheCanonicalPaths) {
  TempDir other;
  FakeInstallation spelled(other / "_classic_");
  // The fixture's own Interface and WTF have to go first, or two spellings of one folder would
  // stand side by side.
  spelled.remove("Interface").remove("WTF")
      .file("interface/Addons/Atlas/Atlas.toc", "## Title: Atlas\n")
      .file("interface/Addons/Atlas/Atlas.lua", "Atlas = {}\n")
      .file("Wtf/Config.wtf", "SET a 1\n");
  // Both modes are tried because they start differently: the full plan at the two top folders, the
  // selective one at the addon's own folder.
  for (ExportMode mode : {ExportMode::full, ExportMode::selective}) {
    Selection selection;
    selection.mode = mode;
    if (mode == ExportMode::selective) selection.addon_ids = {"Atlas"};
    auto made = plan_export(spelled.root(), selection, cancel, {});
    ASSERT_TRUE(made) << made.error().diagnostic();
    std::vector<std::string> want = {"Interface/AddOns/Atlas/Atlas.lua", "Interface/AddOns/Atlas/Atlas.toc"};
    if (mode == ExportMode::full) want.emplace_back(kConfig);
    EXPECT_EQ(paths_of(*made), want);
  }
}

TEST_F(ExportPlanTest, SelectiveSelectionsPickTheirFiles) {
  struct Case {
    std::string name;
    Selection selection;
    std::vector<std::string> paths;
  };
  // Fills in a fresh selective selection, so a case states only the fields it is about.
  auto with = [](auto fill) {
    Selection s = selective();
    fill(s);
    return s;
  };
  const std::vector<std::string> foo_files = {"Interface/AddOns/Foo/Foo.toc", "Interface/AddOns/Foo/code.lua"};
  // The first case names Bar twice and expects one file: had the repeat survived, the plan would
  // fail with two equal paths. Choosing a group brings the files of its modules but none of their
  // saved variables, as include_associated is off.
  const Case cases[] = {
      {"one addon", with([](Selection& s) { s.addon_ids = {"Bar", "Bar"}; }), {"Interface/AddOns/Bar/Bar.toc"}},
      {"a group brings its modules", with([](Selection& s) { s.group_ids = {"Foo"}; }),
       {"Interface/AddOns/Foo/Foo.toc", "Interface/AddOns/Foo/code.lua", "Interface/AddOns/Foo_Options/Foo_Options.toc"}},
      {"an account, its own and its characters' files", with([](Selection& s) { s.accounts = {"ALICE"}; }),
       {std::string(kHeroFoo), std::string(kHeroCache), std::string(kAltBar), std::string(kAliceFoo),
        std::string(kAliceCache)}},
      {"a realm: its characters' files only",
       with([](Selection& s) { s.profiles = {{"ALICE", "Realm1", std::nullopt}}; }),
       {std::string(kHeroFoo), std::string(kHeroCache)}},
      {"a character", with([](Selection& s) { s.profiles = {{"ALICE", "Realm2", "Alt"}}; }), {std::string(kAltBar)}},
      {"shared files alone", with([](Selection& s) { s.include_shared = true; }),
       {std::string(kAliceCache), std::string(kConfig)}},
      {"an addon with its files", with([](Selection& s) {
         // Both Foo.lua files name the addon, one at account and one at character level. The
         // caches name no chosen addon and stay out.
         s.addon_ids = {"Foo"};
         s.include_associated = true;
       }),
       {foo_files[0], foo_files[1], std::string(kHeroFoo), std::string(kAliceFoo)}},
      {"associated files stay inside the chosen profile", with([](Selection& s) {
         // Neither Foo.lua lies in Alt's profile, so the flag adds nothing. Alt's Bar.lua comes in
         // through the profile alone, although Bar was not chosen.
         s.addon_ids = {"Foo"};
         s.include_associated = true;
         s.profiles = {{"ALICE", "Realm2", "Alt"}};
       }),
       {foo_files[0], foo_files[1], std::string(kAltBar)}},
      {"shared files of the installation join a chosen profile", with([](Selection& s) {
         // ALICE's config-cache.wtf is shared too but lies at account level, which a choice of
         // Realm1 does not cover. WTF/Config.wtf joins through its installation scope.
         s.include_shared = true;
         s.profiles = {{"ALICE", "Realm1", std::nullopt}};
       }),
       {std::string(kHeroFoo), std::string(kHeroCache), std::string(kConfig)}},
      {"a configuration file by path", with([](Selection& s) { s.configuration_paths = {std::string(kBobBar)}; }),
       {std::string(kBobBar)}},
  };
  for (const Case& c : cases) {
    auto made = plan(c.selection);
    ASSERT_TRUE(made) << c.name << ": " << made.error().diagnostic();
    EXPECT_THAT(paths_of(*made), ElementsAreArray(c.paths)) << c.name;
    // A selective plan keeps the selection word for word, the repeated "Bar" included.
    EXPECT_EQ(made->selection, c.selection) << c.name;
  }
}

TEST_F(ExportPlanTest, SelectiveInventoryKeepsOnlyWhatWasChosen) {
  Selection selection = selective();
  selection.group_ids = {"Foo"};
  // The chosen profile has to shrink the account tree as well: BOB, Realm2 and Alt must be gone
  // below.
  selection.profiles = {{"ALICE", "Realm1", "Hero"}};
  auto made = plan(selection);
  ASSERT_TRUE(made) << made.error().diagnostic();
  const nlohmann::json& inventory = made->inventory;
  EXPECT_THAT(texts(inventory.at("addons"), "id"), ElementsAre("Foo", "Foo_Options"));
  ASSERT_EQ(inventory.at("groups").size(), 1u);
  EXPECT_EQ(inventory.at("groups")[0].at("moduleIds"), nlohmann::json::array({"Foo", "Foo_Options"}));
  EXPECT_THAT(texts(inventory.at("profiles").at("configurations"), "path"), ElementsAre(kHeroFoo, kHeroCache));
  EXPECT_EQ(inventory.at("profiles").at("accounts"),
            nlohmann::json::parse(R"([{"name":"ALICE","realms":[{"characters":["Hero"],"name":"Realm1"}]}])"));
  // Hero's cache is exported but not listed here. Foo.lua is listed because another addon declares
  // its variables too.
  EXPECT_THAT(made->shared_configurations, ElementsAre(kHeroFoo));
  EXPECT_THAT(summarize_export_plan(*made).addon_ids, ElementsAre("Foo", "Foo_Options"));

  // An account whose chosen files all lie at account level keeps an empty list of realms.
  Selection account_level = selective();
  // Named by path, with no account chosen: ALICE appears in the inventory only because this file
  // belongs to her.
  account_level.configuration_paths = {std::string(kAliceCache)};
  auto cached = plan(account_level);
  ASSERT_TRUE(cached) << cached.error().diagnostic();
  EXPECT_EQ(cached->inventory.at("profiles").at("accounts"), nlohmann::json::parse(R"([{"name":"ALICE","realms":[]}])"));
  // Choosing a configuration file brings in no addon, and without modules no group is left either.
  EXPECT_THAT(cached->inventory.at("addons"), IsEmpty());
  EXPECT_THAT(cached->inventory.at("groups"), IsEmpty());
}

TEST_F(ExportPlanTest, RefusesSelectionsTheInventoryLacks) {
  auto with = [](auto fill) {
    Selection s = selective();
    fill(s);
    return s;
  };
  // One name per case is missing from the inventory. Foo_Options is a module and no group id, BOB
  // has no realm, Alt belongs to Realm2 and not Realm1, and the last path differs from
  // WTF/Config.wtf only in letter case.
  const Selection cases[] = {
      with([](Selection& s) { s.addon_ids = {"Gone"}; }),
      with([](Selection& s) { s.addon_ids = {"foo"}; }),  // exact, not by letter case
      with([](Selection& s) { s.group_ids = {"Bar", "Foo_Options"}; }),
      with([](Selection& s) { s.accounts = {"CAROL"}; }),
      with([](Selection& s) { s.profiles = {{"BOB", "Realm1", std::nullopt}}; }),
      with([](Selection& s) { s.profiles = {{"ALICE", "Realm1", "Alt"}}; }),
      with([](Selection& s) { s.configuration_paths = {"WTF/config.wtf"}; }),
  };
  for (const Selection& selection : cases) {
    auto made = plan(selection);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), AppError("INVALID_SELECTION", "export.invalidSelection"));
  }
  // The flag alone is a valid choice, but without a chosen addon no file can be associated. It
  // passes the resolution and fails later for want of files, hence the other error.
  auto nothing = plan(with([](Selection& s) { s.include_associated = true; }));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), AppError("EMPTY_SELECTION", "export.emptySelection"));
}

TEST_F(ExportPlanTest, RefusesInstallationsItCannotExportWhole) {
  TempDir other;
  auto not_installation = plan_export(other.path(), Selection{}, cancel, {});
  ASSERT_FALSE(not_installation);
  EXPECT_EQ(not_installation.error(), AppError("INVALID_INSTALLATION", "errors.invalidInstallation"));

  // The FIFO leaves the scan incomplete, so the plan ends before the walk. How the walk itself
  // treats a FIFO is tested with the second fixture.
  install.fifo("WTF/pipe");
  auto partial = plan(Selection{});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), AppError("PARTIAL_INVENTORY", "export.partialInventory"));
}

// Paths that one folder on a disk that ignores letter case would hold as one file, or a file
// that stands where another path needs a folder, are refused before anything is read.
TEST_F(ExportPlanTest, RefusesPathsThatCollideInAnotherLetterCase) {
  struct Case {
    std::vector<std::string> files;
    std::string context;
  };
  // The expected context is the path that sorts second in byte order, not the one created second.
  // The first and third cases need a disk that tells letter case apart, or their files could not
  // exist side by side.
  const Case cases[] = {
      {{"WTF/Config.wtf", "WTF/config.wtf"}, "WTF/config.wtf"},
      {{"WTF/SS.txt", "WTF/\xC3\x9F.txt"}, "WTF/\xC3\x9F.txt"},  // ß upper-cases to SS
      {{"WTF/A", "WTF/a/x"}, "WTF/a/x"},
      {{"WTF/\xC4\xB0", "WTF/i\xCC\x87"}, "WTF/\xC4\xB0"},  // İ lower-cases to i and a dot
  };
  for (const Case& c : cases) {
    TempDir other;
    FakeInstallation tree(other / "_retail_");
    // One byte each is enough, as only the paths matter here.
    for (const std::string& file : c.files) tree.file(file, "x");
    auto made = plan_export(tree.root(), Selection{}, cancel, {});
    ASSERT_FALSE(made) << c.context;
    EXPECT_EQ(made.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context(c.context));
  }
}

TEST_F(ExportPlanTest, FileSizeLimitIsEightGibibytes) {
  constexpr std::uint64_t kLimit = 8ull << 30;
  // Tries both sides of the limit: exactly 8 GiB is planned, one byte more is refused.
  for (std::uint64_t size : {kLimit, kLimit + 1}) {
    TempDir other;
    FakeInstallation tree(other / "_retail_");
    tree.file("WTF/big.bin", "");
    // Truncating upwards sets the size without writing data, so on a file system with sparse files
    // the test needs hardly any space.
    ASSERT_EQ(::truncate((tree / "WTF/big.bin").c_str(), static_cast<off_t>(size)), 0);
    auto made = plan_export(tree.root(), Selection{}, cancel, {});
    if (size == kLimit) {
      ASSERT_TRUE(made) << made.error().diagnostic();
      EXPECT_EQ(made->files.at(0).size, kLimit);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), AppError("EXPORT_LIMIT", "export.limit").with_context("WTF/big.bin"));
    }
  }
}

TEST_F(ExportPlanTest, TotalLimitIsSixtyFourGibibytes) {
  constexpr std::uint64_t kFile = 8ull << 30;
  TempDir other;
  FakeInstallation tree(other / "_retail_");
  for (int i = 0; i < 9; ++i) {
    std::string path = "WTF/big" + std::to_string(i) + ".bin";
    tree.file(path, "");
    // Eight files of 8 GiB make exactly 64 GiB, and the empty ninth keeps the sum there while
    // still passing through the check.
    std::uint64_t size = i < 8 ? kFile : 0;
    ASSERT_EQ(::truncate((tree / path).c_str(), static_cast<off_t>(size)), 0);
  }
  auto exact = plan_export(tree.root(), Selection{}, cancel, {});
  ASSERT_TRUE(exact) << exact.error().diagnostic();
  // One byte in the ninth file is enough to exceed the total. No single file is at fault, so the
  // expected error carries no path.
  ASSERT_EQ(::truncate((tree / "WTF/big8.bin").c_str(), 1), 0);
  auto over = plan_export(tree.root(), Selection{}, cancel, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("EXPORT_LIMIT", "export.limit"));
}

TEST_F(ExportPlanTest, PathOfSixtyFiveComponentsIsRefusedWithoutContext) {
  TempDir other;
  FakeInstallation tree(other / "_retail_");
  std::string deep = "WTF";
  // "WTF" and 63 folders make 64 components; the file below them is the 65th.
  for (int i = 0; i < 63; ++i) deep += "/d";
  tree.file(deep + "/f", "x");  // 65 components
  auto made = plan_export(tree.root(), Selection{}, cancel, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive"));
}

TEST_F(ExportPlanTest, CancelledAfterTheScanStopsTheCollection) {
  // The scan's own progress callback sets the flag, so the cancel arrives while plan_export is
  // already at work.
  auto made = plan_export(install.root(), Selection{}, cancel, [this](std::uint64_t, std::uint64_t) { cancel.cancel(); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), AppError("CANCELLED", "export.cancelled"));
}

class CollectExportFilesTest : public ::testing::Test {
 protected:
  CollectExportFilesTest() : install(dir / "_retail_") {}

  // Opens the root and walks at once, with no scan before it, so planted entries reach the
  // collector itself.
  Result<void> collect(std::string_view path, std::uint64_t visits_before = 0) {
    auto root = open_source_root(install.root());
    EXPECT_TRUE(root);
    // A starting value other than zero stands for visits that earlier starting paths of the same
    // plan have used up.
    visits = visits_before;
    // The collector appends, so files of an earlier call would otherwise be counted again.
    files.clear();
    return collect_export_files(*root, path, files, cancel, visits);
  }

  TempDir dir;
  FakeInstallation install;
  CancelFlag cancel;
  std::vector<PlannedFile> files;
  std::uint64_t visits = 0;
};

// What the scan would have warned about, planted after it: only regular files and plain
// folders of the same volume are collected.
TEST_F(CollectExportFilesTest, RefusesEverythingButRegularFilesAndPlainFolders) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    AppError error;
  };
  // A link is refused even when it leads to a regular file of the same folder. The last two cases
  // differ in context: a name that is not UTF-8 reports its folder, a name the path rules refuse
  // reports nothing.
  const Case cases[] = {
      {"FIFO", [&] { install.fifo("WTF/a/pipe"); },
       AppError("SOURCE_READ", "export.sourceRead").with_context("WTF/a/pipe")},
      {"link to a file", [&] { install.file("WTF/a/x", "1").link("WTF/a/link", install / "WTF/a/x"); },
       AppError("SOURCE_LINK", "export.sourceLink").with_context("WTF/a/link")},
      {"link to a folder", [&] { install.link("WTF/a/up", dir.path()); },
       AppError("SOURCE_LINK", "export.sourceLink").with_context("WTF/a/up")},
      {"name that is not UTF-8", [&] { install.file("WTF/a/" + std::string(testing::kNotUtf8Name), "1"); },
       AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context("WTF/a")},
      {"name the path rules refuse", [&] { install.file("WTF/a/con.txt", "1"); },
       AppError("INVALID_ARCHIVE", "export.invalidArchive")},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty folder, since an entry left from the case before could fail
    // the walk first, with the wrong error.
    std::filesystem::remove_all(install / "WTF/a");
    install.folder("WTF/a");
    c.plant();
    // The walk starts one level above the planted entry, so it has to be met inside a subfolder.
    auto collected = collect("WTF");
    ASSERT_FALSE(collected) << c.name;
    EXPECT_EQ(collected.error(), c.error) << c.name;
  }
}

TEST_F(CollectExportFilesTest, CountsEveryPathVisitedAgainstThePlanLimit) {
  install.file("WTF/a/x", "1").file("WTF/b", "2");
  ASSERT_TRUE(collect("WTF"));
  EXPECT_EQ(visits, 4u);  // WTF, a, a/x, b
  EXPECT_EQ(files.size(), 2u);
  // 249,996 visits before and four now make 250,000, which is still allowed.
  ASSERT_TRUE(collect("WTF", kMaxPlanVisits - 4));
  EXPECT_EQ(visits, kMaxPlanVisits);
  // With 249,997 before, the fourth visit is number 250,001 and fails. The error has no path, as
  // the limit concerns the whole plan.
  auto over = collect("WTF", kMaxPlanVisits - 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("EXPORT_LIMIT", "export.limit"));
}

}  // namespace
}  // namespace varnwick
