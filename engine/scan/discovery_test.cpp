/*
 * Tests discovery and list editing against real files in temporary directories, with fake
 * installations, game folders and Wine prefixes built for each case. The groups follow the path of
 * the data: resolving one folder, merging many, finding candidates in prefixes and registry files,
 * writing JSON, and editing the configured list. Injected faults make chosen file operations fail
 * and also count them, which shows how much of a folder was read. Several expected orders depend
 * on byte comparison of paths, where capitals sort before the underscore and the underscore before
 * small letters.
 */
#include "engine/scan/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeGameFolder;
using testing::FakeInstallation;
using testing::FakeWinePrefix;
using testing::TempDir;

const AppError kInvalidInstallation("INVALID_INSTALLATION", "errors.invalidInstallation");

// Reduces records to their paths, so that a test can compare order and spelling without the other
// fields.
std::vector<std::string> paths_of(const std::vector<InstallationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.path);
  return out;
}

using ResolveTest = testing::TempDirTest;

// The inner folder would be found if the outer one were listed. One result shows that resolving
// stops once the folder itself is valid.
TEST_F(ResolveTest, InstallationResolvesToItselfEvenWithInstallationsBelow) {
  FakeInstallation outer(dir / "Game");
  FakeInstallation inner(dir / "Game/_retail_");
  auto resolved = resolve_installation_path(outer.root());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_THAT(paths_of(*resolved), ElementsAre(outer.root()));
}

// The folders are created out of order, and the expected order is not alphabetical either: retail
// stands before classic, and both before the plain name. Each remaining entry is left out for a
// reason of its own: a missing part, no installation, a file, a link, a pipe, a name that is not
// UTF-8.
TEST_F(ResolveTest, GameFolderResolvesToItsProductFoldersOnly) {
  FakeGameFolder game(dir / "World of Warcraft");
  game.product("_classic_");
  game.product("_retail_");
  game.product("Backup");                      // valid, but after the product folders
  FakeInstallation broken = game.product("_ptr_");
  broken.remove("WTF");                        // not an installation any more
  testing::make_dirs(game / "Data");           // not an installation
  testing::write_file(game / "Launcher.exe", "MZ");
  testing::make_symlink(game / "_retail_", game / "_beta_");   // a link never counts
  testing::make_fifo(game / "pipe");
  FakeInstallation(game / std::string(testing::kNotUtf8Name));  // cannot become JSON text
  auto resolved = resolve_installation_path(game.path());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_THAT(paths_of(*resolved), ElementsAre(game / "_retail_", game / "_classic_", game / "Backup"));
  // One record is compared whole, to cover the variant and the two flags that the path lists leave
  // out.
  EXPECT_EQ((*resolved)[0], (InstallationRecord{game / "_retail_", GameVariant::retail, true, true}));
}

// The link and the folder with the odd name both lead to a real installation. Their refusal
// therefore comes from the path itself and not from an empty folder.
TEST_F(ResolveTest, RefusedPaths) {
  FakeGameFolder empty(dir / "Empty");
  testing::make_dirs(empty / "Data");
  FakeInstallation install(dir / "Real/_retail_");
  testing::make_symlink(dir / "Real", dir / "Link");
  testing::write_file(dir / "file", "x");
  testing::make_fifo(dir / "fifo");
  FakeInstallation odd(dir / (std::string(testing::kNotUtf8Name) + "/_retail_"));
  const std::string cases[] = {
      empty.path(), dir / "Missing", dir / "Link", dir / "file", dir / "fifo", "Real/_retail_", "",
      dir / std::string(testing::kNotUtf8Name),
  };
  for (const std::string& path : cases) {
    // One error stands for all causes, so a caller cannot tell a missing folder from an empty one.
    auto resolved = resolve_installation_path(path);
    ASSERT_FALSE(resolved.has_value()) << path;
    EXPECT_EQ(resolved.error(), kInvalidInstallation) << path;
  }
}

// The folder holds a valid installation, so the error can come from the failed listing alone.
TEST_F(ResolveTest, ListingThatCannotBeOpenedIsRefused) {
  FakeGameFolder game(dir / "World of Warcraft");
  game.product("_retail_");
  testing::ScopedFaults faults;
  // Recognising the folder itself lists it too, in search of its game folders' spellings.
  faults->fail_from(platform::Op::list_open, 1, EACCES);
  auto resolved = resolve_installation_path(game.path());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), kInvalidInstallation);
}

