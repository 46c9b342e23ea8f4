/*
 * Checks GameNameIndex against real folders: each case fills a temporary folder with files, lists
 * it through a pinned handle and compares the match and its ambiguity flag. The file system under
 * the temporary folder must tell case apart and accept names that are not UTF-8, or some cases
 * cannot be set up.
 */
#include "engine/core/game_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> entries;
  std::string wanted;
  std::optional<std::string> found;
  bool ambiguous = false;
};

TEST(GameNamesTest, AFolderIsSearchedByTheGamesRule) {
  // In the row with two non-ASCII letters, the wanted name shares its key with the entry holding
  // C5 9E but not with plain ISIK, so one match is left and nothing is ambiguous.
  const Case cases[] = {
      {"another case", {"addons", "Other"}, "AddOns", "addons"},
      {"the exact name wins over other spellings", {"ADDONS", "AddOns", "addons"}, "AddOns", "AddOns"},
      {"two other spellings", {"ADDONS", "addons", "x"}, "AddOns", std::nullopt, true},
      {"one letter more is another name", {"AddOnsX", "AddOn"}, "AddOns", std::nullopt},
      {"a dotless i upper-cases to I", {"Is\xC4\xB1k"}, "ISIK", "Is\xC4\xB1k"},
      {"a non-ASCII name beside an ASCII one", {"I\xC5\x9E" "IK", "ISIK"}, "I\xC5\x9F\xC4\xB1k", "I\xC5\x9E" "IK"},
      {"sharp s is not ss", {"Weiss"}, "Wei\xC3\x9F", std::nullopt},
      {"digits and signs compare as they are", {"a-1_b.lua"}, "A-1_B.LUA", "a-1_b.lua"},
      {"not UTF-8 is no spelling", {"ADD\xFF"}, "add\xFF", std::nullopt},
      {"an empty folder", {}, "AddOns", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    for (const std::string& name : c.entries) testing::write_file(dir / name, "x");
    auto folder = platform::pin_directory(dir.path());
    ASSERT_TRUE(folder) << c.what;
    auto index = GameNameIndex::list(*folder);
    ASSERT_TRUE(index) << c.what;
    const GameNameMatch match = index->find(c.wanted);
    EXPECT_EQ(match.name, c.found) << c.what;
    EXPECT_EQ(match.ambiguous, c.ambiguous) << c.what;
  }
}

}  // namespace
}  // namespace varnwick
