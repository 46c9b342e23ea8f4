/*
 * Runs build_inventory and read_build_info on folder trees made in temporary directories and
 * compares addons, profiles, totals, warnings and progress with values worked out by hand. The
 * fixture supplies a folder, a cancel flag and a ScanContext whose progress calls are recorded,
 * and its build() passes that context on. Since a context carries counters along, tests that
 * compare or limit a second scan make a new one. Failing system calls are injected, and mounts are
 * made in a run of their own. The tests at the end check in small tables of text which version
 * read_build_info picks.
 */
#include "engine/scan/inventory.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/private_mounts.h"
#include "tests/support/scan_warnings.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::warning_lines;
using testing::make_dirs;
using testing::write_file;

// The builder object is gone on return, but the folders it made stay on disk. The default name
// marks a retail edition; names such as "Game" or "Plain" tell the scan no product.
std::string make_installation(const TempDir& dir, const std::string& name = "_retail_") {
  return testing::FakeInstallation(dir / name).root();
}

// Keeps the inventory's order, so comparing with ElementsAre checks the sorting as well as the set
// of addons.
std::vector<std::string> ids_of(const Inventory& inventory) {
  std::vector<std::string> out;
  for (const auto& a : inventory.addons) out.push_back(a.id);
  return out;
}

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() : context(cancel, [this](std::uint64_t f, std::uint64_t b) { progress.emplace_back(f, b); }) {}

  // Repeated calls within one test share the fixture's context; a test that needs counters from
  // zero calls build_inventory with its own.
  Result<Inventory> build(const std::string& root) { return build_inventory(root, context, {}); }

  TempDir dir;
  CancelFlag cancel;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Has to stay the last member: members are made in declaration order, and the context is given
  // cancel and a callback that writes to progress.
  ScanContext context;
};