TEST_F(ResolveTest, OnlyTheFirstEntriesAreLookedAt) {
  // Every entry is an installation, so whichever order the listing yields, exactly the limit
  // of them is found.
  FakeGameFolder full(dir / "Full");
  // The loop includes the limit itself, which makes 2049 installations, one more than may be
  // looked at.
  for (std::size_t i = 0; i <= kFolderEntryLimit; ++i) full.product("Install" + std::to_string(i));
  auto resolved = resolve_installation_path(full.path());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->size(), kFolderEntryLimit);

  FakeGameFolder exact(dir / "Exact");
  // Exactly 2048 entries, one of them an installation. It must be found wherever the listing puts
  // it, which would fail if the limit cut off one entry too early.
  for (std::size_t i = 0; i < kFolderEntryLimit; ++i) {
    if (i == 0) {
      exact.product("_retail_");
    } else {
      testing::write_file(exact / ("file" + std::to_string(i)), "");
    }
  }
  resolved = resolve_installation_path(exact.path());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_THAT(paths_of(*resolved), ElementsAre(exact / "_retail_"));
}

TEST_F(ResolveTest, NoEntryPastTheLimitIsRead) {
  FakeGameFolder full(dir / "Many");
  for (std::size_t i = 0; i < kFolderEntryLimit + 50; ++i) testing::write_file(full / ("f" + std::to_string(i)), "");
  // The result is not checked below, because the order of the listing decides whether this folder
  // is among the first entries. The test is about the number of reads.
  full.product("_retail_");
  // Created after the folder is filled, so that the counts cover the call under test and not the
  // setup.
  testing::ScopedFaults faults;
  (void)resolve_installation_path(full.path());
  // Two listings of the folder, each stopping one entry past the limit: the search for its own
  // game folders under other spellings, then the look at its sub-folders.
  EXPECT_EQ(faults->calls(platform::Op::list_open), 2);
  // 2 * (2048 + 1) = 4098 reads, although the folder holds 2099 entries.
  EXPECT_EQ(faults->calls(platform::Op::list_next), 2 * (static_cast<int>(kFolderEntryLimit) + 1));
}

TEST_F(ResolveTest, InstallationsListedBeforeAListingErrorAreFound) {
  FakeGameFolder game(dir / "World of Warcraft");
  // All four entries are installations, so the count below does not depend on the order in which
  // the listing yields them.
  for (const char* product : {"_retail_", "_classic_", "_classic_era_", "_ptr_"}) game.product(product);
  testing::ScopedFaults faults;
  // The first five reads are the folder's own recognition (four names and the end); the third
  // read of the look at its sub-folders fails.
  faults->fail_nth(platform::Op::list_next, 5 + 3, EIO);
  auto resolved = resolve_installation_path(game.path());
  ASSERT_TRUE(resolved.has_value());
  // Reads 6 and 7 deliver a name each and read 8 fails, which leaves two records and no error.
  EXPECT_EQ(resolved->size(), 2u);
}

using CollectTest = testing::TempDirTest;

// Two of the three folders do not exist, yet they stay in the result: a configured path is
// reported with its state and not dropped.
TEST_F(CollectTest, ConfiguredPathsAreAlwaysListed) {
  FakeInstallation install(dir / "Game/_retail_");
  std::vector<std::string> configured = {dir / "gone/_classic_", install.root(), dir / "gone/Other"};
  auto records = collect_installations(configured, {});
  ASSERT_EQ(records.size(), 3u);
  // Key order: existing folders resolve to their canonical path; the missing ones keep theirs.
  EXPECT_EQ(records[0], (InstallationRecord{install.root(), GameVariant::retail, true, true}));
  // "Game" comes before "gone" because capitals sort first, and "Other" before "_classic_" because
  // the underscore follows the capitals. The variant is taken from the folder name, so a missing
  // "_classic_" still counts as classic.
  EXPECT_EQ(records[1], (InstallationRecord{dir / "gone/Other", GameVariant::unknown, false, false}));
  EXPECT_EQ(records[2], (InstallationRecord{dir / "gone/_classic_", GameVariant::classic, false, false}));
}

// All three spellings have the same canonical key. What is kept is the last one as written, double
// slash included, and not the canonical form.
TEST_F(CollectTest, SpellingsOfOneFolderAreMergedKeepingTheLaterConfiguredOne) {
  FakeInstallation install(dir / "Game/_retail_");
  std::vector<std::string> configured = {install.root(), install.root() + "/", dir.path() + "//Game/_retail_"};
  auto records = collect_installations(configured, {});
  EXPECT_THAT(paths_of(records), ElementsAre(dir.path() + "//Game/_retail_"));
}

