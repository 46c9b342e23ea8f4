/*
 * Table tests for path_parent, path_components and path_last_component, centred on roots, empty
 * text and repeated or trailing separators.
 */
#include "engine/core/host_path.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(PathParentTest, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  // For "/g//_retail_" the cut at the last slash leaves "/g/", which needs a second trim to give
  // "/g". An empty parent and no parent are different answers here.
  const Case cases[] = {
      {"/g/_retail_", "/g"}, {"/g/_retail_/", "/g"}, {"/g//_retail_", "/g"}, {"/_retail_", "/"},
      {"_retail_", ""},      {"/", std::nullopt},    {"", std::nullopt},     {"a/b", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
}

TEST(PathComponentsTest, Table) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    const char* path;
    Parts parts;
  };
  // The expected views point at string literals, so they stay valid for the whole test.
  const Case cases[] = {
      {"/games/wow", {"games", "wow"}}, {"//games//wow/", {"games", "wow"}}, {"./a/./b/.", {"a", "b"}},
      {"a/../b", {"a", "..", "b"}},      {"/", {}},                          {"", {}},
      {"name", {"name"}},
  };
  for (const Case& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

TEST(PathLastComponentTest, Table) {
  // "/" is never trimmed away; what follows its slash is empty, hence the empty answer.
  const std::pair<const char*, const char*> cases[] = {
      {"/ops/1-2-3", "1-2-3"}, {"/ops/1-2-3//", "1-2-3"}, {"1-2-3", "1-2-3"}, {"/", ""}, {"", ""},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(path_last_component(path), last) << path;
}

}  // namespace
}  // namespace varnwick