TEST_F(InventoryTest, AssemblesAddonsProfilesAndTotals) {
  testing::FakeInstallation install(dir / "_retail_");
  std::string root = install.root();
  std::uint64_t total = 0;
  // Adds up the sizes while handing the text through, so the expected total comes from the very
  // strings that are written.
  auto counted = [&](std::string_view content) {
    total += content.size();
    return content;
  };
  // Lies beside the installation and not in it. The version is therefore found in the parent
  // folder, and these bytes are left out of total.
  write_file(dir / ".build.info", "Branch!STRING:0|Active!DEC:1|Version!STRING:0|Product!STRING:0\n"
                                  "eu|1|11.0.5.57689|wow\n");
  install.toc("Foo", "Foo.toc", counted("## Title: Foo\n## SavedVariables: FooDB\n"))
      .toc("Foo", "Foo_Mainline.toc", counted("## Title: Foo main\n## SavedVariables: FooDB, MainDB\n"))
      .addon_file("Foo", "Sub/X.toc", counted("## Title: deeper"))
      .addon_file("Foo", "code.lua", counted("0123456789"));
  // Taken before the other folders add their sizes, so this is Foo's share, including Sub/X.toc.
  std::uint64_t foo_bytes = total;
  // Two more names begin with "Foo", but just Foo_Options depends on it; "Foo Bar" has to end up
  // in a group of its own. Empty is an addon without files, and loose.txt is a counted file
  // without an addon.
  install.toc("Foo_Options", "Foo_Options.toc", counted("## Dependencies: Foo\n"))
      .toc("Foo Bar", "Foo Bar.toc", counted("## Title: other\n"))
      .folder("Interface/AddOns/Empty")
      .file("Interface/AddOns/loose.txt", counted("abc"))
      .config_wtf(counted("x"))
      .account_saved_variables("ALICE", "Foo.lua", counted("FooDB = {}"))
      .character("ALICE", "Realm", "Hero");

  auto inventory = build(root);
  ASSERT_TRUE(inventory) << inventory.error().diagnostic();
  EXPECT_EQ(inventory->installation, (InstallationRecord{root, GameVariant::retail, true, true}));
  EXPECT_EQ(inventory->game_version, "11.0.5.57689");
  // Byte order puts the space (20 hex) before the underscore (5F hex), so "Foo Bar" comes before
  // "Foo_Options".
  EXPECT_THAT(ids_of(*inventory), ElementsAre("Empty", "Foo", "Foo Bar", "Foo_Options"));

  const Addon& foo = inventory->addons[1];
  EXPECT_EQ(foo.file_count, 4u);  // the Sub/X.toc counts, Foo_Options and "Foo Bar" do not
  EXPECT_EQ(foo.size_bytes, foo_bytes);
  EXPECT_TRUE(foo.modified_ms.has_value());
  // Foo.toc and Foo_Mainline.toc. Sub/X.toc counts as a file, but a TOC in a subfolder is not one
  // of the addon's TOCs.
  ASSERT_EQ(foo.tocs.size(), 2u);
  EXPECT_EQ(foo.tocs[0].file, "Foo.toc");
  // On a retail installation Foo_Mainline.toc wins over the plain Foo.toc that stands before it.
  EXPECT_EQ(foo.active_toc, 1u);
  // Foo_Options shares the prefix and also declares the dependency; one entry results, with the
  // dependency as its evidence.
  EXPECT_THAT(foo.related_modules, ElementsAre(RelatedModule{"Foo_Options", RelationEvidence::dependency}));
  const Addon& empty = inventory->addons[0];
  EXPECT_EQ(empty.file_count, 0u);
  // There is no file to take a time from, so the value is absent and not zero.
  EXPECT_EQ(empty.modified_ms, std::nullopt);
  EXPECT_EQ(empty.active_toc, std::nullopt);
  EXPECT_EQ(inventory->addons[2].active_toc, 0u);  // "Foo Bar.toc" for the id "Foo Bar"

  EXPECT_THAT(inventory->groups, ElementsAre(AddonGroup{"Empty", {"Empty"}}, AddonGroup{"Foo", {"Foo", "Foo_Options"}},
                                             AddonGroup{"Foo Bar", {"Foo Bar"}}));
  EXPECT_THAT(inventory->profiles.accounts,
              ElementsAre(AccountProfile{"ALICE", {RealmProfile{"Realm", {"Hero"}}}}));
  // The saved variables file and Config.wtf, in path order. The character folder holds no file and
  // shows up under the accounts alone.
  ASSERT_EQ(inventory->profiles.configurations.size(), 2u);
  const ConfigurationFile& saved = inventory->profiles.configurations[0];
  EXPECT_EQ(saved.path, "WTF/Account/ALICE/SavedVariables/Foo.lua");
  // The names come from Foo's two TOCs and not from the Lua text, which mentions FooDB alone.
  // FooDB is declared in both TOCs and listed once.
  EXPECT_THAT(saved.declared_variables, ElementsAre("FooDB", "MainDB"));

  // Four files of Foo, one each of Foo_Options and "Foo Bar", and loose.txt make 7 below AddOns;
  // Config.wtf and the saved variables file bring it to 9.
  EXPECT_EQ(inventory->file_count, 9u);
  EXPECT_EQ(inventory->size_bytes, total);
  EXPECT_TRUE(inventory->complete);
  EXPECT_THAT(inventory->warnings, IsEmpty());
  // Nine files do not reach the first step of 64, so the one report is that of the end.
  EXPECT_THAT(progress, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{9, inventory->size_bytes}));
}