// The candidate resolves to both products. The retail record is already in the map, so its
// configured spelling with the trailing slash stays, and classic is added beside it.
TEST_F(CollectTest, ConfiguredSpellingWinsOverDiscovery) {
  FakeGameFolder game(dir / "World of Warcraft");
  game.product("_retail_");
  game.product("_classic_");
  std::vector<std::string> configured = {game.path() + "/_retail_/"};
  std::vector<std::string> candidates = {game.path()};
  auto records = collect_installations(configured, candidates);
  EXPECT_THAT(paths_of(records), ElementsAre(game / "_classic_", game.path() + "/_retail_/"));
}

// The third product is not named by any candidate; it can come in through the parent alone.
TEST_F(CollectTest, ProductFolderCandidateBringsInItsSiblings) {
  FakeGameFolder game(dir / "World of Warcraft");
  game.product("_retail_");
  game.product("_classic_");
  game.product("_ptr_");
  testing::ScopedFaults faults;
  // The first candidate brings in the parent, the second finds that parent already tried, and the
  // third repeats the first and causes no work at all.
  std::vector<std::string> candidates = {game / "_classic_", game / "_retail_", game / "_classic_"};
  auto records = collect_installations({}, candidates);
  EXPECT_THAT(paths_of(records), ElementsAre(game / "_classic_", game / "_ptr_", game / "_retail_"));
  // The shared parent is resolved once: one listing in search of its own game folders under
  // other spellings, one of its sub-folders; the product folders resolve without a listing.
  EXPECT_EQ(faults->calls(platform::Op::list_open), 2);
}

// The valid candidate stands last, so the test also shows that earlier failures do not end the
// loop.
TEST_F(CollectTest, CandidatesThatDoNotResolveAreSkipped) {
  FakeInstallation install(dir / "Somewhere/Game");
  testing::write_file(dir / "file", "");
  std::vector<std::string> candidates = {dir / "missing/_retail_", dir / "file", "relative/_retail_", install.root()};
  auto records = collect_installations({}, candidates);
  EXPECT_THAT(paths_of(records), ElementsAre(install.root()));
}

TEST_F(CollectTest, CandidatesPastTheLimitAreIgnored) {
  FakeInstallation install(dir / "Game");
  // 2048 copies of one missing path. They are resolved once, but each of them counts, so the
  // installation behind them is number 2049 and is not reached.
  std::vector<std::string> candidates(kCandidateLimit, dir / "missing");
  candidates.push_back(install.root());
  EXPECT_THAT(collect_installations({}, candidates), IsEmpty());
  // With one copy fewer the installation is number 2048, the last one that is considered.
  candidates.erase(candidates.begin());
  EXPECT_THAT(paths_of(collect_installations({}, candidates)), ElementsAre(install.root()));
}

// The selection names a folder that is neither listed nor present. It is passed through all the
// same, since the view does not check it against the list.
TEST_F(CollectTest, ListResponseMergesConfiguredPathsAndCopiesTheSelection) {
  FakeInstallation install(dir / "Game/_retail_");
  std::vector<std::string> configured = {install.root(), install.root() + "/"};
  InstallationsView view = installation_list_response(configured, std::string(dir / "not/in/list"));
  EXPECT_THAT(paths_of(view.installations), ElementsAre(install.root() + "/"));
  EXPECT_EQ(view.selectedPath, dir / "not/in/list");
  EXPECT_EQ(installation_list_response({}, std::nullopt).selectedPath, std::nullopt);
}

TEST(WinePrefixesTest, Table) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt wineprefix;
    Opt home;
    std::vector<std::string> prefixes;
  };
  // The third row names the same prefix through both variables and expects it once. The fourth
  // shows that the trailing slash of the home folder does not double in the joined path.
  const Case cases[] = {
      {std::nullopt, "/home/u", {"/home/u/.wine"}},
      {"/games/prefix", "/home/u", {"/games/prefix", "/home/u/.wine"}},
      {"/home/u/.wine", "/home/u", {"/home/u/.wine"}},
      {"", "/home/u/", {"/home/u/.wine"}},
      {"relative", std::nullopt, {}},
      {std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wine_prefixes(c.wineprefix, c.home), c.prefixes) << c.wineprefix.value_or("-") << " " << c.home.value_or("-");
  }
}

// Sets an environment variable for the length of a test, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept and not the text, so the name has to outlive the object; the tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WinePrefixesTest, TakenFromTheEnvironment) {
  TempDir dir;
  // This prefix exists but holds no game. The single folder found below must therefore come from
  // the other prefix.
  FakeWinePrefix home_prefix(dir / "home/.wine");
  FakeWinePrefix own(dir / "own");
  std::string found = own.game_folder().product("_classic_").root();
  {
    // The inner block ends before the variables are set again, so each pair of guards restores the
    // value it found and the two do not overlap.
    ScopedEnv home("HOME", dir / "home");
    ScopedEnv wineprefix("WINEPREFIX", own.path());
    EXPECT_EQ(wine_prefixes_from_environment(), (std::vector<std::string>{own.path(), home_prefix.path()}));
    EXPECT_THAT(paths_of(collect_installations({}, default_install_locations())), ElementsAre(found));
  }
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv wineprefix("WINEPREFIX", std::nullopt);
  // Without both variables there is no prefix, and so not even the well-known folders are offered.
  EXPECT_THAT(default_install_locations(), IsEmpty());
}

