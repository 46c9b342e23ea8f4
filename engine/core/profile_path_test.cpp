/*
 * Pins down which paths pass as profile paths, which error each refused path gets, and how
 * relative paths split into components.
 */
#include "engine/core/profile_path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(ValidateProfilePathTest, Table) {
  const AppError mapping("IMPORT_FAILED", "import.mappingInvalid");
  // Comes unchanged from validate_relative_file_path, which runs first, so rows expecting it never
  // reach the shape check.
  const AppError archive("INVALID_ARCHIVE", "export.invalidArchive");
  struct Case {
    std::string text;
    std::optional<AppError> error;
  };
  // "SavedVariables" is refused in any case but only as a whole segment, so "SavedVariablesX"
  // passes; "WTF" and "Account" must match exactly, so "WTF/account/NAME" fails.
  const Case cases[] = {
      {"WTF/Account/NAME", std::nullopt},
      {"WTF/Account/NAME/Realm", std::nullopt},
      {"WTF/Account/NAME/Realm/Character", std::nullopt},
      {"WTF/Account/SavedVariablesX", std::nullopt},
      {"WTF/Account/NAME/Realm/Character/Extra", mapping},
      {"WTF/Account", mapping},
      {"WTF/Config.wtf", mapping},
      {"WTF/account/NAME", mapping},
      {"WTF/ACCOUNT/NAME", mapping},
      {"Interface/AddOns/Account", mapping},
      {"WTF/Account/SavedVariables", mapping},
      {"WTF/Account/NAME/savedvariables", mapping},
      {"WTF/Account/NAME/Realm/SAVEDVARIABLES", mapping},
      {"WTF/Account/", archive},
      {"WTF/Account/../x", archive},
      {"WTF/Account/CON", archive},
      {"WTF/Account/\xff", archive},
  };
  for (const Case& c : cases) {
    Result<void> result = validate_profile_path(c.text);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      // Stops the test here on an unexpected success, since error() below needs a failed result.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), *c.error) << c.text;
    }
  }
}

TEST(CollectComponentsTest, Components) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(collect_components("WTF/Account/NAME"), (Parts{"WTF", "Account", "NAME"}));
  EXPECT_EQ(collect_components("a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(collect_components("./a/./b"), (Parts{"a", "b"}));
  // ".." stays as an ordinary component: nothing is resolved against "a".
  EXPECT_EQ(collect_components("a/../b"), (Parts{"a", "..", "b"}));
  EXPECT_EQ(collect_components("caf\u00E9"), (Parts{"caf\u00E9"}));
  EXPECT_EQ(collect_components(""), Parts{});
}

TEST(CollectComponentsTest, RefusesComponentThatIsNotUtf8) {
  // A stray byte, a cut-off sequence and an encoded surrogate; one bad component fails the whole
  // call, even after a valid "WTF".
  for (std::string_view text : {"WTF/\xff/x", "\xc3", "a/\xed\xa0\x80"}) {
    auto result = collect_components(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.mappingInvalid"));
  }
}

}  // namespace
}  // namespace varnwick