// A scan that leaves the relations and the profiles out (the comparison's) reads the same files
// and TOCs, chooses the same active TOC and keeps the same totals, warnings and progress; only
// the parts left out stay empty.
TEST_F(InventoryTest, PartsLeftOutChangeNothingElse) {
  testing::FakeInstallation install(dir / "_retail_");
  const std::string root = install.root();
  install.toc("Foo", "Foo.toc", "## Title: Foo\n## SavedVariables: FooDB\n## Version: 1.2\n")
      .toc("Foo", "Foo_Mainline.toc", "## Title: Foo main\n## Version: 2.0\n")
      .toc("Foo_Options", "Foo_Options.toc", "## Dependencies: Foo\n")
      .addon_file("Foo", "code.lua", "0123456789")
      .config_wtf("x")
      .account_saved_variables("ALICE", "Foo.lua", "FooDB = {}")
      .character("ALICE", "Realm", "Hero");
  // This TOC is one byte over the limit, and the link below lies under WTF. Together they give a
  // warning from either walk, so the lean scan must still walk WTF although it leaves the profiles
  // out.
  write_file(root + "/Interface/AddOns/Big/Big.toc", std::string(kMaxTocBytes + 1, '#'));
  testing::make_symlink(dir / "elsewhere", root + "/WTF/Linked");

  auto full = build(root);
  ASSERT_TRUE(full) << full.error().diagnostic();
  // Copied before the clear because both scans record into the same vector.
  const auto full_progress = progress;
  progress.clear();
  // A new context starts its counters at zero; with the old one the second scan's progress would
  // not be comparable with the first.
  ScanContext lean_context(cancel, [this](std::uint64_t f, std::uint64_t b) { progress.emplace_back(f, b); });
  std::vector<std::string> visited;
  auto lean = build_inventory(root, lean_context,
                              [&](std::string_view prefix, std::string_view relative, const platform::FileInfo&) {
                                visited.push_back(std::string(prefix) + "/" + std::string(relative));
                              },
                              InventoryParts{.relations = false, .profiles = false});
  ASSERT_TRUE(lean) << lean.error().diagnostic();

  // What the full scan found beyond the lean one is there, so the comparison below shows something.
  ASSERT_FALSE(full->groups.empty());
  ASSERT_FALSE(full->profiles.accounts.empty());
  ASSERT_FALSE(full->profiles.configurations.empty());
  EXPECT_THAT(lean->groups, IsEmpty());
  EXPECT_THAT(lean->profiles.accounts, IsEmpty());
  EXPECT_THAT(lean->profiles.configurations, IsEmpty());

  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(ids_of(*lean), ids_of(*full));
  for (std::size_t i = 0; i < full->addons.size(); ++i) {
    const Addon& a = full->addons[i];
    const Addon& b = lean->addons[i];
    EXPECT_EQ(b.tocs, a.tocs) << a.id;
    EXPECT_EQ(b.active_toc, a.active_toc) << a.id;
    EXPECT_EQ(b.size_bytes, a.size_bytes) << a.id;
    EXPECT_EQ(b.file_count, a.file_count) << a.id;
    EXPECT_EQ(b.modified_ms, a.modified_ms) << a.id;
    EXPECT_THAT(b.related_modules, IsEmpty()) << a.id;
    EXPECT_THAT(b.shared_variables, IsEmpty()) << a.id;
  }
  // The addons are Big, Foo and Foo_Options, so index 1 is Foo. Version 2.0 stands in
  // Foo_Mainline.toc; 1.2 would mean that Foo.toc had been chosen.
  EXPECT_EQ(lean->addons[1].tocs.at(*lean->addons[1].active_toc).version, "2.0");
  EXPECT_EQ(lean->installation, full->installation);
  EXPECT_EQ(lean->game_version, full->game_version);
  EXPECT_EQ(lean->file_count, full->file_count);
  EXPECT_EQ(lean->size_bytes, full->size_bytes);
  // Seven files: Big.toc, three of Foo and Foo_Options.toc below AddOns, then Config.wtf and the
  // saved variables file. The visitor sees the last two even with the profiles left out.
  EXPECT_EQ(visited.size(), full->file_count);
  EXPECT_THAT(warning_lines(lean->warnings), ElementsAre("errors.tocLimit " + root + "/Interface/AddOns/Big/Big.toc",
                                                         "errors.scanLink " + root + "/WTF/Linked"));
  EXPECT_EQ(warning_lines(lean->warnings), warning_lines(full->warnings));
  EXPECT_FALSE(lean->complete);
  EXPECT_EQ(progress, full_progress);
}

