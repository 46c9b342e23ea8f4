/*
 * Runs tables of path texts through the validators and checks both the verdict and the one error
 * that refusals carry. Small builders make the texts that sit exactly on a limit, and the refused
 * table holds neighbours one step past it. Failure messages print the text, which tells the
 * entries of a loop apart.
 */
#include "engine/core/relative_path.h"

#include <string>

#include <gtest/gtest.h>


namespace varnwick {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A path under WTF of exactly `bytes` bytes, made of components of at most 255 characters.
std::string path_of_bytes(std::size_t bytes) {
  std::string text = "WTF";
  while (text.size() + 1 + 255 + 1 + 1 <= bytes) text += "/" + std::string(255, 'a');
  // For 4096 bytes, 15 rounds bring the text to 3843, and a slash with 252 letters fills the rest.
  // `bytes` must be at least 5: at 4 the last component is empty, and below that the subtraction
  // wraps around.
  text += "/" + std::string(bytes - text.size() - 1, 'b');
  return text;
}

// A failed ASSERT leaves only this helper, so error() is not read from a success and the caller's
// loop goes on.
void expect_invalid_archive(const Result<void>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "accepted: " << text;
  EXPECT_EQ(result.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive")) << text;
}

TEST(ValidateRelativePathTest, AcceptsTable) {
  // Names close to a device name pass because the stem ends at the first dot and must match whole:
  // `.CON` has an empty stem, `x.CON` has `x`, and the leading space of ` CON` is kept.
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
      "WTF/conout$\u3000\u3000 .txt",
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
  // Bare `WTF` does not start with `WTF/`, so it needs three components and has one.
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

TEST(CountSegmentsTest, CountsEmptyPieces) {
  EXPECT_EQ(count_segments(""), 1u);
  EXPECT_EQ(count_segments("WTF"), 1u);
  EXPECT_EQ(count_segments("WTF/Account/NAME"), 3u);
  EXPECT_EQ(count_segments("/"), 2u);
  // The pieces are `a`, empty, `b` and empty.
  EXPECT_EQ(count_segments("a//b/"), 4u);
}

}  // namespace
}  // namespace varnwick
