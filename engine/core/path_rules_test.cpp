#include "engine/core/path_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::ScopedFaults;
using testing::TempDir;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A path under WTF of exactly `bytes` bytes, made of components of at most 255 characters.
std::string path_of_bytes(std::size_t bytes) {
  std::string text = "WTF";
  while (text.size() + 1 + 255 + 1 + 1 <= bytes) text += "/" + std::string(255, 'a');
  text += "/" + std::string(bytes - text.size() - 1, 'b');
  return text;
}

void expect_invalid_archive(const Result<void>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "accepted: " << text;
  EXPECT_EQ(result.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive")) << text;
}

TEST(ValidateRelativePathTest, AcceptsTable) {
  const std::string accepted[] = {
      "WTF",
      "Interface/AddOns",
      "WTF/Config.wtf",
      "Interface/AddOns/MyAddon/MyAddon.toc",
      path_of_bytes(4096),
      "WTF" + repeat("/a", 63),
      "WTF/" + std::string(255, 'x'),
      "WTF/" + repeat("\U0001F600", 127) + "a",  // 255 UTF-16 code units
      "WTF/" + repeat("\u00E9", 255),           // 510 bytes, 255 code units
      "WTF/COM0", "WTF/COM10", "WTF/CONSOLE", "WTF/.CON", "WTF/LPT", "WTF/COM\u2074",
      "WTF/.hidden", "WTF/caf\u00E9.lua", "WTF/ CON", "WTF/a b", "WTF/x.CON",
      "WTF/Account/NAME/SavedVariables/Foo.lua.bak",
  };
  for (const std::string& text : accepted) {
    EXPECT_TRUE(validate_relative_path(text).has_value()) << text;
  }
  EXPECT_EQ(path_of_bytes(4096).size(), 4096u);
}

TEST(ValidateRelativePathTest, RefusesTable) {
  const std::string refused[] = {
      // Shape, length and root.
      "", "WTF/", "Interface/AddOns/", "/WTF", "WTF//a", "wtf/Config.wtf", "Interface/Addons/X",
      "WTFX", "Interface/AddOnsX", "Interface", "Interface/", "Other/WTF",
      path_of_bytes(4097), "WTF" + repeat("/a", 64),
      // Backslashes anywhere.
      "WTF\\a", "WTF/a\\b", "WTF/a\\",
      // Component rules.
      "WTF/.", "WTF/..", "WTF/a/../b", "WTF/./a", "WTF/a.", "WTF/a ", "WTF/a..",
      "WTF/" + std::string(256, 'x'), "WTF/" + repeat("\U0001F600", 128),
      "WTF/a:b", "WTF/a*b", "WTF/a?b", "WTF/a\"b", "WTF/a<b", "WTF/a>b", "WTF/a|b",
      "WTF/a\tb", "WTF/a\u0085b", "WTF/a\x7f" "b", "WTF/a\u009Fb", "WTF/a\x1f" "b",
      std::string("WTF/a\0b", 7),
      // Device names.
      "WTF/CON", "WTF/con.txt", "WTF/Nul .log", "WTF/com1", "WTF/LPT\u00B9.dat", "WTF/CONOUT$",
      "WTF/conin$", "WTF/con\u0131n$", "WTF/COM\u00B9", "WTF/lpt\u00B3", "WTF/Aux.a.b", "WTF/prn",
      "WTF/CON\u00A0.txt", "WTF/aux\u3000", "WTF/LPT9.x", "WTF/Interface/AddOns/NUL.lua",
      "Interface/AddOns/com5/x",
      // Not UTF-8: stray, overlong, surrogate, truncated, past U+10FFFF.
      "WTF/\xff", "WTF/\xc0\xaf", "WTF/\xed\xa0\x80", "WTF/a\xe2\x82", "WTF/\xf4\x90\x80\x80",
      "WTF/\xe2\x82/x",
  };
  for (const std::string& text : refused) expect_invalid_archive(validate_relative_path(text), text);
}

TEST(ValidateRelativeFilePathTest, MinimumComponents) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"WTF/Config.wtf", true},
      {"WTF", false},
      {"Interface/AddOns/MyAddon", true},
      {"Interface/AddOns/MyAddon/MyAddon.toc", true},
      {"Interface/AddOns", false},
      {"WTF/CON", false},
      {"WTF/Config.wtf/", false},
  };
  for (const Case& c : cases) {
    Result<void> result = validate_relative_file_path(c.text);
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      expect_invalid_archive(result, c.text);
    }
  }
}

TEST(ValidateProfilePathTest, Table) {
  const AppError mapping("IMPORT_FAILED", "import.mappingInvalid");
  const AppError archive("INVALID_ARCHIVE", "export.invalidArchive");
  struct Case {
    std::string text;
    std::optional<AppError> error;
  };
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
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), *c.error) << c.text;
    }
  }
}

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

TEST(PathLastComponentTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ops/1-2-3", "1-2-3"}, {"/ops/1-2-3//", "1-2-3"}, {"1-2-3", "1-2-3"}, {"/", ""}, {"", ""},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(path_last_component(path), last) << path;
}