// The game reads an edition whose folders are spelled interface/Addons and Wtf: so does the
// scan, which names what it finds by the canonical paths.
TEST_F(InventoryTest, AnEditionSpelledOtherwiseIsReadUnderTheCanonicalPaths) {
  const std::string root = dir / "_classic_";
  write_file(root + "/interface/Addons/Atlas/Atlas.toc", "## Title: Atlas\n## SavedVariables: AtlasDB\n");
  write_file(root + "/interface/Addons/Atlas/Atlas.lua", "Atlas = {}\n");
  write_file(root + "/Wtf/Account/ALICE/SavedVariables/Atlas.lua", "AtlasDB = {}\n");
  auto inventory = build(root);
  ASSERT_TRUE(inventory) << inventory.error().diagnostic();
  EXPECT_TRUE(inventory->installation.valid);
  EXPECT_THAT(ids_of(*inventory), ElementsAre("Atlas"));
  EXPECT_EQ(inventory->addons[0].file_count, 2u);
  EXPECT_EQ(inventory->addons[0].active_toc, 0u);
  ASSERT_EQ(inventory->profiles.configurations.size(), 1u);
  // The folder on disk is Wtf, yet the reported path begins with WTF, so the same file has one
  // name whatever the spelling.
  EXPECT_EQ(inventory->profiles.configurations[0].path, "WTF/Account/ALICE/SavedVariables/Atlas.lua");
  EXPECT_THAT(inventory->profiles.configurations[0].declared_variables, ElementsAre("AtlasDB"));
  EXPECT_EQ(inventory->file_count, 3u);
  EXPECT_THAT(inventory->warnings, IsEmpty());
}

TEST_F(InventoryTest, ProgressAtEverySixtyFourFilesOfBothWalksAndAtTheEnd) {
  std::string root = make_installation(dir, "Game");
  // 100 and 30 empty files make 130. The report at 128 falls on the 28th file of the second walk,
  // which shows that the count runs on from the first; the bytes stay 0.
  for (int i = 0; i < 100; ++i) write_file(root + "/Interface/AddOns/A/f" + std::to_string(i), "");
  for (int i = 0; i < 30; ++i) write_file(root + "/WTF/w" + std::to_string(i), "");
  ASSERT_TRUE(build(root));
  EXPECT_THAT(progress, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{64, 0},
                                    std::pair<std::uint64_t, std::uint64_t>{128, 0},
                                    std::pair<std::uint64_t, std::uint64_t>{130, 0}));
}

TEST_F(InventoryTest, TocProblemsBecomeWarningsAndTheAddonStays) {
  std::string root = make_installation(dir);
  std::string addons = root + "/Interface/AddOns";
  write_file(addons + "/Big/Big.toc", std::string(kMaxTocBytes + 1, '#'));
  // The title line is 12 bytes long, so the padding brings the file to exactly kMaxTocBytes, the
  // largest size still read.
  write_file(addons + "/Exact/Exact.toc", "## Title: x\n" + std::string(kMaxTocBytes - 12, ' '));
  // A lone E9 byte is not valid UTF-8. The file is small enough, so the warning is errors.tocRead
  // and not errors.tocLimit.
  write_file(addons + "/Legacy/Legacy.toc", "## Title: Caf\xE9\n");
  auto inventory = build(root);
  ASSERT_TRUE(inventory);
  EXPECT_THAT(ids_of(*inventory), ElementsAre("Big", "Exact", "Legacy"));
  EXPECT_THAT(inventory->addons[0].tocs, IsEmpty());
  // The file is counted although its TOC was not taken in.
  EXPECT_EQ(inventory->addons[0].file_count, 1u);
  ASSERT_EQ(inventory->addons[1].tocs.size(), 1u);
  EXPECT_EQ(inventory->addons[1].tocs[0].title, "x");
  EXPECT_THAT(warning_lines(inventory->warnings),
              ElementsAre("errors.tocLimit " + addons + "/Big/Big.toc", "errors.tocRead " + addons + "/Legacy/Legacy.toc"));
  EXPECT_FALSE(inventory->complete);
  // The warnings were moved into the inventory, so none remain in the context after a success.
  EXPECT_THAT(context.warnings, IsEmpty());
}

