#include "engine/core/host_path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(PathParentTest, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/g/_retail_", "/g"}, {"/g/_retail_/", "/g"}, {"/g//_retail_", "/g"}, {"/_retail_", "/"},
      {"_retail_", ""},      {"/", std::nullopt},    {"", std::nullopt},     {"a/b", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace varnwick
