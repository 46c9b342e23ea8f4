#include "engine/core/unicode_text.h"

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(UnicodeText, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("WTF/Account/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xFF", "\xC3\x28", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(UnicodeText, FullUpperCaseIgnoresLocale) {
  EXPECT_EQ(to_upper_full("wtf/stra\xC3\x9F" "e"), "WTF/STRASSE");
  // The root locale: a dotted capital I, not the Turkish one.
  EXPECT_EQ(to_upper_full("i"), "I");
  EXPECT_EQ(to_upper_full("\xC3\xA9"), "\xC3\x89");
}

TEST(UnicodeText, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space(" \t\n/games/wow \r"), "/games/wow");
  // U+00A0 no-break space and U+3000 ideographic space are White_Space; U+200B is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0/a b\xE3\x80\x80"), "/a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B/a"), "\xE2\x80\x8B/a");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace varnwick