class WineDiscoveryTest : public ::testing::Test {
 protected:
  // The order of the members matters: the prefix and the path below are built from dir, which must
  // exist before them and is destroyed after them.
  TempDir dir;
  FakeWinePrefix prefix{dir / "prefix"};
  std::string drive_c = dir / "prefix/drive_c";
};

TEST_F(WineDiscoveryTest, WellKnownFoldersThenRegistryValuesInQueryOrder) {
  FakeWinePrefix second(dir / "second");
  // Written out of query order on purpose: the third key before the first, and InstallLocation
  // before InstallPath. The expected list follows the query order and not the file.
  prefix.registry_value(INSTALL_REGISTRY_KEYS[2], "InstallLocation", "C:\\Games\\WoW Uninstall")
      .registry_value(INSTALL_REGISTRY_KEYS[0], "InstallLocation", "C:\\Games\\WoW Location")
      .registry_value(INSTALL_REGISTRY_KEYS[0], "InstallPath", "C:\\Games\\WoW Path\\")
      .registry_value(INSTALL_REGISTRY_KEYS[1], "InstallPath", "  Z:\\srv\\wow  ");
  // The last of the seven keys, so that a loop that stopped short of the end would be noticed.
  second.registry_value(INSTALL_REGISTRY_KEYS[6], "InstallPath", "C:\\Classic");
  std::vector<std::string> prefixes = {prefix.path(), second.path()};
  std::string second_c = dir / "second/drive_c";
  // Six well-known folders come first, three for each prefix, then the registry paths of the first
  // prefix and those of the second. The value with spaces around it is trimmed before it is
  // mapped, and its Z: drive leads to the host's root.
  EXPECT_THAT(default_install_locations(prefixes),
              ElementsAre(drive_c + "/Program Files/World of Warcraft",
                          drive_c + "/Program Files (x86)/World of Warcraft",
                          drive_c + "/users/Public/World of Warcraft",
                          second_c + "/Program Files/World of Warcraft",
                          second_c + "/Program Files (x86)/World of Warcraft",
                          second_c + "/users/Public/World of Warcraft",
                          drive_c + "/Games/WoW Path/",  // the trailing separator stays
                          drive_c + "/Games/WoW Location", "/srv/wow", drive_c + "/Games/WoW Uninstall",
                          second_c + "/Classic"));
}

TEST_F(WineDiscoveryTest, ValuesThatAreNotAbsoluteDrivePathsYieldNothing) {
  // Each value fails in its own way: a relative path, a path relative to a drive's current folder,
  // a network share, a drive without a link, and an empty string.
  prefix.registry_value(INSTALL_REGISTRY_KEYS[0], "InstallPath", "Games\\WoW")
      .registry_value(INSTALL_REGISTRY_KEYS[0], "InstallLocation", "C:Games")
      .registry_value(INSTALL_REGISTRY_KEYS[1], "InstallPath", "\\\\server\\share\\WoW")
      .registry_value(INSTALL_REGISTRY_KEYS[1], "InstallLocation", "Q:\\unmapped")
      .registry_value(INSTALL_REGISTRY_KEYS[2], "InstallPath", "");
  std::vector<std::string> prefixes = {prefix.path()};
  // The three that remain are the well-known folders, which do not depend on the registry.
  EXPECT_EQ(default_install_locations(prefixes).size(), 3u);
}

TEST_F(WineDiscoveryTest, DiscoversAnInstallationThroughTheRegistry) {
  FakeGameFolder game(dir / "prefix/drive_c/Games/World of Warcraft");
  game.product("_retail_");
  game.product("_classic_era_");
  // The added backslash becomes a trailing slash on the host path. The folder must still resolve
  // to its products.
  prefix.registry_value(INSTALL_REGISTRY_KEYS[0], "InstallPath", prefix.windows_path(game.path()) + "\\");
  std::vector<std::string> prefixes = {prefix.path()};
  auto records = collect_installations({}, default_install_locations(prefixes));
  EXPECT_THAT(paths_of(records), ElementsAre(game / "_classic_era_", game / "_retail_"));
}