TEST_F(InventoryTest, UnreadableTocIsAWarning) {
  std::string root = make_installation(dir);
  write_file(root + "/Interface/AddOns/A/A.toc", "## Title: A\n");
  testing::ScopedFaults faults;
  // A product folder without .build.info opens no file but its TOCs.
  faults->fail_from(platform::Op::open_read, 1, EIO);
  auto inventory = build(root);
  ASSERT_TRUE(inventory);
  // An unreadable TOC costs the addon its metadata, not its place in the list, and the scan still
  // succeeds.
  EXPECT_THAT(inventory->addons[0].tocs, IsEmpty());
  EXPECT_THAT(warning_lines(inventory->warnings), ElementsAre("errors.tocRead " + root + "/Interface/AddOns/A/A.toc"));
}

TEST_F(InventoryTest, TocThatCannotBeMadeCanonicalIsAWarning) {
  std::string root = make_installation(dir);
  write_file(root + "/Interface/AddOns/A/A.toc", "## Title: A\n");
  testing::ScopedFaults faults;
  // The files themselves are readable here; resolving the path fails. The result is the same
  // warning key as for a failed read.
  faults->fail_from(platform::Op::realpath, 1, EACCES);
  auto inventory = build(root);
  ASSERT_TRUE(inventory);
  EXPECT_THAT(inventory->addons[0].tocs, IsEmpty());
  EXPECT_THAT(warning_lines(inventory->warnings), ElementsAre("errors.tocRead " + root + "/Interface/AddOns/A/A.toc"));
}

