/*
 * Checks the rules by which game folders are recognised, ordered and compared. Recognition runs on
 * real folder trees in a temporary directory: the folder's name or its flavour file gives the
 * variant and the layout gives validity, and the cases spoil one or the other to show which answer
 * changes. The later tests cover identity: sorting by path component, the canonical key that
 * several spellings of one folder share, and the lookups that accept a path only if it matches a
 * configured installation. Tables that build a tree for each row number the folders, so no row
 * sees another's files.
 */
#include "engine/scan/installation.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/game_names.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::FakeGameFolder;
using testing::FakeInstallation;
using testing::TempDir;

// The flavour table compares variants through this text, so a failing row prints a readable name
// instead of a bare enum value.
std::string key_name(GameVariant variant) { return std::string(game_variant_text(variant)); }

TEST(GameVariantTest, TextsFollowTheDeclaredOrder) {
  // The position is the enumerator's value, so retail must stay 0 and unknown 11. The loop indexes
  // this array up to kGameVariantCount, so a new variant needs its text here at the same position.
  const char* expected[] = {"retail",      "forever",      "classic",      "classic_era",
                            "anniversary", "titan_reforged", "retail_ptr", "retail_beta",
                            "classic_ptr", "classic_beta", "classic_era_ptr", "unknown"};
  for (std::size_t i = 0; i < kGameVariantCount; ++i) {
    EXPECT_EQ(game_variant_text(static_cast<GameVariant>(i)), expected[i]) << i;
  }
}

TEST(InstallationRecordJsonTest, MembersInOrder) {
  // The path says retail and the variant says classic_era on purpose: the writer must copy the
  // fields and not derive one from the other. The two flags differ so that a swap would show.
  InstallationRecord record{"/games/World of Warcraft/_retail_", GameVariant::classic_era, true, false};
  auto json = installation_record_json(record);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->dump(),
            R"({"path":"/games/World of Warcraft/_retail_","variant":"classic_era","available":true,"valid":false})");
}

TEST(InstallationRecordJsonTest, PathThatIsNotUtf8CannotBeWritten) {
  // A path is bytes to the file system but text in JSON. Such a record is refused with an error
  // rather than written with replaced characters, which would name a different folder.
  InstallationRecord record{"/games/" + std::string(testing::kNotUtf8Name), GameVariant::unknown, true, true};
  auto json = installation_record_json(record);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
}