// The registry is given no value here, so the game can be found through the fixed folders alone.
TEST_F(WineDiscoveryTest, DiscoversTheWellKnownGameFolder) {
  FakeGameFolder game = prefix.game_folder();
  game.product("_retail_");
  std::vector<std::string> prefixes = {prefix.path()};
  auto records = collect_installations({}, default_install_locations(prefixes));
  EXPECT_THAT(paths_of(records), ElementsAre(game / "_retail_"));
}

TEST_F(WineDiscoveryTest, RegistryFileForms) {
  // The backslashes are doubled twice, once for C++ and once for the registry format. The file
  // holds two between "C:" and "Found", and the decoded value holds one.
  std::string value_line = "\"InstallPath\"=\"C:\\\\Found\"\n";
  // The comment line and the blank line after the header belong to the test: the scan has to pass
  // over lines that start neither a key nor a value.
  std::string header = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n";
  std::string key = "[Software\\\\Blizzard Entertainment\\\\World of Warcraft] 1700000000\n";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> values;
  };
  // In the row with escapes, d83d and de00 are the two halves of one character and must come out
  // as four UTF-8 bytes. In the octal row, "\0" stops at the "r" that follows, gives NUL and cuts
  // the value there. The overlong line has 70000 characters against a limit of 65536, and the
  // ordinary line after it must still be read.
  const Case cases[] = {
      {"plain", header + key + value_line, {"C:\\Found"}},
      {"CRLF and no final line feed", "WINE REGISTRY Version 2\r\n" + key + "\"InstallPath\"=\"C:\\\\Found\"", {"C:\\Found"}},
      {"key and value in other case",
       header + "[SOFTWARE\\\\blizzard entertainment\\\\WORLD OF WARCRAFT] 1\n\"installpath\"=\"C:\\\\Found\"\n",
       {"C:\\Found"}},
      {"no header", key + value_line, {}},
      {"other header", "REGEDIT4\n" + key + value_line, {}},
      {"empty", "", {}},
      {"value of another type", header + key + "\"InstallPath\"=str(2):\"C:\\\\Found\"\n", {}},
      {"hex value", header + key + "\"InstallPath\"=hex(1):43,00,3a,00\n", {}},
      {"value under another key", header + "[Software\\\\Blizzard Entertainment] 1\n" + value_line, {}},
      {"key of similar name", header + "[Software\\\\Blizzard Entertainment\\\\World of Warcraft2] 1\n" + value_line, {}},
      {"unterminated key line", header + "[Software\\\\Blizzard Entertainment\\\\World of Warcraft\n" + value_line, {}},
      {"unterminated value", header + key + "\"InstallPath\"=\"C:\\\\Found\n", {}},
      {"other value names", header + key + "\"Path\"=\"C:\\\\A\"\n@=\"C:\\\\B\"\n", {}},
      {"escapes", header + key + "\"InstallPath\"=\"C:\\\\J\\x00e4ger\\\\\\\"q\\\"\\\\\\x4e16\\x754c\\\\\\xd83d\\xde00\"\n",
       {"C:\\J\xC3\xA4ger\\\"q\"\\\xE4\xB8\x96\xE7\x95\x8C\\\xF0\x9F\x98\x80"}},
      {"octal and NUL end the string", header + key + "\"InstallPath\"=\"C:\\\\a\\tb\\0rest\"\n", {"C:\\a\tb"}},
      {"lone surrogate", header + key + "\"InstallPath\"=\"C:\\\\\\xd800x\"\n", {"C:\\\xEF\xBF\xBDx"}},
      {"raw UTF-8 and invalid bytes", header + key + "\"InstallPath\"=\"C:\\\\\xC3\xA9\xFF\"\n", {"C:\\\xC3\xA9\xEF\xBF\xBD"}},
      {"later line wins", header + key + value_line + "\"InstallPath\"=\"C:\\\\Second\"\n", {"C:\\Second"}},
      {"overlong line is skipped", header + key + "\"InstallPath\"=\"" + std::string(70000, 'x') + "\"\n" + value_line,
       {"C:\\Found"}},
  };
  for (const Case& c : cases) {
    // Each round replaces the whole file, so no value is left over from the row before.
    prefix.system_reg(c.content);
    EXPECT_EQ(read_install_registry_values(prefix / "system.reg"), c.values) << c.name;
  }
}