TEST(CountSegmentsTest, CountsEmptyPieces) {
  EXPECT_EQ(count_segments(""), 1u);
  EXPECT_EQ(count_segments("WTF"), 1u);
  EXPECT_EQ(count_segments("WTF/Account/NAME"), 3u);
  EXPECT_EQ(count_segments("/"), 2u);
  EXPECT_EQ(count_segments("a//b/"), 4u);
}

TEST(CollectComponentsTest, Components) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(collect_components("WTF/Account/NAME"), (Parts{"WTF", "Account", "NAME"}));
  EXPECT_EQ(collect_components("a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(collect_components("./a/./b"), (Parts{"a", "b"}));
  EXPECT_EQ(collect_components("a/../b"), (Parts{"a", "..", "b"}));
  EXPECT_EQ(collect_components("caf\u00E9"), (Parts{"caf\u00E9"}));
  EXPECT_EQ(collect_components(""), Parts{});
}

TEST(CollectComponentsTest, RefusesComponentThatIsNotUtf8) {
  for (std::string_view text : {"WTF/\xff/x", "\xc3", "a/\xed\xa0\x80"}) {
    auto result = collect_components(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.mappingInvalid"));
  }
}

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_dirs(dir / "real/child");
    testing::make_symlink(dir / "real", dir / "link");
    testing::write_file(dir / "file", "x");
    testing::make_fifo(dir / "fifo");
  }

  TempDir dir;
};

const AppError kUnsafe("IMPORT_FAILED", "import.unsafePath");
const AppError kMissing = AppError("IMPORT_FAILED", "import.io").with_context("OS 2");

TEST_F(PathGuardTest, PlainFoldersPass) {
  EXPECT_TRUE(ensure_safe_path(dir / "real/child").has_value());
  EXPECT_TRUE(ensure_safe_path(dir / "real/child/").has_value());
  EXPECT_TRUE(ensure_safe_path(dir.path()).has_value());
  EXPECT_TRUE(ensure_safe_path("/").has_value());
}

TEST_F(PathGuardTest, EnsureSafePathRefusesTable) {
  struct Case {
    std::string path;
    AppError error;
  };
  const Case cases[] = {
      {dir / "link/child", kUnsafe},        // parent is a link
      {dir / "link", kUnsafe},              // the folder itself is a link
      {dir / "link/", kUnsafe},             // a trailing slash would make lstat follow it
      {dir / "link//", kUnsafe},
      {dir / "link/.", kUnsafe},
      {dir / "file", kUnsafe},
      {dir / "fifo", kUnsafe},
      {dir / "missing", kMissing},
      {dir / "missing/child", kMissing},
      {dir / "link/missing", kMissing},     // nearest failure wins over the link above it
      {dir / "file/child", AppError("IMPORT_FAILED", "import.io").with_context("OS 20")},
  };
  for (const Case& c : cases) {
    Result<void> result = ensure_safe_path(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
}

TEST_F(PathGuardTest, RelativePathIsWalkedToItsFirstComponent) {
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Result<void> plain = ensure_safe_path("real/child");
  Result<void> linked = ensure_safe_path("link/child");
  EXPECT_EQ(::chdir(previous), 0);
  ::free(previous);
  EXPECT_TRUE(plain.has_value());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), kUnsafe);
}

TEST_F(PathGuardTest, IsPlainDirectoryTable) {
  EXPECT_TRUE(is_plain_directory(dir / "real"));
  EXPECT_TRUE(is_plain_directory(dir / "link/child"));  // its own metadata is a folder's
  EXPECT_FALSE(is_plain_directory(dir / "link"));
  EXPECT_FALSE(is_plain_directory(dir / "link/"));
  EXPECT_FALSE(is_plain_directory(dir / "link/."));
  EXPECT_TRUE(is_plain_directory(dir / "real/"));
  EXPECT_TRUE(is_plain_directory(dir / "real/."));
  EXPECT_TRUE(is_plain_directory("/"));
  EXPECT_FALSE(is_plain_directory(dir / "file"));
  EXPECT_FALSE(is_plain_directory(dir / "fifo"));
  EXPECT_FALSE(is_plain_directory(dir / "missing"));
  EXPECT_FALSE(is_plain_directory(""));
}

TEST(PathGuardMountTest, MountRootIsAnOrdinaryFolder) {
  struct stat root {}, proc {};
  if (::stat("/", &root) != 0 || ::stat("/proc", &proc) != 0 || !S_ISDIR(proc.st_mode) ||
      proc.st_dev == root.st_dev) {
    GTEST_SKIP() << "no separate /proc mount";
  }
  EXPECT_TRUE(is_plain_directory("/proc"));
  EXPECT_TRUE(ensure_safe_path("/proc").has_value());
}

TEST_F(PathGuardTest, InjectedMetadataFailures) {
  {
    ScopedFaults faults;
    faults->fail_nth(platform::Op::lstat, 1, EACCES);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 13"));
  }
  {
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 1, ENOSPC);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.noSpace"));
  }
  {
    // A failure further up the walk is reported as well, not taken for the end of the path.
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 3, EIO);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 5"));
  }
  {
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 1, EACCES);
    EXPECT_FALSE(is_plain_directory(dir / "real"));
  }
}

}  // namespace
}  // namespace varnwick
