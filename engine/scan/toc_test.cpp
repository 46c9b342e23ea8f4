/*
 * Checks the TOC parser, its helpers and the choice of the active TOC on text and file names held
 * in memory. The parser tests feed whole TOC texts and compare the typed members as well as the
 * raw fields map. The choice tests need only file names, so tocs_named parses empty texts. Tables
 * of cases print their input on failure, which tells the failing row.
 */
#include "engine/scan/toc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(StripUiEscapes, RemovesColourEscapesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The near misses matter most: a "|c" with too few hex digits, a bar at the very end and an
  // upper-case "|R" must all come through unchanged. In "||r" only the second bar begins an
  // escape.
  const Case cases[] = {
      {"|cff00ff00My|r Addon", "My Addon"},
      {"||r", "|"},
      {"|cff00ff0My", "|cff00ff0My"},        // seven hex digits: no escape
      {"|cFF00FF00x", "x"},                  // upper-case hex digits count
      {"|cff00ff0g1", "|cff00ff0g1"},
      {"a|", "a|"},
      {"|R", "|R"},
      {"  \u3000Title\u00a0 ", "Title"},  // Unicode white space trimmed
      {"|r|r", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ui_escapes(c.in), c.out) << c.in;
}

TEST(ParseToc, ReadsTagsAndLists) {
  // Mixes all three line ends: "\r\n", "\n" and, after the German title, a lone "\r". Both leading
  // byte order marks must go before the Interface line can start with "##".
  const std::string text =
      "\xEF\xBB\xBF\xEF\xBB\xBF## Interface: 110005\r\n"
      "## Title: |cff00ff00My|r Addon\n"
      "## Title-deDE: Mein |rAddon\r"
      "## Notes: a: b |cff112233c\n"
      "## Dependencies: B, A\n"
      "## RequiredDeps: A D\n"
      "## OptionalDeps: \tZ,,Y\n"
      "## SavedVariables: DB DB Other\n"
      "## SavedVariablesPerCharacter: CharDB\n"
      "# comment: ignored\n"
      "## no colon here\n"
      "Title: no hashes\n"
      "##\n"
      "   ## Author :  Someone  \n";
  TocMetadata toc = parse_toc_file("My.toc", text);
  EXPECT_EQ(toc.file, "My.toc");
  EXPECT_EQ(toc.title, "My Addon");
  EXPECT_EQ(toc.original_title, "|cff00ff00My|r Addon");
  // The locale is lower-cased together with its tag, so deDE is stored as "dede".
  EXPECT_THAT(toc.localized_titles, ElementsAre(Pair("dede", "Mein Addon")));
  // Notes keep their colour escapes and their second colon; escapes are removed from titles only.
  EXPECT_EQ(toc.notes, "a: b |cff112233c");
  EXPECT_EQ(toc.author, "Someone");
  EXPECT_EQ(toc.version, std::nullopt);
  // Merges the Dependencies line "B, A" with the RequiredDeps line "A D", and A appears once.
  EXPECT_THAT(toc.dependencies, ElementsAre("A", "B", "D"));
  EXPECT_THAT(toc.optional_dependencies, ElementsAre("Y", "Z"));
  EXPECT_THAT(toc.saved_variables, ElementsAre("DB", "Other"));
  EXPECT_THAT(toc.saved_variables_per_character, ElementsAre("CharDB"));
  EXPECT_THAT(toc.fields["interface"], ElementsAre("110005"));
  // Uses count, because operator[] would insert the missing tag and raise the size checked next.
  EXPECT_EQ(toc.fields.count("no colon here"), 0u);
  // Ten lines carry a tag, each a different one. The comment line, the line without a colon, the
  // one without hashes and the bare "##" add nothing.
  EXPECT_THAT(toc.fields, ::testing::SizeIs(10));
}