TEST_F(WineDiscoveryTest, RegistryFileThatIsNotARegularFileOrTooLargeIsNotRead) {
  prefix.registry_value(INSTALL_REGISTRY_KEYS[0], "InstallPath", "C:\\Found");
  // First shows that the file can be read as it is. Without this, the empty results below could
  // come from a bad fixture.
  ASSERT_EQ(read_install_registry_values(prefix / "system.reg").size(), 1u);
  // The link points to the good file, so the empty result shows that links are not followed.
  testing::make_symlink(prefix / "system.reg", dir / "link.reg");
  EXPECT_THAT(read_install_registry_values(dir / "link.reg"), IsEmpty());
  testing::make_fifo(dir / "fifo.reg");
  EXPECT_THAT(read_install_registry_values(dir / "fifo.reg"), IsEmpty());
  EXPECT_THAT(read_install_registry_values(dir / "missing.reg"), IsEmpty());
  // Grown past the limit (sparse, so the test writes nothing large).
  ASSERT_EQ(::truncate((prefix / "system.reg").c_str(), static_cast<off_t>(kSystemRegistryLimit + 1)), 0);
  // The file is one byte over the limit and still starts with the valid header and value, so the
  // size alone rules it out.
  EXPECT_THAT(read_install_registry_values(prefix / "system.reg"), IsEmpty());
}

// The value is present and the file opens; the first read fails. The error is not reported to the
// caller and looks like a file without values.
TEST_F(WineDiscoveryTest, ReadFailureGivesNoValues) {
  prefix.registry_value(INSTALL_REGISTRY_KEYS[0], "InstallPath", "C:\\Found");
  testing::ScopedFaults faults;
  faults->fail_nth(platform::Op::read, 1, EIO);
  EXPECT_THAT(read_install_registry_values(prefix / "system.reg"), IsEmpty());
}

