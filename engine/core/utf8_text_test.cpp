#include "engine/core/utf8_text.h"

#include <gtest/gtest.h>

namespace varnwick::utf8 {
namespace {

TEST(Utf8Text, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xE9t\xE9", false},           // Latin-1
      {"\xC0\xAF", false},            // overlong
      {"\xED\xA0\x80", false},        // surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"ab\xE2\x82", false},          // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8Text, TrimLossyBom) {
  EXPECT_EQ(trim_white_space("\t \u2003x y\u00a0\n"), "x y");
  EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(to_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF\xEF\xBB\xBFx\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_TRUE(ascii_iequals("Foo_Mainline.TOC", "foo_mainline.toc"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace varnwick::utf8