TEST(ParseToc, LastValueWinsAndEmptyValuesClear) {
  TocMetadata second_wins = parse_toc_file("A.toc", "## Title: One\n## Title: Two\n");
  EXPECT_EQ(second_wins.title, "Two");
  EXPECT_THAT(second_wins.fields["title"], ElementsAre("One", "Two"));

  // The last value is empty, so title and version are unset and the earlier "One" and "1" are not
  // used again, though the fields map still holds them.
  TocMetadata cleared = parse_toc_file("A.toc", "## Title: One\n## Title:\n## Version: 1\n## Version: \n");
  EXPECT_EQ(cleared.title, std::nullopt);
  EXPECT_EQ(cleared.original_title, std::nullopt);
  EXPECT_EQ(cleared.version, std::nullopt);
  EXPECT_THAT(cleared.fields["title"], ElementsAre("One", ""));

  // Only the last Dependencies line counts, and an empty one gives none.
  TocMetadata deps = parse_toc_file("A.toc", "## Dependencies: X\n## Dependencies:\n## RequiredDeps: Q\n");
  // The empty second Dependencies line drops X, while RequiredDeps is read on its own and still
  // gives Q.
  EXPECT_THAT(deps.dependencies, ElementsAre("Q"));
}

// An optional holding "" differs from an empty optional: the title was given, but nothing is left
// once its escapes are removed. The tag "Title-" likewise yields an entry with an empty locale and
// an empty text.
TEST(ParseToc, TitleMadeOfEscapesOnlyIsEmptyNotAbsent) {
  TocMetadata toc = parse_toc_file("A.toc", "## Title: |cffffffff|r\n## Title-: |r\n");
  EXPECT_EQ(toc.title, "");
  EXPECT_EQ(toc.original_title, "|cffffffff|r");
  EXPECT_THAT(toc.localized_titles, ElementsAre(Pair("", "")));
}

TEST(ParseToc, NoTagsGivesEmptyRecord) {
  TocMetadata toc = parse_toc_file("A.toc", "plain text\n#\n");
  EXPECT_EQ(toc.title, std::nullopt);
  EXPECT_THAT(toc.localized_titles, IsEmpty());
  EXPECT_THAT(toc.fields, IsEmpty());
}

TEST(TocLocalizedTitle, OnlyForTitleDashTags) {
  // B is itself a hex digit, so the result "B" also shows that the escape takes exactly eight
  // digits, here ff000000.
  std::vector<std::string> values = {"a", "|cff000000B|r"};
  EXPECT_EQ(toc_localized_title("title-frfr", values), (std::pair<std::string, std::string>{"frfr", "B"}));
  EXPECT_EQ(toc_localized_title("title", values), std::nullopt);
  // The prefix must stand at the start of the tag, not somewhere inside it.
  EXPECT_EQ(toc_localized_title("subtitle-frfr", values), std::nullopt);
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

// An empty text leaves every member but file unset or empty, and file is the only one that
// choose_active_toc reads.
std::vector<TocMetadata> tocs_named(std::initializer_list<const char*> names) {
  std::vector<TocMetadata> tocs;
  for (const char* name : names) tocs.push_back(parse_toc_file(name, ""));
  return tocs;
}

TEST(GameVersionMajor, Table) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::uint32_t> major;
  };
  // 4294967295 is the largest 32-bit value and is accepted; one more gives none. A single leading
  // "+" is skipped, so "+1.15" gives 1, but "+.1" has no digit left and "++1" still has a sign.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"11.0.5.57689", 11u}, {"+1.15", 1u},     {"4294967295.1", 4294967295u},
      {"4294967296.1", std::nullopt}, {"", std::nullopt},  {"+.1", std::nullopt}, {"-1.2", std::nullopt},
      {"1a.2", std::nullopt},       {"7", 7u},             {".5", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(game_version_major(c.version), c.major) << c.version.value_or("<none>");
}