TEST_F(WineDiscoveryTest, MapWindowsPathTable) {
  prefix.drive('d', dir / "elsewhere");
  testing::make_dirs(dir / "elsewhere");
  // The target of this drive is never created, so the link exists but cannot be resolved.
  prefix.drive('e', dir / "dangling");
  struct Case {
    const char* windows;
    std::optional<std::string> host;
  };
  // The folders below the drives are mostly absent. The mapping needs the drive link to resolve
  // and nothing more, so a path to a game that has been removed is still mapped. The bare "C:\" is
  // the one row where a trailing separator is not kept, as the drive root is returned as it is.
  const Case cases[] = {
      {"C:\\Program Files (x86)\\World of Warcraft\\", drive_c + "/Program Files (x86)/World of Warcraft/"},
      {"c:/Games//WoW", drive_c + "/Games/WoW"},
      {"C:\\", drive_c},
      {"C:\\..\\..\\Games\\.\\x\\..\\WoW", drive_c + "/Games/WoW"},
      {"\\\\?\\C:\\Games", drive_c + "/Games"},
      {"D:\\WoW", dir / "elsewhere/WoW"},
      {"Z:\\opt\\wow", "/opt/wow"},
      {"E:\\WoW", std::nullopt},
      {"Q:\\WoW", std::nullopt},
      {"C:WoW", std::nullopt},
      {"\\\\server\\share\\WoW", std::nullopt},
      {"\\WoW", std::nullopt},
      {"/home/u/WoW", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(map_windows_path(prefix.path(), c.windows), c.host) << c.windows;
}

TEST(InstallationsViewJsonTest, MembersInOrder) {
  InstallationsView view{{{"/g/_retail_", GameVariant::retail, true, true}, {"/gone", GameVariant::unknown, false, false}},
                         "/g/_retail_"};
  auto json = installations_view_json(view);
  ASSERT_TRUE(json.has_value());
  // Compared as text and not as parsed JSON, so that the order of the members and the lack of
  // white space are covered too.
  EXPECT_EQ(json->dump(),
            R"({"installations":[{"path":"/g/_retail_","variant":"retail","available":true,"valid":true},)"
            R"({"path":"/gone","variant":"unknown","available":false,"valid":false}],"selectedPath":"/g/_retail_"})");
  EXPECT_EQ(installations_view_json({{}, std::nullopt})->dump(), R"({"installations":[],"selectedPath":null})");
}

// The bad path is placed once in the list and once in the selection, because the two are checked
// at different points.
TEST(InstallationsViewJsonTest, PathsThatAreNotUtf8CannotBeWritten) {
  std::string bad = "/g/" + std::string(testing::kNotUtf8Name);
  InstallationsView in_list{{{bad, GameVariant::unknown, true, true}}, std::nullopt};
  EXPECT_EQ(installations_view_json(in_list).error(), "path contains invalid UTF-8 characters");
  InstallationsView selected{{}, bad};
  EXPECT_EQ(installations_view_json(selected).error(), "path contains invalid UTF-8 characters");
}

TEST(SamePathTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/g/_retail_", "/g/_retail_", true},   {"/g/_retail_/", "/g//./_retail_", true},
      {"/g/_retail_", "/g/_Retail_", false},  {"/g/_retail_", "g/_retail_", false},
      {"/g/x/../_retail_", "/g/_retail_", false},  // ".." is a name here: no file system is asked
      {"/g\\_retail_", "/g/_retail_", false},    // a backslash is part of a name on this host
      {"", "", true},                          {"/", "//", true},
  };
  // None of these paths has to exist, since the comparison works on the text alone.
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

class ListEditTest : public ::testing::Test {
 protected:
  // Declared first because the game folder is built in it, and the two product paths below are
  // built in turn from the game folder.
  TempDir dir;
  FakeGameFolder game{dir / "World of Warcraft"};
  std::string retail = game.product("_retail_").root();
  std::string classic = game.product("_classic_").root();
  std::vector<std::string> list;
  std::optional<std::string> selected;

  // `n` installations elsewhere, configured.
  void configure_others(std::size_t n) {
    // The numbered folders are real installations outside the game folder. Their names are not
    // product folders, so discovery does not bring in one through another and the counts in the
    // limit tests stay exact.
    for (std::size_t i = 0; i < n; ++i) list.push_back(FakeInstallation(dir / ("other/" + std::to_string(i))).root());
  }
  std::vector<InstallationRecord> resolve(const std::string& path) {
    auto resolved = resolve_installation_path(path);
    // An unexpected failure is recorded with its path, and the empty list lets the test go on
    // without reading a missing value.
    EXPECT_TRUE(resolved.has_value()) << path;
    return resolved.value_or(std::vector<InstallationRecord>{});
  }
};

const AppError kScanLimit("INSTALLATION_LIMIT", "errors.scanLimit");

TEST_F(ListEditTest, DiscoveryBringsInSiblingsOfAConfiguredProductFolder) {
  // Only classic is configured. It serves as a candidate too, which leads to its parent and from
  // there to retail, even with no usual location given.
  std::vector<std::string> configured = {classic, dir / "gone"};
  auto discovered = discover_installation_list(configured, {});
  ASSERT_TRUE(discovered.has_value());
  ASSERT_TRUE(discovered->has_value());
  EXPECT_THAT(**discovered, ElementsAre(classic, retail, dir / "gone"));  // missing entries stay
}

TEST_F(ListEditTest, DiscoveryFindsTheUsualLocations) {
  FakeWinePrefix prefix(dir / "prefix");
  std::string found = prefix.game_folder().product("_retail_").root();
  std::vector<std::string> configured = {retail};
  std::vector<std::string> prefixes = {prefix.path()};
  auto discovered = discover_installation_list(configured, default_install_locations(prefixes));
  ASSERT_TRUE(discovered.has_value() && discovered->has_value());
  // Sorted by path: "World of Warcraft" stands before "prefix". The sibling of the configured
  // folder comes in along with the one from the prefix.
  EXPECT_THAT(**discovered, ElementsAre(classic, retail, found));
}

TEST_F(ListEditTest, DiscoveryWithNothingNewInMergeOrderStoresNothing) {
  // Both products are listed and already in key order. The trailing slash is no difference, since
  // the merge keeps the configured spelling.
  std::vector<std::string> configured = {classic + "/", retail};
  auto discovered = discover_installation_list(configured, {});
  ASSERT_TRUE(discovered.has_value());
  EXPECT_FALSE(discovered->has_value());
  // The same entries in another order are stored in merge order.
  std::vector<std::string> reversed = {retail, classic};
  discovered = discover_installation_list(reversed, {});
  ASSERT_TRUE(discovered.has_value() && discovered->has_value());
  EXPECT_THAT(**discovered, ElementsAre(classic, retail));
}

TEST_F(ListEditTest, DiscoveryPastTheLimitIsRefused) {
  configure_others(63);
  std::vector<std::string> locations = {game.path()};  // brings two more: 65
  auto discovered = discover_installation_list(list, locations);
  ASSERT_FALSE(discovered.has_value());
  EXPECT_EQ(discovered.error(), kScanLimit);
  // Removes the entry from the list, not the folder from the disk. 62 + 2 gives exactly 64, which
  // is still accepted.
  list.pop_back();  // 62 + 2
  discovered = discover_installation_list(list, locations);
  ASSERT_TRUE(discovered.has_value() && discovered->has_value());
  EXPECT_EQ((*discovered)->size(), kInstallationLimit);
}

TEST_F(ListEditTest, AddingTheGameFolderAppendsProductFoldersInOrder) {
  auto resolved = resolve(game.path());
  EXPECT_EQ(installation_to_select(resolved, true), std::nullopt);  // two installations: no choice
  ASSERT_TRUE(add_installations(list, selected, resolved, std::nullopt).has_value());
  // Appended in the order in which they were resolved, retail first, and not in the key order that
  // discovery would give.
  EXPECT_THAT(list, ElementsAre(retail, classic));
  EXPECT_EQ(selected, retail);  // an empty selection becomes the first entry

  // With two installations no key is asked for, and a selection that is already set is kept even
  // though its folder is missing.
  std::vector<std::string> kept = {dir / "gone"};
  std::optional<std::string> kept_selection = dir / "gone";
  ASSERT_TRUE(add_installations(kept, kept_selection, resolved, installation_to_select(resolved, true)).has_value());
  EXPECT_THAT(kept, ElementsAre(dir / "gone", retail, classic));
  EXPECT_EQ(kept_selection, dir / "gone");
}

// Three spellings meet here: the stored one with a trailing slash, the given one with a double
// slash, and the canonical key that joins them. Nothing is appended, and the selection moves to
// the stored spelling.
TEST_F(ListEditTest, AddingAKnownFolderUnderAnotherSpellingSelectsTheStoredSpelling) {
  list = {dir / "gone", retail + "/"};
  selected = dir / "gone";
  auto resolved = resolve(dir.path() + "//World of Warcraft/_retail_");
  auto key = installation_to_select(resolved, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(add_installations(list, selected, resolved, key).has_value());
  EXPECT_THAT(list, ElementsAre(dir / "gone", retail + "/"));
  EXPECT_EQ(selected, retail + "/");
}

// An existing selection is replaced here, unlike when the game folder is added, because a single
// resolved installation gives a key.
TEST_F(ListEditTest, AddingSelectsTheNewInstallation) {
  list = {classic};
  selected = classic;
  auto resolved = resolve(retail);
  ASSERT_TRUE(add_installations(list, selected, resolved, installation_to_select(resolved, true)).has_value());
  EXPECT_THAT(list, ElementsAre(classic, retail));
  EXPECT_EQ(selected, retail);
}

TEST_F(ListEditTest, LimitOfTheList) {
  configure_others(63);
  list.push_back(retail);  // 64, one of them in the game folder
  // The folder is already listed, so nothing is appended and the full list is no obstacle.
  auto only_known = resolve(retail);
  ASSERT_TRUE(add_installations(list, selected, only_known, std::nullopt).has_value());
  EXPECT_EQ(list.size(), kInstallationLimit);

  const std::vector<std::string> before = list;
  // Of the two installations retail is listed and classic is new; the new one would be number 65.
  auto with_new = resolve(game.path());
  auto added = add_installations(list, selected, with_new, std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), kScanLimit);
  EXPECT_EQ(list, before);

  // 63 entries and two new installations: the first would fit, but nothing is kept.
  list.erase(list.end() - 1);
  const std::vector<std::string> shorter = list;
  // The first successful call had selected an entry. It is cleared so that the check below can
  // show that a failed call selects nothing.
  selected.reset();
  added = add_installations(list, selected, with_new, std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(list, shorter);
  EXPECT_EQ(selected, std::nullopt);
}

TEST_F(ListEditTest, RemovingComparesSpellingsOnly) {
  // The first and third entries are the same path in two spellings, and both must go in one call.
  // The selection is a third spelling of it and is cleared with them.
  list = {retail, classic, retail + "/", dir / "gone"};
  selected = retail + "/.";
  remove_installation_entry(list, selected, retail);
  EXPECT_THAT(list, ElementsAre(classic, dir / "gone"));
  EXPECT_EQ(selected, std::nullopt);

  selected = classic;
  // The product folder exists under another letter case, but names are compared byte for byte, so
  // the entry and the selection stay.
  remove_installation_entry(list, selected, dir / "World of Warcraft/_CLASSIC_");
  remove_installation_entry(list, selected, dir / "not/listed");
  EXPECT_THAT(list, ElementsAre(classic, dir / "gone"));
  EXPECT_EQ(selected, classic);
}

TEST_F(ListEditTest, SelectingNeedsAConfiguredValidInstallation) {
  list = {retail, classic};
  // The selection accepts another spelling of a listed folder, so the check for a known
  // installation cannot be a plain string comparison.
  std::string spelled = dir.path() + "//World of Warcraft/_retail_/";
  ASSERT_TRUE(select_installation_entry(list, selected, spelled).has_value());
  EXPECT_EQ(selected, spelled);  // as given, not the configured spelling

  // A valid installation that is not in the list: being valid is not enough to be selected.
  FakeInstallation elsewhere(dir / "elsewhere");
  auto refused = select_installation_entry(list, selected, elsewhere.root());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"));

  // The entry stays in the list while its folder stops being an installation. The error differs
  // from the one above, and the earlier selection must survive both refusals.
  FakeInstallation(classic).remove("WTF");
  refused = select_installation_entry(list, selected, classic);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInvalidInstallation);
  EXPECT_EQ(selected, spelled);
}

}  // namespace
}  // namespace varnwick