TEST_F(InventoryTest, TocTextOfAScanIsCapped) {
  std::string root = make_installation(dir);
  const std::string full(kMaxTocBytes, '#');
  // Sixteen TOCs of 2 MiB each give the full 32 MiB. Their name x.toc does not match their
  // folders, and their text counts all the same.
  for (int i = 0; i < 16; ++i) write_file(root + "/Interface/AddOns/A" + std::to_string(i) + "/x.toc", full);
  ASSERT_TRUE(build(root));  // exactly 32 MiB

  // One byte more has to fail the whole scan, unlike a single oversized TOC, which is just a
  // warning.
  write_file(root + "/Interface/AddOns/Z/z.toc", "#");
  // With a new context the failure can come from this tree alone and not from what the first build
  // had counted.
  ScanContext fresh(cancel, {});
  auto over = build_inventory(root, fresh, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
}

TEST_F(InventoryTest, EntryBudgetCoversBothTrees) {
  std::string root = make_installation(dir, "Game");
  write_file(root + "/Interface/AddOns/A/a", "");
  write_file(root + "/WTF/b", "");
  // Exactly enough for the folder A and the files a and b: addon folders use up the budget too,
  // while Interface, AddOns and WTF themselves do not. The file c, added below, is the fourth
  // entry.
  context.max_entries = 3;
  ASSERT_TRUE(build(root));
  write_file(root + "/WTF/c", "");
  ScanContext fresh(cancel, {});
  fresh.max_entries = 3;
  EXPECT_EQ(build_inventory(root, fresh, {}).error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
}

TEST_F(InventoryTest, RefusesInvalidInstallationAndCancellation) {
  // Interface without AddOns in it is not enough for an installation.
  make_dirs(dir / "NotAnInstall/Interface");
  EXPECT_EQ(build(dir / "NotAnInstall").error(), AppError("INVALID_INSTALLATION", "errors.invalidInstallation"));
  std::string root = make_installation(dir);
  // The context was made with this flag in the fixture's constructor, so setting it now still
  // reaches the scan. The installation is valid, which leaves the cancellation as the reason for
  // the failure.
  cancel.cancel();
  EXPECT_EQ(build(root).error(), AppError("CANCELLED", "scan.cancelled"));
}

TEST_F(InventoryTest, LinkMakesTheInventoryIncomplete) {
  std::string root = make_installation(dir);
  // The target holds a proper TOC, so the empty addon list below shows that the link was not
  // followed, and not that there was nothing to find.
  write_file(dir / "elsewhere/Linked.toc", "## Title: L\n");
  testing::make_symlink(dir / "elsewhere", root + "/Interface/AddOns/Linked");
  auto inventory = build(root);
  ASSERT_TRUE(inventory);
  EXPECT_THAT(inventory->addons, IsEmpty());
  EXPECT_THAT(warning_lines(inventory->warnings), ElementsAre("errors.scanLink " + root + "/Interface/AddOns/Linked"));
  EXPECT_FALSE(inventory->complete);
}

// A game folder on a volume of its own is a mount below the installation: a warning, and
// nothing of that volume listed or counted (an export would carry it as settings otherwise).
// The installation folder itself may be a mount point.
TEST_F(InventoryTest, SeparatelyMountedGameFolderIsAMountBelowTheInstallation) {
  struct Case {
    std::string mounted;  // below the installation; "" for the installation folder itself
    std::string expected;  // "ROOT" stands for the installation's path
  };
  // One file belongs to Foo and one is Config.wtf. With WTF mounted just Foo's file counts; with
  // Interface or AddOns mounted just Config.wtf does. With the installation folder itself mounted,
  // everything lies on one volume and both count.
  const Case cases[] = {
      {"WTF", "errors.scanLink ROOT/WTF | addons: Foo | files: 1"},
      {"Interface", "errors.scanLink ROOT/Interface | addons: | files: 1"},
      {"Interface/AddOns", "errors.scanLink ROOT/Interface/AddOns | addons: | files: 1"},
      {"", "addons: Foo | files: 2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounted);
    const std::string root = dir / ("case" + std::to_string(n++) + "/_retail_");
    std::string expected = c.expected;
    // The last case expects no warning and has no ROOT to replace.
    if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, root);
    // The outcome comes back as run.text, so the inventory is boiled down to one line. ASSERT
    // macros cannot be used in a lambda that returns a string, so errors are returned as text as
    // well and then fail the comparison.
    testing::PrivateMountsRun run = testing::run_with_private_mounts([&]() -> std::string {
      make_dirs(root + "/Interface/AddOns");
      // The mount points have to exist before anything can be mounted on them.
      make_dirs(root + "/WTF");
      const std::string mount_point = c.mounted.empty() ? root : root + "/" + c.mounted;
      if (!testing::mount_tmpfs(mount_point)) return "mount refused";
      // Filled after the mount, so that the files lie on the new volume; written earlier they
      // would be hidden beneath it.
      testing::FakeInstallation(root).addon("Foo").config_wtf("SET x \"1\"\n");
      auto inventory = build(root);
      if (!inventory) return inventory.error().diagnostic();
      std::string summary;
      for (const std::string& line : warning_lines(inventory->warnings)) summary += line + " | ";
      summary += "addons:";
      for (const std::string& id : ids_of(*inventory)) summary += " " + id;
      return summary + " | files: " + std::to_string(inventory->file_count);
    });
    // Where private mounts cannot be had, this leaves the whole test as skipped and not just the
    // current case.
    if (run.outcome == testing::PrivateMountsRun::Outcome::unavailable) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, testing::PrivateMountsRun::Outcome::done) << run.text;
    EXPECT_EQ(run.text, expected);
  }
}

TEST_F(InventoryTest, GameVersionByFlavorInfoAndOwnFolderFirst) {
  std::string root = make_installation(dir, "Custom");
  write_file(root + "/.flavor.info", "wow_classic\n");
  write_file(root + "/.build.info", "Product!S|Active!D|Version!S\nwow_classic|1|4.4.1.1\nwow|1|11.0.0.1\n");
  // Holds an even higher version for the right product. It must lose, because the installation's
  // own folder is asked first and the versions of the two files are not compared.
  write_file(dir / ".build.info", "Product!S|Active!D|Version!S\nwow_classic|1|9.9.9\n");
  auto inventory = build(root);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->installation.variant, GameVariant::classic);
  EXPECT_EQ(inventory->game_version, "4.4.1.1");

  // Neither the name nor a .flavor.info tells the product here, so the .build.info that still lies
  // beside this folder gives no version.
  std::string no_code = make_installation(dir, "Plain");
  auto without = build(no_code);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->game_version, std::nullopt);
}

