/*
 * Runs read_account_profiles on hand-written folder and file lists, so no WTF folder has to exist
 * on disk. Addons get their TOC through parse_toc_file, so the expected variable names rest on the
 * parser's sorting too. One test passes only folders and looks at the account tree; the other
 * passes only files and looks at the configuration records.
 */
#include "engine/scan/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets active_toc to the single TOC by hand, so the suffix choice of choose_active_toc plays no
// part here.
Addon addon_with_toc(std::string id, std::string toc_text) {
  Addon addon;
  addon.id = std::move(id);
  addon.tocs.push_back(parse_toc_file(addon.id + ".toc", toc_text));
  addon.active_toc = 0;
  return addon;
}

// The Account folder matches in lower case too, so BOB is found, and SavedVariables in either
// spelling is neither a realm nor a character. The path deeper/still adds nothing to Hero, and
// CAROL is left out because that path starts with another folder.
TEST(AccountProfiles, TreeComesFromFoldersOnly) {
  std::vector<std::string> folders = {"Account",
                                      "Account/ALICE",
                                      "Account/ALICE/Realm One",
                                      "Account/ALICE/Realm One/Hero",
                                      "Account/ALICE/Realm One/Hero/SavedVariables",
                                      "Account/ALICE/Realm One/Hero/deeper/still",
                                      "Account/ALICE/SavedVariables",
                                      "Account/ALICE/savedvariables/x",
                                      "account/BOB",
                                      "Other/CAROL/Realm"};
  Profiles profiles = read_account_profiles(folders, {}, {});
  EXPECT_THAT(profiles.accounts,
              ElementsAre(AccountProfile{"ALICE", {RealmProfile{"Realm One", {"Hero"}}}}, AccountProfile{"BOB", {}}));
  EXPECT_THAT(profiles.configurations, IsEmpty());
}

TEST(AccountProfiles, ScopesAddonsAndSharing) {
  // Twin and twin differ only in case, so the one file TWIN.LUA belongs to both: its record joins
  // their variables in byte order and is marked shared.
  std::vector<Addon> addons = {
      addon_with_toc("MyAddon", "## SavedVariables: MyDB, Global\n## SavedVariablesPerCharacter: MyCharDB\n"),
      addon_with_toc("Twin", "## SavedVariables: TwinDB\n"),
      addon_with_toc("twin", "## SavedVariables: OtherTwinDB\n"),
  };
  // An addon without a TOC is still matched by its id; its file then has an owner but no declared
  // variables.
  addons.emplace_back().id = "NoToc";
  std::vector<ScannedFile> files = {
      {"Account/ALICE/Realm One/Hero/SavedVariables/myaddon.lua.bak", 3, 7},
      {"Account/ALICE/Realm One/Hero/layout-local.txt", 1, std::nullopt},
      {"Account/ALICE/Realm One/notes.txt", 1, std::nullopt},
      {"Account/ALICE/SavedVariables/Gone.lua", 1, std::nullopt},
      {"Account/ALICE/SavedVariables/MyAddon.lua", 10, 99},
      {"Account/ALICE/SavedVariables/NoToc.lua", 1, std::nullopt},
      {"Account/ALICE/SavedVariables/TWIN.LUA", 1, std::nullopt},
      {"Account/ALICE/bindings-cache.wtf", 1, std::nullopt},
      {"Account/list.txt", 1, std::nullopt},
      {"Config.wtf", 5, std::nullopt},
      {"Other/SavedVariables/MyAddon.lua", 1, std::nullopt},
  };
  Profiles profiles = read_account_profiles({}, files, addons);
  // Stops the test on a wrong count, since the loop below indexes configurations by position in
  // files.
  ASSERT_EQ(profiles.configurations.size(), files.size());
  using S = ConfigurationScope;
  using Strings = std::vector<std::string>;
  using Opt = std::optional<std::string>;
  // The scope picks the declared names: Hero's myaddon.lua.bak gets MyCharDB, the account's
  // MyAddon.lua gets Global and MyDB. A file directly in a realm folder, such as notes.txt, has
  // account scope and names no realm.
  const ConfigurationFile expected[] = {
      {"WTF/Account/ALICE/Realm One/Hero/SavedVariables/myaddon.lua.bak", 3, 7, S::character, "ALICE", "Realm One",
       "Hero", Strings{"MyAddon"}, Strings{"MyCharDB"}, true, false},
      {"WTF/Account/ALICE/Realm One/Hero/layout-local.txt", 1, std::nullopt, S::character, "ALICE", "Realm One",
       "Hero", {}, {}, false, false},
      {"WTF/Account/ALICE/Realm One/notes.txt", 1, std::nullopt, S::account, "ALICE", Opt{}, Opt{}, {}, {}, false, true},
      {"WTF/Account/ALICE/SavedVariables/Gone.lua", 1, std::nullopt, S::account, "ALICE", Opt{}, Opt{}, {}, {}, true,
       false},
      {"WTF/Account/ALICE/SavedVariables/MyAddon.lua", 10, 99, S::account, "ALICE", Opt{}, Opt{}, Strings{"MyAddon"},
       Strings{"Global", "MyDB"}, true, false},
      {"WTF/Account/ALICE/SavedVariables/NoToc.lua", 1, std::nullopt, S::account, "ALICE", Opt{}, Opt{},
       Strings{"NoToc"}, {}, true, false},
      {"WTF/Account/ALICE/SavedVariables/TWIN.LUA", 1, std::nullopt, S::account, "ALICE", Opt{}, Opt{},
       Strings{"Twin", "twin"}, Strings{"OtherTwinDB", "TwinDB"}, true, true},
      {"WTF/Account/ALICE/bindings-cache.wtf", 1, std::nullopt, S::account, "ALICE", Opt{}, Opt{}, {}, {}, false, true},
      {"WTF/Account/list.txt", 1, std::nullopt, S::installation, Opt{}, Opt{}, Opt{}, {}, {}, false, true},
      {"WTF/Config.wtf", 5, std::nullopt, S::installation, Opt{}, Opt{}, Opt{}, {}, {}, false, true},
      {"WTF/Other/SavedVariables/MyAddon.lua", 1, std::nullopt, S::installation, Opt{}, Opt{}, Opt{},
       Strings{"MyAddon"}, Strings{"Global", "MyDB"}, true, false},
  };
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(profiles.configurations[i], expected[i]) << files[i].path;
}

}  // namespace
}  // namespace varnwick
