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
  EXPECT_EQ(game_name_key(ascii), upper);
  EXPECT_EQ(to_upper_full(ascii + "\xC3\xA9"), upper + "\xC3\x89");
  EXPECT_EQ(to_lower_full(ascii + "\xC3\x89"), lower + "\xC3\xA9");
  EXPECT_EQ(game_name_key(ascii + "\xC3\xA9"), upper + "\xC3\x89");
  EXPECT_EQ(to_upper_full(""), "");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(Utf8Text, GameNamesAreOneWhenEveryCodeUnitUpperCasesAlike) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"Config.wtf", "CONFIG.WTF", true},
      {"Silvermoon", "silvermoon", true},
      // German: no expansion, so ß is neither ss nor the capital ẞ, and stays ß.
      {"Wei\u00DF", "Weiss", false},
      {"Wei\u00DF", "WEISS", false},
      {"Wei\u00DF", "WEI\u00DF", true},
      {"Wei\u00DF", "Wei\u1E9E", false},
      {"Stra\u00DFe", "STRASSE", false},
      // Turkish: dotless ı and i both upper-case to I; dotted İ is a letter of its own.
      {"I\u015F\u0131k", "I\u015Eik", true},
      {"I\u015F\u0131k", "I\u015EIK", true},
      {"\u0131", "i", true},
      {"\u0131", "I", true},
      {"\u0130", "i", false},
      {"\u0130", "I", false},
      {"\u0130stanbul", "istanbul", false},
      // Greek: final and medial sigma both upper-case to Σ.
      {"\u039F\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2", "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u038E\u03A3", true},
      {"\u03C2", "\u03C3", true},
      {"\u03C2", "\u03A3", true},
      {"\u0391\u03B8\u03AE\u03BD\u03B1", "\u0391\u0398\u0389\u039D\u0391", true},
      // Outside the BMP: two code units the game leaves alone, so Deseret letters differ.
      {"\U00010428", "\U00010400", false},
      {"Zug\U0001F600", "ZUG\U0001F600", true},
      // Equal length required, in code units.
      {"Aria", "Aria ", false},
      {"\uFB00", "FF", false},  // the ff ligature does not expand
      {"K", "\u212A", false},   // the Kelvin sign is a capital already
      {"\u017F", "S", true},    // long s upper-cases to S
      {"a\xFF", "A\xFF", false},  // not UTF-8: equal only to itself
      {"a\xFF", "a\xFF", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_game_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(game_name_key(c.a) == game_name_key(c.b), c.same) << c.a << " / " << c.b;
  }
  // Whole paths keep their separators, and the key never changes a text's length in units.
  EXPECT_EQ(game_name_key("WTF/Account/abc/Wei\u00DF"), "WTF/ACCOUNT/ABC/WEI\u00DF");
  EXPECT_EQ(game_name_key("I\u015F\u0131k"), "I\u015EIK");
  EXPECT_EQ(game_name_key("\u03C2"), "\u03A3");
}

}  // namespace
}  // namespace varnwick