TEST(ActiveToc, ChosenBySuffixOrderNotTocOrder) {
  struct Case {
    GameVariant variant;
    std::optional<std::string> version;
    std::vector<TocMetadata> tocs;
    std::optional<std::size_t> active;
  };
  using V = GameVariant;
  // The file order often runs against the suffix order, so taking the first match in the list
  // would fail. For classic, "1.15.7" has major 1 and picks Foo_Vanilla at index 2, while no
  // version tries "_mists" first and picks index 1. For the beta, "1.60.0" reaches "_forever" and
  // "5.5.0" reaches "_mists". The unknown variant accepts only the plain name, so Foo_Mainline is
  // passed over.
  const Case cases[] = {
      {V::retail, "11.0.5", tocs_named({"Foo.toc", "Foo_Mainline.toc"}), 1},
      {V::retail, "11.0.5", tocs_named({"FOO_MAINLINE.TOC", "Foo.toc"}), 0},
      {V::retail_ptr, std::nullopt, tocs_named({"Foo.toc", "Foo_Retail.toc", "Foo_Vanilla.toc"}), 1},
      {V::classic, "1.15.7", tocs_named({"Foo_Cata.toc", "Foo_Mists.toc", "Foo_Vanilla.toc"}), 2},
      {V::classic, std::nullopt, tocs_named({"Foo_Cata.toc", "Foo_Mists.toc", "Foo_Vanilla.toc"}), 1},
      {V::classic, "6.0", tocs_named({"Foo_Mists.toc", "Foo_Classic.toc"}), 1},
      {V::classic_ptr, "4.4.1", tocs_named({"Foo_Classic.toc", "Foo_Cata.toc"}), 1},
      {V::classic_era, "1.15", tocs_named({"Foo_Classic.toc", "Foo_Vanilla.toc"}), 1},
      {V::titan_reforged, std::nullopt, tocs_named({"Foo_TBC.toc", "Foo_Wrath.toc"}), 1},
      {V::anniversary, "1.15.7", tocs_named({"Foo_TBC.toc", "Foo_Vanilla.toc"}), 1},
      {V::anniversary, "2.5.4", tocs_named({"Foo_TBC.toc", "Foo_Vanilla.toc"}), 0},
      {V::classic_era_ptr, std::nullopt, tocs_named({"Foo_Vanilla.toc", "Foo_TBC.toc"}), 1},
      {V::classic_beta, "1.60.0", tocs_named({"Foo_Mists.toc", "Foo_Forever.toc"}), 1},
      {V::classic_beta, "5.5.0", tocs_named({"Foo_Mists.toc", "Foo_Forever.toc"}), 0},
      {V::forever, std::nullopt, tocs_named({"Foo_Mainline.toc", "Foo_Camelot.toc"}), 1},
      {V::unknown, "11.0", tocs_named({"Foo_Mainline.toc", "Foo.toc"}), 1},
      {V::unknown, "11.0", tocs_named({"Foo_Mainline.toc", "Bar.toc"}), std::nullopt},
      {V::retail, "11.0", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a missing choice and index 0 stay apart.
    EXPECT_EQ(choose_active_toc("Foo", c.tocs, c.variant, c.version), c.active)
        << game_variant_text(c.variant) << " " << c.version.value_or("<none>");
  }
}

// The game opens "<id>.toc" by name, as its file system compares names.
TEST(ActiveToc, NamesCompareAsTheGamesFileSystemDoes) {
  // Case pairs outside ASCII count as equal here: the s with cedilla in both cases, and the
  // dotless i with a plain capital I.
  EXPECT_EQ(choose_active_toc("I\u015F\u0131k", tocs_named({"I\u015EIK.toc"}), GameVariant::retail, "11.0"), 0u);
  // The sharp s is not expanded to "ss", so these names differ. In the next check it stands on
  // both sides, and only the ASCII letters around it change case.
  EXPECT_EQ(choose_active_toc("Wei\u00DF", tocs_named({"Weiss.toc"}), GameVariant::retail, "11.0"), std::nullopt);
  EXPECT_EQ(choose_active_toc("Wei\u00DF", tocs_named({"WEI\u00DF_MAINLINE.TOC"}), GameVariant::retail, "11.0"), 0u);
}

}  // namespace
}  // namespace varnwick
