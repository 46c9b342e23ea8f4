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
  EXPECT_THAT(toc.localized_titles, ElementsAre(Pair("dede", "Mein Addon")));
  EXPECT_EQ(toc.notes, "a: b |cff112233c");
  EXPECT_EQ(toc.author, "Someone");
  EXPECT_EQ(toc.version, std::nullopt);
  EXPECT_THAT(toc.dependencies, ElementsAre("A", "B", "D"));
  EXPECT_THAT(toc.optional_dependencies, ElementsAre("Y", "Z"));
  EXPECT_THAT(toc.saved_variables, ElementsAre("DB", "Other"));
  EXPECT_THAT(toc.saved_variables_per_character, ElementsAre("CharDB"));
  EXPECT_THAT(toc.fields["interface"], ElementsAre("110005"));
  EXPECT_EQ(toc.fields.count("no colon here"), 0u);
  EXPECT_THAT(toc.fields, ::testing::SizeIs(10));
}

TEST(ParseToc, LastValueWinsAndEmptyValuesClear) {
  TocMetadata second_wins = parse_toc_file("A.toc", "## Title: One\n## Title: Two\n");
  EXPECT_EQ(second_wins.title, "Two");
  EXPECT_THAT(second_wins.fields["title"], ElementsAre("One", "Two"));

  TocMetadata cleared = parse_toc_file("A.toc", "## Title: One\n## Title:\n## Version: 1\n## Version: \n");
  EXPECT_EQ(cleared.title, std::nullopt);
  EXPECT_EQ(cleared.original_title, std::nullopt);
  EXPECT_EQ(cleared.version, std::nullopt);
  EXPECT_THAT(cleared.fields["title"], ElementsAre("One", ""));

  // Only the last Dependencies line counts, and an empty one gives none.
  TocMetadata deps = parse_toc_file("A.toc", "## Dependencies: X\n## Dependencies:\n## RequiredDeps: Q\n");
  EXPECT_THAT(deps.dependencies, ElementsAre("Q"));
}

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
  std::vector<std::string> values = {"a", "|cff000000B|r"};
  EXPECT_EQ(toc_localized_title("title-frfr", values), (std::pair<std::string, std::string>{"frfr", "B"}));
  EXPECT_EQ(toc_localized_title("title", values), std::nullopt);
  EXPECT_EQ(toc_localized_title("subtitle-frfr", values), std::nullopt);
}

}  // namespace
}  // namespace varnwick