TEST(ReadBuildInfo, PicksTheGreatestActiveVersion) {
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  // Columns are found by the name before the "!", not by position. The cases with headers of their
  // own show that a plain "Version" without "!" is no column and that the first of two Version
  // columns counts.
  const std::string header = "Branch!STRING:0|Active!DEC:1|Version!STRING:0|Product!STRING:0\n";
  const Case cases[] = {
      {header + "eu|1|11.0.5.57689|wow\neu|0|11.1.0.59000|wow\n", "11.0.5.57689"},
      {header + "eu|1|  11.0.7.58046 \t|WoW\r\n", "11.0.7.58046"},
      {header + "a|1|1.15.4.56|wow\nb|1|1.15.4.56.0|wow\nc|1|1.15.4|wow\n", "1.15.4.56.0"},
      {header + "a|1|2.5.04|wow\nb|1|2.5.4|wow\n", "2.5.4"},
      {header + "a|1|2.5.4|wow\nb|1|2.5.04|wow\n", "2.5.04"},
      {header + "a|1|+3.0|wow\n", "+3.0"},
      {header + "a|1|3..0|wow\na|1|x.1|wow\na|1||wow\na|1|4294967296|wow\n", std::nullopt},
      {header + "a|1|3.0|wow_classic\na| 1|4.0|wow\n", "4.0"},
      {header + "a|01|3.0|wow\na|1|3.0\n", std::nullopt},
      {"\xEF\xBB\xBF" + header + "a|1|5.0|wow\n", "5.0"},
      {"Branch!S|Active!D|Version|Product!S\na|1|5.0|wow\n", std::nullopt},
      {"Version!S|Product!S\n5.0|wow\n", std::nullopt},
      {"Version!S|Version!X|Product!S|Active!D\n5.0|6.0|wow|1\n", "5.0"},
      {"", std::nullopt},
      {header + "a|1|4294967295.1|wow\n", "4294967295.1"},
      {"Active!D|Version!S|Product!S\n1|1.0|wow\n1|caf\xC3\xA9|wow\n", "1.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".build.info", c.content);
    EXPECT_EQ(read_build_info("wow", dir.path()), c.version) << c.content;
  }
}

TEST(ReadBuildInfo, UnreadableOrOversizedGivesNothing) {
  TempDir dir;
  const std::string good = "Active!D|Version!S|Product!S\n1|1.0|wow\n";
  EXPECT_EQ(read_build_info("wow", dir.path()), std::nullopt);  // missing
  // The valid row is still there, so it is the size alone that makes the file unusable.
  write_file(dir / ".build.info", good + std::string(kMaxBuildInfoBytes, '\n'));
  EXPECT_EQ(read_build_info("wow", dir.path()), std::nullopt);
  // One bad byte in a line of its own discards the whole file, valid row included. In the table
  // above, a version with valid non-ASCII text costs just its own row.
  write_file(dir / ".build.info", good + "\xFF\n");
  EXPECT_EQ(read_build_info("wow", dir.path()), std::nullopt);
  write_file(dir / ".build.info", good);
  EXPECT_EQ(read_build_info("wow", dir.path()), "1.0");
  // The link leads to the folder that has just given "1.0", so the refusal is due to the folder
  // being a link and not to its content.
  testing::make_symlink(dir.path(), dir / "link");
  EXPECT_EQ(read_build_info("wow", dir / "link"), std::nullopt);
}

}  // namespace
}  // namespace varnwick
