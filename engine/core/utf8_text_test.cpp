#include "engine/core/utf8_text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick {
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
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(decode_utf8(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\U0001F600"));
}

TEST(Utf8Text, TrimWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::string_view trailing_trimmed;
  };
  const Case cases[] = {
      {"\t \u2003x y\u00a0\n", "x y", "\t \u2003x y"},
      {" \u200b ", "\u200b", " \u200b"},  // zero width space is not White_Space
      {"   ", "", ""},
      {"", "", ""},
      {" a\xFF ", "a\xFF", " a\xFF"},  // stops at the ill-formed byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_trailing_white_space(c.text), c.trailing_trimmed) << c.text;
  }
}

TEST(Utf8Text, LossyDecoding) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8Text, StripBomRemovesEveryLeadingMark) {
  struct Case {
    std::string_view text;
    std::string_view stripped;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBFx\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFwow\xEF\xBB\xBF", "wow\xEF\xBB\xBF"},
      {" \xEF\xBB\xBFwow", " \xEF\xBB\xBFwow"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_bom(c.text), c.stripped) << c.text;
}

TEST(Utf8Text, SplitOutputLines) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},  // a "\r" counts only right before "\n"
  };
  for (const Case& c : cases) EXPECT_EQ(split_output_lines(c.text), c.lines) << c.text;
}

TEST(Utf8Text, NamesEqualIgnoreCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"WTF", "wtf", true},          {"Account", "aCCOUNT", true}, {"", "", true},
      {"Account", "Accounts", false}, {"a", "a ", false},          {"\u00E9", "\u00C9", false},
      {"[", "{", false},             {"@", "`", false},            {"K", "\u212A", false},
      {"Foo_Mainline.TOC", "foo_mainline.toc", true},              {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_equal_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Utf8Text, EndsWithIgnoreCase) {
  EXPECT_TRUE(ends_with_ignore_case("Foo_Mainline.TOC", ".toc"));
  EXPECT_TRUE(ends_with_ignore_case(".toc", ".TOC"));
  EXPECT_FALSE(ends_with_ignore_case("toc", ".toc"));
  EXPECT_FALSE(ends_with_ignore_case("Foo.lua.bak", ".lua"));
}

TEST(Utf8Text, FullCaseMappingsIgnoreLocale) {
  EXPECT_EQ(to_upper_full("wtf/stra\xC3\x9F" "e"), "WTF/STRASSE");
  // The root locale: a dotless capital I, never the Turkish dotted one.
  EXPECT_EQ(to_upper_full("i"), "I");
  EXPECT_EQ(to_upper_full("\xC3\xA9"), "\xC3\x89");
  EXPECT_EQ(to_lower_full("I"), "i");
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower_full("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8Text, AsciiTextMapsAsThroughIcu) {
  // Every ASCII character, NUL included; one non-ASCII letter after it sends the same text
  // through ICU, which must agree on the ASCII part.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::string upper = ascii, lower = ascii;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  EXPECT_EQ(to_upper_full(ascii), upper);
  EXPECT_EQ(to_lower_full(ascii), lower);
  EXPECT_EQ(fold_case_full(ascii), lower);
  EXPECT_EQ(to_upper_full(ascii + "\xC3\xA9"), upper + "\xC3\x89");
  EXPECT_EQ(to_lower_full(ascii + "\xC3\x89"), lower + "\xC3\xA9");
  EXPECT_EQ(fold_case_full(ascii + "\xC3\x89"), lower + "\xC3\xA9");
  EXPECT_EQ(to_upper_full(""), "");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(Utf8Text, FullCaseFoldingMakesCaseVariantsOneName) {
  // Each row: spellings that a case-insensitive file system takes for one name.
  const std::vector<std::vector<std::string>> same = {
      {"Config.wtf", "config.wtf", "CONFIG.WTF"},
      {"Stra\xC3\x9F" "e", "STRASSE", "strasse", "STRA\xE1\xBA\x9E" "E"},  // ß, SS, capital ẞ
      {"\xCE\xA3", "\xCF\x83", "\xCF\x82"},                             // Σ σ ς
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"},                     // Été
      {"k", "K", "\u212A"},  // the Kelvin sign folds into ASCII
  };
  for (const auto& row : same) {
    for (const std::string& spelling : row) EXPECT_EQ(fold_case_full(spelling), fold_case_full(row[0])) << spelling;
  }
  // No Turkic rule: a dotted capital I is not a plain i, and a dotless i is not one either.
  EXPECT_NE(fold_case_full("\xC4\xB0"), fold_case_full("i"));
  EXPECT_NE(fold_case_full("\xC4\xB1"), fold_case_full("i"));
  // Letters that only look alike stay apart.
  EXPECT_NE(fold_case_full("config.wtf"), fold_case_full("conf1g.wtf"));
  EXPECT_EQ(fold_case_full("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varnwick