TEST(LookupProductFolderTest, Table) {
  // The row is an index into the product folder table, not a variant number: _classic_era_ptr_ is
  // row 11, while the variant classic_era_ptr has the value 10.
  struct Case {
    std::string path;
    std::optional<std::size_t> row;
  };
  // Only the last component counts, and the lookup is purely textual, since none of these folders
  // exist. A trailing slash or "/." is dropped, but ".." is not resolved, so "/g/_retail_/.."
  // matches nothing. A trailing space belongs to the name and prevents a match.
  const Case cases[] = {
      {"/g/_retail_", 0},
      {"/g/_RETAIL_", 0},
      {"/g/_Retail_/", 0},
      {"/g/_retail_/.", 0},
      {"_classic_era_ptr_", 11},
      {"/g/_xptr_", 7},
      {"/g/_classic_titan_", 5},
      {"/g/_retail", std::nullopt},
      {"/g/_retail_ ", std::nullopt},
      {"/g/retail", std::nullopt},
      {"/g/_retail_/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      // Only ASCII letters fold: a Kelvin sign is not a K, a dotless i is not an i.
      {"/g/_ret\xC4\xB1" "ail_", std::nullopt},
      {"/g/_retail_\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_product_folder(c.path), c.row) << c.path;
}

using ClassifyTest = testing::TempDirTest;

TEST_F(ClassifyTest, ProductFolderInstallation) {
  // The fixture creates the complete layout, so tests below start from a valid installation and
  // take pieces away.
  FakeInstallation install(dir / "World of Warcraft/_retail_");
  InstallationRecord record = classify_installation_dir(install.root());
  EXPECT_EQ(record, (InstallationRecord{install.root(), GameVariant::retail, true, true}));
}

TEST_F(ClassifyTest, ProductFolderWithoutWtfKeepsItsVariant) {
  FakeInstallation install(dir / "_RETAIL_");
  // Name and layout are judged separately: losing WTF costs the folder its validity but not the
  // variant its name gives, in whatever letter case.
  install.remove("WTF");
  InstallationRecord record = classify_installation_dir(install.root());
  EXPECT_EQ(record, (InstallationRecord{install.root(), GameVariant::retail, true, false}));
}

TEST_F(ClassifyTest, LayoutMustBePlainFolders) {
  // Each row breaks the layout in one way. The lambdas capture nothing, which lets them convert to
  // plain function pointers; the link target is therefore passed in as an argument.
  struct Case {
    const char* name;
    void (*spoil)(FakeInstallation&, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"no Interface", [](FakeInstallation& i, const std::string&) { i.remove("Interface"); }},
      {"no AddOns", [](FakeInstallation& i, const std::string&) { i.remove("Interface/AddOns"); }},
      {"WTF a file", [](FakeInstallation& i, const std::string&) { i.remove("WTF").file("WTF", "x"); }},
      {"WTF a FIFO", [](FakeInstallation& i, const std::string&) { i.remove("WTF").fifo("WTF"); }},
      {"AddOns a link",
       [](FakeInstallation& i, const std::string& elsewhere) { i.remove("Interface/AddOns").link("Interface/AddOns", elsewhere); }},
      {"Interface a link",
       [](FakeInstallation& i, const std::string& elsewhere) {
         // The link target gets its own AddOns, so the layout is complete when seen through the
         // link. Only the link itself can then be the reason for refusal.
         testing::make_dirs(elsewhere + "/AddOns");
         i.remove("Interface").link("Interface", elsewhere);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string root = dir / ("case" + std::to_string(n));
    // The counter advances here, after both names have used it, so case0 pairs with elsewhere0.
    std::string elsewhere = dir / ("elsewhere" + std::to_string(n++));
    testing::make_dirs(elsewhere);
    FakeInstallation install(root);
    // In a valid folder this code would read as retail, so the unknown variant expected below
    // shows that the file had no say.
    install.flavor_info("wow");
    c.spoil(install, elsewhere);
    InstallationRecord record = classify_installation_dir(root);
    EXPECT_FALSE(record.valid) << c.name;
    EXPECT_TRUE(record.available) << c.name;
    // Not valid and not a product folder: the flavour file is not consulted.
    EXPECT_EQ(record.variant, GameVariant::unknown) << c.name;
  }
}

// The game finds its folders under any spelling its file system takes for theirs; still plain
// folders only, and one spelling only.
TEST_F(ClassifyTest, GameFoldersSpelledAsTheGameFindsThem) {
  // A row lists the folders to create and what the lookup must answer for each of the two trees. A
  // tree can be found while the installation is still invalid, because validity needs both.
  struct Case {
    std::vector<std::string> folders;  // below the root
    bool valid;
    std::string addons;  // as game_tree_on_disk answers; "" for none
    std::string wtf;
  };
  // The rows with two spellings need a file system that tells letter case apart; elsewhere "Wtf"
  // and "wtf" would be one folder and no longer ambiguous.
  const Case cases[] = {
      {{"Interface/AddOns", "WTF"}, true, "Interface/AddOns", "WTF"},
      {{"Interface/Addons", "Wtf"}, true, "Interface/Addons", "Wtf"},
      {{"interface/AddOns", "wtf"}, true, "interface/AddOns", "wtf"},
      {{"INTERFACE/ADDONS", "WTF"}, true, "INTERFACE/ADDONS", "WTF"},
      // Two spellings: the exact one first; two others the game could read either of: none.
      {{"Interface/AddOns", "WTF", "wtf"}, true, "Interface/AddOns", "WTF"},
      {{"Interface/AddOns", "Wtf", "wtf"}, false, "Interface/AddOns", ""},
      {{"Interface/AddOns", "interface/AddOns", "WTF"}, true, "Interface/AddOns", "WTF"},
      // A dotted capital I is not an I: no Interface folder to the game.
      {{"\u0130nterface/AddOns", "WTF"}, false, "", "WTF"},
      {{"Interface/AddOns"}, false, "Interface/AddOns", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = dir / ("_retail_" + std::to_string(n++));
    for (const std::string& folder : c.folders) testing::make_dirs(root + "/" + folder);
    InstallationRecord record = classify_installation_dir(root);
    EXPECT_EQ(record.valid, c.valid) << c.folders.back();
    // An empty string in the table stands for no answer, which value_or makes comparable.
    EXPECT_EQ(game_tree_on_disk(root, kAddonsTree).value_or(""), c.addons) << c.folders.back();
    EXPECT_EQ(game_tree_on_disk(root, kWtfTree).value_or(""), c.wtf) << c.folders.back();
    if (c.valid) {
      // Only the leading tree name is translated and the rest of the path is kept: with
      // "Interface/Addons" on disk, "Interface/AddOns/Foo/Foo.toc" becomes
      // "Interface/Addons/Foo/Foo.toc". The match is by whole components, so "WTFX/a" comes back
      // unchanged although it begins with "WTF".
      const GameTreeSpellings trees = GameTreeSpellings::of(root);
      EXPECT_EQ(trees.on_disk("Interface/AddOns/Foo/Foo.toc"), c.addons + "/Foo/Foo.toc");
      EXPECT_EQ(trees.on_disk("WTF/Config.wtf"), c.wtf + "/Config.wtf");
      EXPECT_EQ(trees.on_disk("WTF"), c.wtf);
      EXPECT_EQ(trees.on_disk("WTFX/a"), "WTFX/a");
    }
  }
  // Links stay refused under any spelling.
  FakeInstallation linked(dir / "linked");
  // The target is a real folder, so the refusal cannot be blamed on a dangling link.
  testing::make_dirs(dir / "elsewhere");
  linked.remove("WTF").link("wtf", dir / "elsewhere");
  EXPECT_FALSE(classify_installation_dir(linked.root()).valid);
}

TEST_F(ClassifyTest, FlavorInfoTable) {
  struct Case {
    std::string content;
    GameVariant variant;
  };
  // The UTF-8 byte order mark. It may stand at the very start, even repeated, and is dropped
  // before white space is trimmed.
  const std::string bom = "\xEF\xBB\xBF";
  // A bare file must hold one code once marks and surrounding white space are gone: two marks, two
  // spaces, "wow", a tab and a newline leave "wow", which is retail. With the header line the rule
  // is stricter: the header must match exactly and the code must start the very next line, so a
  // blank line or a leading space there gives unknown.
  const Case cases[] = {
      {"wow_classic_era\n", GameVariant::classic_era},
      {bom + "wow_classic_era\r\n", GameVariant::classic_era},
      {bom + bom + "  wow\t\n", GameVariant::retail},
      {"\xC2\xA0wowt\xE2\x80\x83", GameVariant::retail_ptr},  // no-break and em spaces are white space
      {"wowxptr", GameVariant::retail_ptr},
      {"WOW_CLASSIC_ERA", GameVariant::unknown},  // the code keeps its case
      {"wow-classic", GameVariant::unknown},
      {"wow\nwow_classic\n", GameVariant::unknown},
      {"wow classic", GameVariant::unknown},
      {"w\xC3\xB6w", GameVariant::unknown},
      {"wow_something_new", GameVariant::unknown},  // a code, but no product has it
      {" " + bom + "wow", GameVariant::unknown},     // a mark after white space is content
      {"", GameVariant::unknown},
      {"\n\r\n", GameVariant::unknown},
      {"wow\xFF", GameVariant::unknown},
      {"wow" + std::string(253, ' '), GameVariant::retail},  // 256 bytes
      {"wow" + std::string(254, ' '), GameVariant::unknown},  // 257 bytes
      // The launcher's form: its header line, then the code.
      {"Product Flavor!STRING:0\nwow_classic_era\n", GameVariant::classic_era},
      {bom + "Product Flavor!STRING:0\r\nwow_classic\r\n", GameVariant::classic},
      {"Product Flavor!STRING:0\nwowt", GameVariant::retail_ptr},
      {"Product Flavor!STRING:0\nwow classic", GameVariant::unknown},
      {"Product Flavor!STRING:0\nWOW", GameVariant::unknown},
      {"Product Flavor!STRING:0\n\nwow", GameVariant::unknown},
      {"Product Flavor!STRING:0\n wow", GameVariant::unknown},
      {"Product Flavor!STRING:0\nwow\nwow_classic", GameVariant::unknown},
      {"Product Flavor!STRING:0\n", GameVariant::unknown},
      {"Product Flavor!STRING:0 \nwow", GameVariant::unknown},
      {"Product Flavor!STRING:1\nwow", GameVariant::unknown},
      {"product flavor!string:0\nwow", GameVariant::unknown},
      {"Product Flavor!STRING:0wow", GameVariant::unknown},
      {"Product Flavor!STRING:0\rwow", GameVariant::unknown},
  };
  int n = 0;
  for (const Case& c : cases) {
    // "Game0", "Game1" and so on are not product folder names, so the variant can only come from
    // the flavour file.
    FakeInstallation install(dir / ("Game" + std::to_string(n++)));
    install.flavor_info(c.content);
    InstallationRecord record = classify_installation_dir(install.root());
    // An unreadable or unknown code leaves the installation valid; it only leaves the variant
    // open.
    EXPECT_TRUE(record.valid);
    // The content is printed with escapes, because marks, tabs and stray bytes would be invisible
    // in a raw message.
    EXPECT_EQ(key_name(record.variant), key_name(c.variant)) << ::testing::PrintToString(c.content);
  }
}

TEST_F(ClassifyTest, FlavorInfoMustBeARegularFileOfItsOwn) {
  // Holds a known code, so a lookup that followed the link would answer classic and fail the test.
  testing::write_file(dir / "real.flavor", "wow_classic");
  struct Case {
    const char* name;
    void (*make)(FakeInstallation&, const std::string& real);
  };
  // A FIFO matters because opening one for reading can block until a writer appears. The oversized
  // row is 3 + 254 = 257 bytes, one past the limit, and must be turned away by its size before it
  // is opened.
  const Case cases[] = {
      {"link", [](FakeInstallation& i, const std::string& real) { i.link(".flavor.info", real); }},
      {"FIFO", [](FakeInstallation& i, const std::string&) { i.fifo(".flavor.info"); }},
      {"folder", [](FakeInstallation& i, const std::string&) { i.folder(".flavor.info"); }},
      {"missing", [](FakeInstallation&, const std::string&) {}},
      {"over 256 bytes", [](FakeInstallation& i, const std::string&) { i.flavor_info("wow" + std::string(254, ' ')); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    FakeInstallation install(dir / ("Game" + std::to_string(n++)));
    c.make(install, dir / "real.flavor");
    // Set up after the fixture has written its files, so the count below covers the lookup alone.
    testing::ScopedFaults faults;
    EXPECT_EQ(read_flavor_info(install.root()), std::nullopt) << c.name;
    // Opening a device node can act on the device; only a regular file is ever opened.
    EXPECT_EQ(faults->calls(platform::Op::open_read), 0) << c.name;
    // Asked after the count is checked, so that calls made by the classification cannot blur it.
    EXPECT_EQ(classify_installation_dir(install.root()).variant, GameVariant::unknown) << c.name;
  }
}

TEST_F(ClassifyTest, ProductFolderNameWinsOverFlavorInfo) {
  FakeInstallation install(dir / "_classic_");
  // The two sources disagree deliberately: the file says retail, the folder name says classic, and
  // the name must win.
  install.flavor_info("wow");
  EXPECT_EQ(classify_installation_dir(install.root()).variant, GameVariant::classic);
}

TEST_F(ClassifyTest, LinkedInstallationIsAvailableButNotValid) {
  FakeInstallation install(dir / "real/_retail_");
  testing::make_symlink(install.root(), dir / "_retail_");
  // The trailing slash is a case of its own: by POSIX rules lstat on "link/" follows the link and
  // reports the folder behind it, so the link would go unnoticed unless the slash is dealt with
  // first.
  for (const std::string& spelling : {dir / "_retail_", dir / "_retail_/"}) {
    InstallationRecord record = classify_installation_dir(spelling);
    EXPECT_TRUE(record.available) << spelling;
    EXPECT_FALSE(record.valid) << spelling;
    EXPECT_EQ(record.variant, GameVariant::retail) << spelling;
  }
}

TEST_F(ClassifyTest, RelativeMissingAndDanglingPaths) {
  FakeInstallation install(dir / "_retail_");
  // Even where the relative path names the installation from the working folder.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked and before later tests run.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  InstallationRecord relative = classify_installation_dir("_retail_");
  ASSERT_EQ(::chdir(previous), 0);
  // The folder is found, hence available, but a relative path is not valid because its meaning
  // changes with the working folder.
  EXPECT_EQ(relative, (InstallationRecord{"_retail_", GameVariant::retail, true, false}));

  InstallationRecord missing = classify_installation_dir(dir / "gone/_classic_");
  // The variant comes from the text of the path alone, so even a folder that is gone keeps it.
  EXPECT_EQ(missing, (InstallationRecord{dir / "gone/_classic_", GameVariant::classic, false, false}));

  testing::make_symlink(dir / "nowhere", dir / "dangling");
  InstallationRecord dangling = classify_installation_dir(dir / "dangling");
  // Availability looks through a link to its target, and this target does not exist.
  EXPECT_FALSE(dangling.available);
  EXPECT_FALSE(dangling.valid);
}

TEST_F(ClassifyTest, PathIsKeptAsHandedIn) {
  FakeInstallation install(dir / "_retail_");
  // The doubled and the trailing slash must neither hurt validity nor be tidied away in the
  // record.
  std::string spelled = dir.path() + "//_retail_/";
  InstallationRecord record = classify_installation_dir(spelled);
  EXPECT_EQ(record.path, spelled);
  EXPECT_TRUE(record.valid);
}

TEST_F(ClassifyTest, UnreadableMetadataMakesItInvalid) {
  FakeInstallation install(dir / "_retail_");
  testing::ScopedFaults faults;
  // With metadata failing, the folder counts as neither available nor valid, and the I/O error
  // does not surface in any other way. The variant survives because the name needs no disk access.
  faults->fail_from(platform::Op::lstat, 1, EIO).fail_from(platform::Op::realpath, 1, EIO);
  InstallationRecord record = classify_installation_dir(install.root());
  EXPECT_EQ(record, (InstallationRecord{install.root(), GameVariant::retail, false, false}));
}

TEST(InstallationOrderTest, ProductFoldersInTableOrderThenOthersByBytes) {
  // The input is shuffled and mixes letter case, so neither the input order nor a plain text sort
  // gives the expected result. "_retail_x" looks like a product folder but is not one.
  std::vector<std::string> paths = {
      "/g/zeta",        "/g/_classic_era_ptr_", "/g/Alpha",      "/g/_xptr_",      "/g/_classic_beta_",
      "/g/_RETAIL_",    "/g/_ptr_",             "/g/alpha",      "/g/_beta_",      "/g/_classic_era_",
      "/g/_forever_",   "/g/_anniversary_",     "/g/_classic_",  "/g/_classic_ptr_", "/g/_classic_titan_",
      "/g/\xC3\x84rger", "/g/_retail_x",
  };
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return installation_order(a, b); });
  // The twelve product folders come first, in table order. The others follow by unsigned byte
  // value of the name: "A" is 0x41, "_" 0x5F, "a" 0x61, "z" 0x7A and the first byte of the last
  // name 0xC3. With signed bytes that last name would sort first.
  const std::vector<std::string> expected = {
      "/g/_RETAIL_",         "/g/_forever_",     "/g/_classic_",      "/g/_classic_era_", "/g/_anniversary_",
      "/g/_classic_titan_",  "/g/_ptr_",         "/g/_xptr_",         "/g/_beta_",        "/g/_classic_ptr_",
      "/g/_classic_beta_",   "/g/_classic_era_ptr_", "/g/Alpha",      "/g/_retail_x",     "/g/alpha",
      "/g/zeta",             "/g/\xC3\x84rger",
  };
  EXPECT_EQ(paths, expected);
}

TEST(InstallationOrderTest, ComponentWiseNotTextual) {
  // As text "/g/a b" < "/g/a/b" (space before slash); by components "a" < "a b".
  EXPECT_TRUE(installation_order("/g/a/b", "/g/a b"));
  // The reverse must be false as well, since std::sort needs a strict order.
  EXPECT_FALSE(installation_order("/g/a b", "/g/a/b"));
  // A proper prefix sorts first; repeated and trailing separators name no component.
  EXPECT_TRUE(installation_order("/g/a", "/g/a/b"));
  // Neither spelling sorts before the other, which makes them equivalent to the order even though
  // their texts differ.
  EXPECT_FALSE(installation_order("/g//a/", "/g/a"));
  EXPECT_FALSE(installation_order("/g/a", "/g//a/"));
}

using CanonicalKeyTest = testing::TempDirTest;

TEST_F(CanonicalKeyTest, SpellingsOfOneFolderShareAKey) {
  testing::make_dirs(dir / "Games/_retail_");
  // This folder exists only so that "x/.." can be resolved below; realpath fails on a component
  // that is missing.
  testing::make_dirs(dir / "Games/x");
  testing::make_symlink(dir / "Games", dir / "link");
  // The plain spelling is the reference. The others reach the same folder through a trailing
  // slash, a doubled slash and a dot, a link, and a step up.
  std::string key = canonical_path_key(dir / "Games/_retail_");
  EXPECT_EQ(canonical_path_key(dir / "Games/_retail_/"), key);
  EXPECT_EQ(canonical_path_key(dir.path() + "//Games/./_retail_"), key);
  EXPECT_EQ(canonical_path_key(dir / "link/_retail_"), key);
  EXPECT_EQ(canonical_path_key(dir / "Games/x/../_retail_"), key);
}

TEST_F(CanonicalKeyTest, LetterCaseNamesAnotherFolder) {
  testing::make_dirs(dir / "Games/_retail_");
  // Two separate folders, which takes a file system that tells letter case apart.
  testing::make_dirs(dir / "games/_retail_");
  EXPECT_NE(canonical_path_key(dir / "Games/_retail_"), canonical_path_key(dir / "games/_retail_"));
  // A spelling that does not exist is its own key, case and all.
  EXPECT_EQ(canonical_path_key(dir / "GAMES/_retail_"), dir / "GAMES/_retail_");
}

TEST_F(CanonicalKeyTest, NamesThatAreNotUtf8StayApart) {
  // Neither byte is valid UTF-8. If the key replaced such bytes with U+FFFD, both names would
  // become equal and two folders would pass for one.
  std::string a = dir / "x\xFF";
  std::string b = dir / "x\xFE";
  testing::make_dirs(a);
  testing::make_dirs(b);
  EXPECT_NE(canonical_path_key(a), canonical_path_key(b));
}

TEST(WindowsPathKeyTest, Table) {
  // Unlike the canonical key, this one works on text alone: it folds case beyond ASCII and touches
  // no disk.
  struct Case {
    std::string text;
    std::string key;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Program Files (x86)\\World of Warcraft\\_Retail_", "\\\\?\\c:\\program files (x86)\\world of warcraft\\_retail_"},
      {"C:\\\xC3\x84RGER\\\xC3\x89T\xC3\x89", "c:\\\xC3\xA4rger\\\xC3\xA9t\xC3\xA9"},
      // Full lower-casing: capital I with dot above becomes i and a combining dot.
      {"\xC4\xB0", "i\xCC\x87"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_path_key(c.text), c.key) << c.text;
}

TEST(WindowsAbsolutePathTest, Table) {
  struct Case {
    const char* path;
    bool absolute;
  };
  // A drive letter needs a slash after it, since "C:Games" depends on the current folder of drive
  // C, just as "\Games" depends on the current drive. A leading double backslash needs something
  // behind it, and a drive must be a letter, not a digit.
  const Case cases[] = {
      {"C:\\Games", true},    {"c:/Games", true},         {"C:\\", true},          {"C:", false},
      {"C:Games", false},     {"\\Games", false},         {"Games\\x", false},     {"\\\\server\\share", true},
      {"\\\\?\\C:\\x", true}, {"\\\\?\\UNC\\s\\x", true}, {"1:\\x", false},        {"", false},
      {"\\\\", false},        {"/usr/share", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute) << c.path;
}

using RequireKnownTest = testing::TempDirTest;

TEST_F(RequireKnownTest, OtherSpellingOfAConfiguredFolderIsReturnedAsGiven) {
  FakeInstallation install(dir / "Games/_retail_");
  testing::make_symlink(dir / "Games", dir / "link");
  // The first entry does not exist, so the search must pass over it and still reach the second.
  std::vector<std::string> configured = {dir / "Other", install.root()};
  for (const std::string& spelling :
       {dir.path() + "//Games/_retail_/", dir / "link/_retail_", dir / "Games/./_retail_"}) {
    auto known = require_known_installation(spelling, configured);
    ASSERT_TRUE(known.has_value()) << spelling;
    // The caller gets its own spelling back, neither the configured one nor the resolved path.
    EXPECT_EQ(*known, spelling);
  }
}

TEST_F(RequireKnownTest, RefusesUnknownPaths) {
  FakeInstallation install(dir / "Games/_retail_");
  // A complete installation, refused all the same: being configured is what counts, not being
  // valid.
  FakeInstallation other(dir / "Games/_classic_");
  const AppError expected("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation");
  std::vector<std::string> configured = {install.root()};
  EXPECT_EQ(require_known_installation(other.root(), configured).error(), expected);
  // The lower-case folder does not exist, so its key is its own spelling, which differs from the
  // configured one.
  EXPECT_EQ(require_known_installation(dir / "games/_retail_", configured).error(), expected);
  EXPECT_EQ(require_known_installation(install.root(), {}).error(), expected);
}

TEST_F(RequireKnownTest, MissingFoldersCompareBySpelling) {
  std::vector<std::string> configured = {dir / "gone/_retail_"};
  EXPECT_TRUE(require_known_installation(dir / "gone/_retail_", configured).has_value());
  // A missing folder cannot be resolved, so its text is compared as it stands and one trailing
  // slash is enough to make it unknown.
  EXPECT_FALSE(require_known_installation(dir / "gone/_retail_/", configured).has_value());
}

TEST_F(RequireKnownTest, AFolderInsideAConfiguredInstallationByWholeComponents) {
  FakeInstallation install(dir / "Games/_retail_");
  testing::make_dirs(dir / "Games/_retail_/WTF/data");
  testing::make_dirs(dir / "Games/_retail_2");
  testing::make_symlink(dir / "Games/_retail_", dir / "through-link");
  // The installation is configured through a link and the paths below use its real location, so
  // both sides must be resolved before comparing. The missing entry ahead of it must not spoil the
  // answer.
  const std::vector<std::string> configured = {dir / "gone", dir / "through-link"};
  // The answer has three states: inside, outside, or none when the asked path itself cannot be
  // resolved. The last must not be taken for outside.
  const struct {
    const char* what;
    std::string path;
    std::optional<bool> inside;
  } cases[] = {
      {"the installation itself", install.root(), true},
      {"a folder below it", dir / "Games/_retail_/WTF/data", true},
      {"a sibling that shares a prefix", dir / "Games/_retail_2", false},
      {"its parent", dir / "Games", false},
      {"a folder that does not exist", dir / "nowhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_in_configured_installation(c.path, configured), c.inside) << c.what;
  // With nothing configured, an existing folder is plainly outside, not undecided.
  EXPECT_EQ(lies_in_configured_installation(install.root(), {}), false);
}

}  // namespace
}  // namespace varnwick
